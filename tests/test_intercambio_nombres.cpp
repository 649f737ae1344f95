// The "datos" messages on the wire, and the helpers that name and place received files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ayuda_registro.hpp"
#include "intercambio.hpp"
#include "registro.hpp"

namespace {

namespace fs = std::filesystem;
using intercambio::Datos;

// ---------------------------------------------------------------------------
// Writer and reader.
// ---------------------------------------------------------------------------
TEST(IntercambioDatos, EscribeCompactoYEnOrden) {
  struct Caso {
    Datos d;
    const char* json;
  } casos[] = {
      {Datos::Chat{"hola \"tú\"\n\\"}, R"({"t":"chat","texto":"hola \"tú\"\n\\"})"},
      {Datos::ArchivoOferta{"0a1b2c3d", "informe.pdf", 1048576},
       R"({"t":"archivo-oferta","id":"0a1b2c3d","nombre":"informe.pdf","tamano":1048576})"},
      {Datos::ArchivoOferta{"x", "y", 18446744073709551615ull},
       R"({"t":"archivo-oferta","id":"x","nombre":"y","tamano":18446744073709551615})"},
      {Datos::ArchivoAcepta{"a"}, R"({"t":"archivo-acepta","id":"a"})"},
      {Datos::ArchivoRechaza{"a"}, R"({"t":"archivo-rechaza","id":"a"})"},
      {Datos::ArchivoFin{"a"}, R"({"t":"archivo-fin","id":"a"})"},
      {Datos::ArchivoCancela{"a", std::nullopt}, R"({"t":"archivo-cancela","id":"a"})"},
      {Datos::ArchivoCancela{"a", "harto"}, R"({"t":"archivo-cancela","id":"a","motivo":"harto"})"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(intercambio::escribir(c.d), c.json);
    auto r = intercambio::leer(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().mensaje();
    EXPECT_EQ(*r, c.d) << c.json;
  }
}

TEST(IntercambioDatos, LeeConLasReglasEstrictas) {
  struct Caso {
    const char* json;
    std::optional<Datos> esperado;  // nothing: refused
  } casos[] = {
      // The tag anywhere, unknown keys skipped with whatever they hold.
      {R"({"nombre":"a.txt","otra":[1,{"t":"chat"}],"t":"archivo-oferta","tamano":5,"id":"q"})",
       Datos::ArchivoOferta{"q", "a.txt", 5}},
      {R"( {"t":"chat","texto":""} )", Datos::Chat{""}},
      {R"(["chat","del arreglo"])", Datos::Chat{"del arreglo"}},
      {R"(["archivo-cancela","a"])", Datos::ArchivoCancela{"a", std::nullopt}},
      {R"(["archivo-cancela","a","m"])", Datos::ArchivoCancela{"a", "m"}},
      {R"({"t":"archivo-cancela","id":"a","motivo":null})", Datos::ArchivoCancela{"a", std::nullopt}},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":0})", Datos::ArchivoOferta{"a", "n", 0}},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":18446744073709551615})",
       Datos::ArchivoOferta{"a", "n", 18446744073709551615ull}},
      // "tamano" only as an unsigned integer literal in range.
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":"5"})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":-1})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":1.5})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":1e3})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":5.0})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":18446744073709551616})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n","tamano":null})", std::nullopt},
      {R"({"t":"archivo-oferta","id":"a","nombre":"n"})", std::nullopt},
      // Tags: unknown, wrong case, missing, twice, not a text.
      {R"({"t":"archivo-pausa","id":"a"})", std::nullopt},
      {R"({"t":"Chat","texto":"x"})", std::nullopt},
      {R"({"texto":"x"})", std::nullopt},
      {R"({"t":"chat","t":"chat","texto":"x"})", std::nullopt},
      {R"({"t":1,"texto":"x"})", std::nullopt},
      {R"({"t":"chat"})", std::nullopt},
      {R"({"t":"chat","texto":null})", std::nullopt},
      {R"({"t":"chat","texto":"a","texto":"b"})", std::nullopt},
      {R"({"t":"archivo-fin","id":7})", std::nullopt},
      {R"({"t":"archivo-cancela","id":"a","motivo":3})", std::nullopt},
      // Positional form: missing required field, one element too many, empty.
      {R"(["archivo-oferta","a","n"])", std::nullopt},
      {R"(["archivo-fin","a","b"])", std::nullopt},
      {R"([])", std::nullopt},
      // Not one JSON object.
      {R"({"t":"chat","texto":"x"} {})", std::nullopt},
      {R"({"t":"chat","texto":"x"}x)", std::nullopt},
      {R"("chat")", std::nullopt},
      {"hola", std::nullopt},
      {"", std::nullopt},
      {"{\"t\":\"chat\",\"texto\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = intercambio::leer(c.json);
    if (c.esperado) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().mensaje();
      EXPECT_EQ(*r, *c.esperado) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
      if (!r) {
        EXPECT_NE(r.error().mensaje().find("byte"), std::string::npos) << r.error().mensaje();
      }
    }
  }
}

