// The log line form, the colour rule and the fixed per-target filter, seen on the
// standard output of a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>

#include "registro.hpp"
#include "salida_hija.hpp"

namespace {

// Installs logging in a child with NO_COLOR set as asked (nullptr: unset) and runs `cuerpo`.
std::string registrar_en_hija(const char* no_color, const std::function<void()>& cuerpo) {
  // A child process keeps the environment changes and the one-time install away from the test
  // process; its exit status and output come back in s.
  auto s = pruebas::salida_de_hija([&] {
    if (no_color)
      setenv("NO_COLOR", no_color, 1);
    else
      unsetenv("NO_COLOR");
    // A local time zone far from UTC: the stamp must still be UTC.
    setenv("TZ", "XYZ+05", 1);
    // tzset applies the new TZ, five hours west of UTC, so a stamp written in local time would
    // fall outside the bounds checked in FormaDeLaLinea.
    tzset();
    // Exit code 3 marks a failed install, which the parent sees as a nonzero status.
    if (!registro::instalar().ok()) _exit(3);
    cuerpo();
    registro::vaciar();
  });
  EXPECT_EQ(s.estado, 0);
  return s.texto;
}

TEST(Registro, FormaDeLaLinea) {
  // antes and despues bracket the child's run. One second of slack each way allows for the stamp's
  // whole seconds landing on either side.
  const std::time_t antes = std::time(nullptr);
  const std::string salida =
      registrar_en_hija("1", [] { registro::de("tolmira_agente::red")->info("Conectando a {}", "wss://x"); });
  const std::time_t despues = std::time(nullptr);
  // The expected form is a UTC stamp with microseconds and Z, two spaces before the four-letter
  // level, then the target, a colon and the message, as the only line of output.
  const std::regex forma(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z  INFO tolmira_agente::red: Conectando a wss://x\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(salida, m, forma)) << salida;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, whatever TZ says.
  const std::time_t marca = timegm(&tm);
  EXPECT_GE(marca, antes - 1);
  EXPECT_LE(marca, despues + 1);
}

TEST(Registro, ColoresSalvoConNoColor) {
  struct Caso {
    const char* no_color;
    bool colores;
  };
  // Only the values "1" and "0" turn colours off here; unset, empty and the lone 0xFF byte keep
  // them.
  const Caso casos[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"\xff", true}};
  for (const auto& c : casos) {
    const std::string salida = registrar_en_hija(c.no_color, [] {
      registro::de("tolmira_agente")->warn("aviso");
      registro::de("tolmira_agente::red")->error("fallo");
    });
    // An escape byte anywhere in the output is taken as a colour code.
    EXPECT_EQ(salida.find('\x1b') != std::string::npos, c.colores) << (c.no_color ? c.no_color : "(sin)");
    EXPECT_NE(salida.find("aviso"), std::string::npos);
    EXPECT_NE(salida.find("fallo"), std::string::npos);
  }
}

// tolmira_agente and its :: descendants pass from debug up, but not at trace. A name that only
// starts the same (tolmira_agentes), and any other target, pass only from info up.
TEST(Registro, FiltroPorObjetivo) {
  struct Caso {
    const char* objetivo;
    spdlog::level::level_enum nivel;
    bool sale;
  };
  const Caso casos[] = {
      {"tolmira_agente", spdlog::level::debug, true},
      {"tolmira_agente::red", spdlog::level::debug, true},
      {"tolmira_agente::medios::video", spdlog::level::debug, true},
      {"tolmira_agente::red", spdlog::level::trace, false},
      {"tolmira_agentes", spdlog::level::debug, false},
      {"webrtc", spdlog::level::debug, false},
      {"webrtc", spdlog::level::info, true},
      {"webrtc", spdlog::level::err, true},
  };
  const std::string salida = registrar_en_hija("1", [&] {
    int i = 0;
    // Each record carries its index, so its line can be matched back to its case.
    for (const auto& c : casos) registro::de(c.objetivo)->log(c.nivel, "caso {}.", i++);
    // The bridge for foreign libraries goes through the same filter.
    registro::puente("gstreamer", spdlog::level::debug, "puente debug.");
    registro::puente("gstreamer", spdlog::level::warn, "puente warn.");
    registro::puente("tolmira_agente::medios", spdlog::level::debug, "puente propio.");
  });
  int i = 0;
  for (const auto& c : casos) {
    const std::string marca = std::string(" ") + c.objetivo + ": caso " + std::to_string(i++) + ".";
    EXPECT_EQ(salida.find(marca) != std::string::npos, c.sale) << marca << "\n" << salida;
  }
  // gstreamer at debug is dropped like any foreign target, while its warn and the own target's
  // debug come out.
  EXPECT_EQ(salida.find("puente debug."), std::string::npos);
  EXPECT_NE(salida.find(" WARN gstreamer: puente warn.\n"), std::string::npos) << salida;
  EXPECT_NE(salida.find("DEBUG tolmira_agente::medios: puente propio.\n"), std::string::npos) << salida;
}

// What a C callback's body throws stays on this side of the C frames: logged, a fallback value.
TEST(Registro, DesdeCNoDejaPasarExcepciones) {
  // desde_c runs the body and returns its value. When the body throws, the fallback -1 comes back
  // instead, and one error line names the callback.
  const std::string salida = registrar_en_hija("1", [] {
    const int r = registro::desde_c("tolmira_agente::medios", "on-ice-candidate", -1,
                                    []() -> int { throw std::runtime_error("sin\nmemoria"); });
    if (r != -1) _exit(5);
    // The form without a fallback value also catches a non-standard exception, which is logged as
    // (desconocida).
    registro::desde_c("tolmira_agente::x11", "al_error", [] { throw 7; });
    if (registro::desde_c("tolmira_agente::x11", "al_error", 0, [] { return 3; }) != 3) _exit(6);
  });
  // The expected text holds a backslash and n: the newline in the exception message is written
  // escaped, so the record stays on one line.
  EXPECT_NE(salida.find("ERROR tolmira_agente::medios: Excepcion en on-ice-candidate: sin\\nmemoria\n"),
            std::string::npos)
      << salida;
  EXPECT_NE(salida.find("ERROR tolmira_agente::x11: Excepcion en al_error: (desconocida)\n"), std::string::npos)
      << salida;
}

// A second instalar in the same process returns an error result.
TEST(Registro, SoloSeInstalaUnaVez) {
  auto s = pruebas::salida_de_hija([] {
    if (!registro::instalar().ok()) _exit(3);
    if (registro::instalar().ok()) _exit(4);
  });
  EXPECT_EQ(s.estado, 0);
}

}  // namespace
