// The computer's identity: the ID file and its loading rules, storing a new ID, the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "identidad.hpp"
#include "registro.hpp"
#include "salida_hija.hpp"

namespace {

namespace fs = std::filesystem;
using identidad::Identidad;

class Identidades : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/tolmira-identidad-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    raiz_ = plantilla;
    setenv("XDG_DATA_HOME", raiz_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(raiz_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(raiz_, ec);
  }
  fs::path carpeta() const { return raiz_ / "Tolmira" / "Tolmira" / "data"; }
  fs::path archivo() const { return carpeta() / "id"; }
  void poner(const std::string& contenido) {
    fs::create_directories(carpeta());
    std::ofstream(archivo(), std::ios::binary) << contenido;
  }
  std::string leer() const {
    std::ifstream f(archivo(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Runs `cuerpo` in a child with logging installed; returns its log lines.
  static std::string registro_de(const std::function<void()>& cuerpo) {
    auto s = pruebas::salida_de_hija([&] {
      setenv("NO_COLOR", "1", 1);
      if (!registro::instalar().ok()) _exit(3);
      cuerpo();
      registro::vaciar();
    });
    EXPECT_EQ(s.estado, 0);
    return s.texto;
  }

  fs::path raiz_;
};

TEST_F(Identidades, ReglasDeCarga) {
  struct Caso {
    std::string contenido;
    std::string id;
  };
  const Caso casos[] = {
      {"123456789", "123456789"},
      {"123456789\n", "123456789"},
      {"  123456789 \r\n\t", "123456789"},
      {"\xC2\xA0" "123456789" "\xE2\x80\xA8\xE3\x80\x80", "123456789"},  // Unicode white space is trimmed
      {"12345678", ""},
      {"1234567890", ""},
      {"1234a6789", ""},
      {"123 45678", ""},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99",
       ""},                                   // full-width digits
      {"\xEF\xBB\xBF" "123456789", ""},       // a byte-order mark is not white space
      {"123456789\xFF", ""},                  // not UTF-8
      {"", ""},
  };
  for (const auto& c : casos) {
    poner(c.contenido);
    EXPECT_EQ(Identidad::cargar().id, c.id) << c.contenido;
  }
  fs::remove(archivo());
  EXPECT_EQ(Identidad::cargar().id, "");
  fs::create_directory(archivo());  // a folder in the file's place
  EXPECT_EQ(Identidad::cargar().id, "");
}

TEST_F(Identidades, LaCargaCreaLaCarpetaSinEscribir) {
  const Identidad yo = Identidad::cargar();
  EXPECT_EQ(yo.id, "");
  EXPECT_TRUE(fs::is_directory(carpeta()));
  EXPECT_FALSE(fs::exists(archivo()));
  EXPECT_EQ(identidad::archivo_id(), archivo());
}

TEST_F(Identidades, XdgRelativoSeIgnora) {
  const char* casa = std::getenv("HOME");
  const std::string casa_antes = casa ? casa : "";
  setenv("XDG_DATA_HOME", "relativa/datos", 1);
  setenv("HOME", raiz_.c_str(), 1);
  EXPECT_EQ(identidad::archivo_id(), raiz_ / ".local" / "share" / "Tolmira" / "Tolmira" / "data" / "id");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(identidad::archivo_id(), raiz_ / ".local" / "share" / "Tolmira" / "Tolmira" / "data" / "id");
  setenv("HOME", casa_antes.c_str(), 1);
}

TEST_F(Identidades, FijarIdEscribeSoloCuandoCambia) {
  Identidad yo = Identidad::cargar();
  const std::string log = registro_de([&] {
    yo.fijar_id("987654321");
    if (leer() != "987654321") _exit(5);  // no line end
    fs::remove(archivo());
    yo.fijar_id("987654321");  // the same ID: no write, no log
    if (fs::exists(archivo())) _exit(6);
  });
  EXPECT_EQ(log, "");

  // An ID that is not nine digits is kept and written unchanged; the next start drops it.
  yo.fijar_id("abc-12");
  EXPECT_EQ(yo.id, "abc-12");
  EXPECT_EQ(leer(), "abc-12");
  EXPECT_EQ(Identidad::cargar().id, "");
  yo.fijar_id("111222333");
  EXPECT_EQ(Identidad::cargar().id, "111222333");
}

TEST_F(Identidades, FijarIdQueNoSePuedeGuardar) {
  // A file where the data folder would go: no data folder at all.
  std::ofstream(raiz_ / "Tolmira") << "x";
  Identidad yo = Identidad::cargar();
  EXPECT_EQ(yo.id, "");
  const std::string sin_carpeta = registro_de([&] {
    yo.fijar_id("123456789");
    if (yo.id != "123456789") _exit(5);  // held in memory all the same
  });
  EXPECT_NE(sin_carpeta.find(" WARN tolmira_agente::identidad: No se pudo guardar el ID: sin carpeta de datos. "
                             "Se pedira uno nuevo al reiniciar.\n"),
            std::string::npos)
      << sin_carpeta;

  // A folder where the file would go: the write fails with the system's description.
  fs::remove(raiz_ / "Tolmira");
  fs::create_directories(archivo());
  const std::string sin_archivo = registro_de([&] { yo.fijar_id("123456788"); });
  EXPECT_NE(sin_archivo.find("No se pudo guardar el ID: Is a directory. Se pedira uno nuevo al reiniciar.\n"),
            std::string::npos)
      << sin_archivo;
}

TEST_F(Identidades, ClaveDelAlfabetoSinSesgo) {
  const std::string alfabeto = identidad::kAlfabeto;
  ASSERT_EQ(alfabeto.size(), 27u);
  std::map<char, int> cuenta;
  constexpr int kClaves = 50000;
  for (int i = 0; i < kClaves; ++i) {
    const std::string k = identidad::generar_clave();
    ASSERT_EQ(k.size(), 8u);
    for (char c : k) {
      ASSERT_NE(alfabeto.find(c), std::string::npos) << k;
      ++cuenta[c];
    }
  }
  // A remainder of a byte would favour the first 13 symbols by a ninth (10/256 vs 9/256).
  ASSERT_EQ(cuenta.size(), 27u);
  const auto [menor, mayor] = std::minmax_element(cuenta.begin(), cuenta.end(),
                                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LT(static_cast<double>(mayor->second) / menor->second, 1.08);
  for (char c : std::string("BILOS01558")) EXPECT_EQ(cuenta.count(c), 0u);
}

TEST_F(Identidades, HashYRenovacion) {
  Identidad yo{"123456789", "ACDEFGHJ"};
  EXPECT_EQ(yo.clave_hash(), "371156f22c432829c3b43770b9e5fdcb8029d1b8f2eaacbff401afeff3d71f5c");
  const std::string antes = yo.clave_hash();
  for (int i = 0; i < 5 && yo.clave == "ACDEFGHJ"; ++i) yo.renovar_clave();
  EXPECT_NE(yo.clave, "ACDEFGHJ");
  EXPECT_NE(yo.clave_hash(), antes);
  EXPECT_EQ(yo.id, "123456789");
  EXPECT_EQ(yo.clave_hash().size(), 64u);
  EXPECT_EQ(yo.clave_hash().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