TEST(IntercambioDatos, ProfundidadMaxima) {
  auto anidado = [](int n) {
    return R"({"t":"chat","texto":"x","otra":)" + std::string(static_cast<std::size_t>(n - 1), '[') +
           std::string(static_cast<std::size_t>(n - 1), ']') + "}";
  };
  EXPECT_TRUE(intercambio::leer(anidado(127)));
  EXPECT_FALSE(intercambio::leer(anidado(128)));
}

// ---------------------------------------------------------------------------
// Names, sizes, ids.
// ---------------------------------------------------------------------------
TEST(IntercambioNombres, NombreSeguro) {
  const std::string ciento_treinta(130, 'a');
  struct Caso {
    std::string entra, sale;
  } casos[] = {
      {"informe.pdf", "informe.pdf"},
      {"D:\\docs\\x\\foto.jpg", "foto.jpg"},
      {"a/b/c:d*e?.txt", "c_d_e_.txt"},
      {"<a>|\"b\".txt", "_a___b_.txt"},
      {"con", "_con"},
      {"CON.tar.gz", "_CON.tar.gz"},
      {"nul.", "_nul"},
      {"Aux.h", "_Aux.h"},
      {"com1", "_com1"},
      {"LPT9.x", "_LPT9.x"},
      {"prn", "_prn"},
      {"com10.txt", "com10.txt"},
      {"lpt0", "lpt0"},
      {"com0", "com0"},
      {"con .txt", "con .txt"},
      {"..\\..\\con.txt", "_con.txt"},
      {"a\x07" "b", "ab"},
      {"a\xc2\x85" "b", "ab"},  // U+0085 is a control character
      {"", "archivo"},
      {"...", "archivo"},
      {"   ", "archivo"},
      {"carpeta/", "archivo"},
      {"..", "archivo"},
      {"a. . .", "a"},
      {ciento_treinta, std::string(120, 'a')},
      {std::string(130, 'n') + "\xc3\xb1", std::string(120, 'n')},
      {std::string(119, 'x') + "\xe2\x82\xac\xe2\x82\xac", std::string(119, 'x') + "\xe2\x82\xac"},
      {"  nombre .txt  ", "nombre .txt"},
      {"\xe2\x80\x83nombre.txt\xc2\xa0", "nombre.txt"},  // Unicode blanks around it
      {"\xff" "a.txt", "\xef\xbf\xbd" "a.txt"},           // bytes that are no UTF-8 become U+FFFD
      // Format characters go: a right-to-left override would show this one as "exe.txt".
      {"\u202etxt.exe", "txt.exe"},
      {"foto\u202a\u202b\u202c\u202d.jpg", "foto.jpg"},
      {"\u2066a\u2067b\u2068c\u2069.pdf", "abc.pdf"},
      {"\u200ea\u200fb.txt", "ab.txt"},
      {"a\u200b\u200c\u200d\u2060\ufeffb", "ab"},                 // zero-width and joiners, BOM
      {"a\u00adb\u061c\u180e.txt", "ab.txt"},                    // soft hyphen, Arabic letter mark
      {"a\U000e0001\U000e0041\U000e007fb", "ab"},                // tag characters
      {"a\u0600\ufff9\U0001d173\U00013439b", "ab"},             // further Cf, Unicode 15 included
      {"\u202e", "archivo"},
      {"\u202econ.txt", "_con.txt"},                               // dropped before the device test
      {"x\u2065y\u00acz", "x\u2065y\u00acz"},                   // neighbours that are no format characters
      // Line and paragraph separators break the name over lines wherever it is shown.
      {"factura\u2028.pdf\u2029", "factura.pdf"},
      {"a\u2028\u2029b.txt", "ab.txt"},
  };
  for (const auto& c : casos) EXPECT_EQ(intercambio::nombre_seguro(c.entra), c.sale) << c.entra;
}

