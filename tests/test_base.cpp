// The shared core: the poisoning lock, the unbounded channels, the text helpers and the
// shared view state (forgetting a session, the chat cap, the poisoned lock).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comun.hpp"
#include "estado.hpp"
#include "registro.hpp"
#include "salida_hija.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Envenenable, UnFalloBajoElCerrojoLoEnvenenaParaSiempre) {
  comun::Envenenable<int> v(1);
  auto r = v.con([](int& x) { return x + 1; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);

  EXPECT_THROW(v.con([](int& x) {
    x = 99;
    throw std::runtime_error("fallo a medias");
  }),
               std::runtime_error);
  EXPECT_TRUE(v.envenenado());
  for (int i = 0; i < 3; ++i) {
    bool corrio = false;
    auto h = v.con([&](int&) { corrio = true; });
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().mensaje(), comun::ErrorEnvenenado::kTexto);
    EXPECT_FALSE(corrio);  // the half-changed value is never seen again
  }
}

TEST(Envenenable, ConcurrenteSinPerderCambios) {
  comun::Envenenable<std::vector<int>> v;
  std::vector<std::thread> hilos;
  for (int h = 0; h < 6; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 2000; ++i) (void)v.con([&](std::vector<int>& x) { x.push_back(h); });
    });
  for (auto& t : hilos) t.join();
  EXPECT_EQ(*v.con([](std::vector<int>& x) { return x.size(); }), 12000u);

  // One failing thread poisons it for every other one.
  std::thread malo([&] {
    try {
      (void)v.con([](std::vector<int>&) { throw std::logic_error("x"); });
    } catch (const std::logic_error&) {
    }
  });
  malo.join();
  std::atomic<int> rechazos{0};
  hilos.clear();
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (!v.con([](std::vector<int>& x) { x.clear(); }).ok()) ++rechazos;
    });
  for (auto& t : hilos) t.join();
  EXPECT_EQ(rechazos.load(), 400);
}

TEST(Canal, OrdenDeEnvioPorCadaEmisor) {
  auto [tx, rx] = comun::Canal<std::pair<int, int>>::nuevo();
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([tx = tx, h] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.enviar({h, i}));
    });
  { auto soltar = std::move(tx); }
  std::vector<int> siguiente(4, 0);
  int total = 0;
  while (auto v = rx.recibir()) {
    EXPECT_EQ(v->second, siguiente[v->first]++);
    ++total;
  }
  for (auto& t : hilos) t.join();
  EXPECT_EQ(total, 4000);  // recibir ends only after the last sender is gone and all is taken
}

TEST(Canal, EnviarFallaSinReceptor) {
  auto [tx, rx] = comun::Canal<std::string>::nuevo();
  EXPECT_TRUE(tx.enviar("a"));
  auto copia = tx;
  { auto fuera = std::move(rx); }
  EXPECT_FALSE(tx.enviar("b"));
  EXPECT_FALSE(copia.enviar("c"));
  EXPECT_FALSE(comun::Emisor<std::string>().enviar("d"));  // an empty sender
}

TEST(Canal, RecibirDespiertaCuandoSeVaElUltimoEmisor) {
  auto [tx, rx] = comun::Canal<int>::nuevo();
  ASSERT_TRUE(tx.enviar(7));
  std::optional<int> primero, segundo;
  std::thread receptor([&, rx = std::move(rx)]() mutable {
    primero = rx.recibir();
    segundo = rx.recibir();  // blocks until the sender below goes
  });
  std::this_thread::sleep_for(20ms);
  { auto fuera = std::move(tx); }
  receptor.join();
  EXPECT_EQ(primero, 7);
  EXPECT_EQ(segundo, std::nullopt);
}

TEST(Canal, ProbarRecibirPorYAviso) {
  auto [tx, rx] = comun::Canal<int>::nuevo();
  std::atomic<int> avisos{0};
  rx.avisar([&] { ++avisos; });
  EXPECT_EQ(rx.probar(), std::nullopt);
  EXPECT_EQ(rx.recibir_por(10ms), std::nullopt);
  std::thread t([tx = tx] { (void)tx.enviar(1); });
  t.join();
  EXPECT_EQ(rx.recibir_por(1s), 1);
  EXPECT_EQ(avisos.load(), 1);
  { auto fuera = std::move(tx); }
  EXPECT_EQ(avisos.load(), 2);  // the last sender leaving wakes the loop too
  EXPECT_TRUE(rx.agotado());
}