TEST(IntercambioNombres, TamanoLegible) {
  struct Caso {
    std::uint64_t n;
    const char* texto;
  } casos[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},          {1280, "1.2 KB"},
      {1536, "1.5 KB"},    {102399, "100.0 KB"},    {102400, "100 KB"},        {1048575, "1024 KB"},
      {1048576, "1.0 MB"}, {209715200, "200 MB"},   {209715201, "200 MB"},     {1073741824, "1.0 GB"},
      {1099511627776, "1024 GB"}, {18446744073709551615ull, "17179869184 GB"},
  };
  for (const auto& c : casos) EXPECT_EQ(intercambio::tamano_legible(c.n), c.texto) << c.n;
}

TEST(IntercambioNombres, Identificador) {
  EXPECT_EQ(intercambio::identificador(255), "000000ff");
  EXPECT_EQ(intercambio::identificador(0xDEADBEEF), "deadbeef");
  std::set<std::string> vistos;
  for (int i = 0; i < 200; ++i) {
    const std::string id = intercambio::identificador();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    vistos.insert(id);
  }
  EXPECT_GT(vistos.size(), 190u);
}

TEST(IntercambioNombres, Escapar) {
  EXPECT_EQ(intercambio::escapar("a\nb\\c\x1b[31m\t\r"), "a\\nb\\\\c\\u{1b}[31m\\t\\r");
  EXPECT_EQ(intercambio::escapar("ñandú"), "ñandú");
}

// ---------------------------------------------------------------------------
// The file system side: a private home per test.
// ---------------------------------------------------------------------------
class IntercambioCarpetas : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/tolmira-nombres-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    raiz_ = plantilla;
    casa_ = raiz_ / "casa";
    fs::create_directories(casa_);
    ::setenv("HOME", casa_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "conf").c_str(), 1);
    ::setenv("TMPDIR", (raiz_ / "tmp").c_str(), 1);
    fs::create_directories(raiz_ / "tmp");
    captura_.emplace("tolmira_agente::intercambio");
  }
  void TearDown() override {
    captura_.reset();
    std::error_code ec;
    fs::permissions(raiz_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(raiz_, ec);
  }
  void user_dirs(const std::string& contenido) {
    fs::create_directories(raiz_ / "conf");
    std::ofstream(raiz_ / "conf" / "user-dirs.dirs") << contenido;
  }
  // The WARN line of a download folder that could not be made.
  bool hay_warn() { return captura_->hay("No se pudo crear"); }

  fs::path raiz_, casa_;
  std::optional<ayuda_registro::Captura> captura_;
};

TEST_F(IntercambioCarpetas, DescargasDeXdg) {
  user_dirs(
      "# comentario\n"
      "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Otra\"\n"
      "  XDG_DOWNLOAD_DIR=\"$HOME/Mis \\\"Descargas\\\"\"\n");
  const fs::path esperado = casa_ / "Mis \"Descargas\"" / "Tolmira";
  EXPECT_EQ(intercambio::carpeta_de_descargas(), esperado);
  EXPECT_TRUE(fs::is_directory(esperado));
  // Again, with the folder already there: the same folder, no warning.
  EXPECT_EQ(intercambio::carpeta_de_descargas(), esperado);
  EXPECT_FALSE(hay_warn());

  user_dirs("XDG_DOWNLOAD_DIR=\"" + (raiz_ / "absoluta").string() + "\"\n");
  EXPECT_EQ(intercambio::carpeta_de_descargas(), raiz_ / "absoluta" / "Tolmira");
}