TEST(Texto, RecortarYUtf8) {
  struct Caso {
    std::string entrada, recortado;
  };
  const Caso casos[] = {
      {" \t\r\n123\n", "123"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80\xE2\x80\xA8", "a b"},  // no-break space, ideographic space, line separator
      {"\xEF\xBB\xBF" "1 ", "\xEF\xBB\xBF" "1"},                 // a byte-order mark is no white space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                  // nor is a zero-width space
      {"\xFF ", "\xFF"},
      {"   ", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(comun::recortar(c.entrada), c.recortado) << c.entrada;
  EXPECT_TRUE(comun::es_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  for (const char* malo : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(comun::es_utf8(malo)) << malo;
}

TEST(Texto, AcortarCuentaCaracteres) {
  struct Caso {
    std::string entrada;
    std::size_t maximo;
    std::string corto;
  };
  const Caso casos[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9…"},  // never inside a character
      {"\xFF\xFFx", 2, "\xFF\xFF…"},                       // a stray byte counts as one
      {"", 0, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(comun::acortar(c.entrada, c.maximo), c.corto) << c.entrada;
  const std::string largo(16 << 20, 'x');
  EXPECT_EQ(comun::acortar(largo), std::string(comun::kLargoMostrado, 'x') + "…");
}

TEST(Texto, EscalaresYPasos) {
  // Each byte that starts no valid sequence is one U+FFFD and one step.
  const std::string t = "a\xC3\xA9\xF0\x9F\x98\x80\xC0\xAF\xE2\x82\xED\xA0\x80\xFF";
  EXPECT_EQ(comun::escalares(t), (std::vector<char32_t>{'a', 0xE9, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
                                                        0xFFFD, 0xFFFD, 0xFFFD}));
  std::vector<std::size_t> pasos;
  for (std::string_view v = t; !v.empty(); v.remove_prefix(pasos.back())) pasos.push_back(comun::paso_utf8(v));
  EXPECT_EQ(pasos, (std::vector<std::size_t>{1, 2, 4, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(comun::paso_utf8(""), 0u);
}

// Only absolute paths count: a relative HOME would put files below whatever folder the
// agent was started in.
TEST(Carpetas, SoloRutasAbsolutasDelEntorno) {
  const char* antes = std::getenv("HOME");
  const std::string guardado = antes ? antes : "";
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
  const std::string de_passwd = pw->pw_dir;
  struct Caso {
    const char* home;
    std::string esperado;
  } casos[] = {{"/casa/ana", "/casa/ana"}, {"casa/ana", de_passwd}, {"", de_passwd}, {nullptr, de_passwd}};
  for (const auto& c : casos) {
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(comun::carpeta_personal(), std::filesystem::path(c.esperado)) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(comun::ruta_del_entorno("HOME").has_value(), c.esperado == "/casa/ana");
  }
  if (antes) ::setenv("HOME", guardado.c_str(), 1);
}

TEST(Archivos, EscribirTodoSigueTrasEscriturasCortas) {
  // A pipe takes at most its buffer at a time: the rest must follow as the reader drains it.
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  std::string leido;
  std::thread lector([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(tubo[0], buf, sizeof buf)) > 0) leido.append(buf, static_cast<std::size_t>(n));
  });
  std::string datos(1 << 20, '\0');
  for (std::size_t i = 0; i < datos.size(); ++i) datos[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(comun::escribir_todo(tubo[1], datos.data(), datos.size()));
  ::close(tubo[1]);
  lector.join();
  ::close(tubo[0]);
  EXPECT_TRUE(leido == datos);

  // Its error speaks to the user for the errors a user meets and keeps the system's text.
  auto malo = comun::escribir_todo(-1, "x", 1);  // EBADF, which no user meets
  ASSERT_FALSE(malo);
  EXPECT_EQ(malo.error().mensaje(), std::strerror(EBADF));
  const comun::Error lleno = comun::error_del_sistema(ENOSPC);
  EXPECT_EQ(lleno.mensaje(), "no queda espacio en el disco");
  EXPECT_EQ(comun::texto_original(lleno), std::strerror(ENOSPC));
}

// A whole file is read only when it is a regular file within the limit; a larger one, a
// folder or a FIFO (which would block) is refused, and a missing one says so in the user's
// words.
TEST(Archivos, LeerArchivoEnteroSoloSiEsComunYCabe) {
  char plantilla[] = "/tmp/tolmira-base-XXXXXX";
  ASSERT_NE(::mkdtemp(plantilla), nullptr);
  const std::filesystem::path dir = plantilla;
  comun::AlSalir borrar([&] { std::filesystem::remove_all(dir); });
  std::string datos(40000, '\0');
  for (std::size_t i = 0; i < datos.size(); ++i) datos[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(comun::escribir_todo(::creat((dir / "datos").c_str(), 0600), datos.data(), datos.size()));
  ASSERT_EQ(::close(::creat((dir / "vacio").c_str(), 0600)), 0);
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);

  struct Caso {
    const char* nombre;
    std::size_t maximo;
    const char* error;  // nullptr: read whole
  } casos[] = {
      {"datos", datos.size(), nullptr},
      {"datos", datos.size() - 1, "tiene mas de 39999 bytes"},
      {"vacio", 0, nullptr},
      {".", 1 << 20, "no es un archivo comun"},
      {"tubo", 1 << 20, "no es un archivo comun"},
      {"falta", 1 << 20, "el archivo o la carpeta no existe"},
  };
  for (const auto& c : casos) {
    auto r = comun::leer_archivo(dir / c.nombre, c.maximo);
    if (c.error) {
      ASSERT_FALSE(r) << c.nombre;
      EXPECT_EQ(r.error().mensaje(), c.error) << c.nombre;
    } else {
      ASSERT_TRUE(r) << c.nombre << ": " << r.error().descripcion();
      EXPECT_TRUE(*r == (std::string(c.nombre) == "datos" ? datos : std::string())) << c.nombre;
    }
  }
}

// Outside text in a log line: nothing that ends a line, moves a terminal's cursor or
// passes a few hundred characters gets through, in the plain and the debug form alike.
TEST(Texto, CitarEscapaYCorta) {
  struct Caso {
    std::string entrada, plano, depuracion;
  };
  const Caso casos[] = {
      {"a\nb\\c\t\r", "a\\nb\\\\c\\t\\r", "Some(\"a\\nb\\\\c\\t\\r\")"},
      {"di \"no\"", "di \"no\"", "Some(\"di \\\"no\\\"\")"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}", "Some(\"\\u{1b}[2J\\u{7f}\")"},
      // NEL, CSI, line and paragraph separators
      {"1\xC2\x85" "2\xC2\x9B" "3\xE2\x80\xA8" "4\xE2\x80\xA9", "1\\u{85}2\\u{9b}3\\u{2028}4\\u{2029}",
       "Some(\"1\\u{85}2\\u{9b}3\\u{2028}4\\u{2029}\")"},
      {"ñandú \xFF", "ñandú \xEF\xBF\xBD", "Some(\"ñandú \xEF\xBF\xBD\")"},
      {"", "", "Some(\"\")"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(comun::citar(c.entrada), c.plano) << c.entrada;
    EXPECT_EQ(comun::citar_opcional(std::optional<std::string>(c.entrada)), c.depuracion) << c.entrada;
  }
  EXPECT_EQ(comun::citar_opcional(std::optional<std::string>()), "None");
  // Cut at 200 characters of what is written, never inside an escape.
  const std::string corto = std::string(comun::kLargoMostrado, 'x') + "…";
  EXPECT_EQ(comun::citar(std::string(900 << 10, 'x')), corto);
  EXPECT_EQ(comun::citar_opcional(std::optional<std::string>(std::string(900 << 10, 'x'))), "Some(\"" + corto + "\")");
  EXPECT_EQ(comun::citar(std::string(comun::kLargoMostrado, 'x')), std::string(comun::kLargoMostrado, 'x'));
  EXPECT_EQ(comun::citar(std::string(199, 'x') + "\n"), std::string(199, 'x') + "…");
  for (const std::string& largo : {std::string(100000, '\x1b'), std::string(50000, '\n'),
                                   [] {
                                     std::string s;
                                     for (int i = 0; i < 50000; ++i) s += "\xE2\x80\xA8";
                                     return s;
                                   }()}) {
    const std::string c = comun::citar(largo);
    EXPECT_LE(c.size(), comun::kLargoMostrado + 3);
    EXPECT_TRUE(c.ends_with("…"));
    EXPECT_EQ(c.find('\n'), std::string::npos);
    EXPECT_EQ(c.find('\x1b'), std::string::npos);
  }
}

using estado::EstadoTransferencia;

estado::Vista vista_llena() {
  estado::Vista v;
  v.id = "123456789";
  v.clave = "ACDEFGHJ";
  v.equipo = "pc";
  v.sistema = "Debian";
  v.estado = estado::EnSesion{"s1"};
  v.chat = {{"hola", true}, {"que tal", false}};
  for (const char* id : {"a", "b", "c"})
    v.transferencias.push_back({id, "f.txt", std::nullopt, 10, 5, true, EstadoTransferencia::Llegando});
  v.oferta_archivo = estado::Transferencia{"d", "g.bin", std::nullopt, 3, 0, true, EstadoTransferencia::EsperandoRespuesta};
  v.aviso = "aviso";
  v.canal_abierto = true;
  return v;
}

TEST(Vista, OlvidarSesionVaciaSoloLaSesion) {
  estado::Vista v = vista_llena();
  v.olvidar_sesion();
  EXPECT_FALSE(v.canal_abierto);
  EXPECT_TRUE(v.chat.empty());
  EXPECT_TRUE(v.transferencias.empty());
  EXPECT_FALSE(v.oferta_archivo.has_value());
  EXPECT_TRUE(v.aviso.empty());
  EXPECT_EQ(v.id, "123456789");
  EXPECT_EQ(v.clave, "ACDEFGHJ");
  EXPECT_EQ(v.equipo, "pc");
  EXPECT_EQ(v.sistema, "Debian");
  EXPECT_EQ(v.estado, estado::Estado(estado::EnSesion{"s1"}));
}

TEST(Vista, ElChatGuardaLasUltimasMilLineas) {
  estado::Vista v;
  for (int i = 0; i < 1005; ++i) v.agregar_chat({std::to_string(i), false});
  ASSERT_EQ(v.chat.size(), estado::kMaxLineasChat);
  EXPECT_EQ(v.chat.front().texto, "5");
  EXPECT_EQ(v.chat.back().texto, "1004");
}

TEST(Vista, CadaCambioEsUnoSoloParaQuienCopia) {
  // A reader copying once per frame never sees half of an update.
  auto vista = estado::nueva_vista({});
  std::thread escritor([&] {
    for (int i = 0; i < 2000; ++i)
      estado::anotar(vista, "tolmira_agente::red", [i](estado::Vista& v) {
        v.id = std::to_string(i);
        v.estado = estado::Solicitud{std::to_string(i)};
      });
  });
  for (int i = 0; i < 2000; ++i) {
    auto copia = vista->con([](estado::Vista& v) { return v; });
    ASSERT_TRUE(copia.ok());
    if (auto s = estado::sesion_de(copia->estado)) {
      EXPECT_EQ(*s, copia->id);
    }
  }
  escritor.join();
}

TEST(Anotar, CerrojoEnvenenadoSeSaltaYSeAvisa) {
  auto s = pruebas::salida_de_hija([] {
    setenv("NO_COLOR", "1", 1);
    if (!registro::instalar().ok()) _exit(3);
    auto vista = estado::nueva_vista({});
    if (!estado::anotar(vista, "tolmira_agente::red", [](estado::Vista& v) { v.id = "1"; })) _exit(4);
    try {
      estado::anotar(vista, "tolmira_agente::red", [](estado::Vista& v) {
        v.id = "a medias";
        throw std::runtime_error("fallo");
      });
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 3; ++i)
      if (estado::anotar(vista, "tolmira_agente::intercambio", [](estado::Vista& v) { v.estado = estado::Listo{}; }))
        _exit(5);
    registro::vaciar();
  });
  EXPECT_EQ(s.estado, 0);
  const std::string linea = std::string("ERROR tolmira_agente::intercambio: Estado inaccesible: ") +
                            comun::ErrorEnvenenado::kTexto + "\n";
  std::size_t veces = 0;
  for (std::size_t p = s.texto.find(linea); p != std::string::npos; p = s.texto.find(linea, p + 1)) ++veces;
  EXPECT_EQ(veces, 3u) << s.texto;
}

}  // namespace