TEST_F(IntercambioCarpetas, SinXdgVaADownloads) {
  user_dirs("XDG_DOWNLOAD_DIR=relativa/no/vale\n");
  EXPECT_EQ(intercambio::carpeta_de_descargas(), casa_ / "Downloads" / "Tolmira");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(casa_ / ".config");
  std::ofstream(casa_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n";
  EXPECT_EQ(intercambio::carpeta_de_descargas(), casa_ / "Bajadas" / "Tolmira");
}

TEST_F(IntercambioCarpetas, EstorboDaLaBaseConAviso) {
  fs::create_directories(casa_ / "Downloads");
  std::ofstream(casa_ / "Downloads" / "Tolmira") << "un archivo en el camino";
  EXPECT_EQ(intercambio::carpeta_de_descargas(), casa_ / "Downloads");
  EXPECT_TRUE(hay_warn());
}

TEST_F(IntercambioCarpetas, RutaLibre) {
  const fs::path c = raiz_ / "d";
  fs::create_directories(c);
  auto tocar = [&](const std::string& n) { std::ofstream(c / n) << "x"; };
  tocar("foto.jpg");
  tocar("foto (2).jpg");
  EXPECT_EQ(intercambio::ruta_libre(c, "foto.jpg"), c / "foto (3).jpg");
  EXPECT_EQ(intercambio::ruta_libre(c, "nuevo.jpg"), c / "nuevo.jpg");
  tocar("a.tar.gz");
  EXPECT_EQ(intercambio::ruta_libre(c, "a.tar.gz"), c / "a.tar (2).gz");
  tocar(".bashrc");
  EXPECT_EQ(intercambio::ruta_libre(c, ".bashrc"), c / ".bashrc (2)");
  tocar("LEEME");
  EXPECT_EQ(intercambio::ruta_libre(c, "LEEME"), c / "LEEME (2)");
  // A folder, and a link that leads nowhere, are taken too.
  fs::create_directories(c / "carpeta");
  EXPECT_EQ(intercambio::ruta_libre(c, "carpeta"), c / "carpeta (2)");
  fs::create_symlink(raiz_ / "no-existe", c / "enlace.txt");
  EXPECT_EQ(intercambio::ruta_libre(c, "enlace.txt"), c / "enlace (2).txt");
}

TEST_F(IntercambioCarpetas, RutaLibreTrasMilIntentos) {
  const fs::path c = raiz_ / "d";
  fs::create_directories(c);
  std::ofstream(c / "x.bin") << "x";
  for (int i = 2; i <= 999; ++i) std::ofstream(c / ("x (" + std::to_string(i) + ").bin")) << "x";
  const std::string n = intercambio::ruta_libre(c, "x.bin").filename().string();
  ASSERT_EQ(n.size(), std::string("x (01234567).bin").size()) << n;
  EXPECT_TRUE(n.starts_with("x (") && n.ends_with(").bin")) << n;
  EXPECT_EQ(n.substr(3, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << n;
}

TEST_F(IntercambioCarpetas, NombreDemasiadoLargoSeAcortaEnUnCaracter) {
  const fs::path c = raiz_ / "d";
  fs::create_directories(c);
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 300 bytes
  const std::string nombre = intercambio::nombre_seguro(euros + ".txt");
  for (int vuelta = 0; vuelta < 3; ++vuelta) {
    const fs::path p = intercambio::ruta_libre(c, nombre);
    const std::string n = p.filename().string();
    EXPECT_LE(n.size(), 255u);
    EXPECT_TRUE(n.ends_with(".txt")) << n;
    EXPECT_EQ(intercambio::nombre_seguro(n), n) << "still whole characters";
    std::ofstream f(p);
    ASSERT_TRUE(f.good()) << "the shortened name can be created";
  }
}

}  // namespace
