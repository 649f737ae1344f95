// The shared view state: forgetting a session, the chat cap, and the poisoned lock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "estado.hpp"
#include "registro.hpp"
#include "salida_hija.hpp"

namespace {

using estado::EstadoTransferencia;

// Every field is set, so the test of olvidar_sesion can tell which ones it clears and which it
// keeps.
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

// olvidar_sesion clears what belongs to the session (open channel, chat, transfers, pending offer,
// notice) and keeps the identity fields and the state.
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

// agregar_chat keeps only the newest kMaxLineasChat lines. After 1005 additions the oldest five, 0
// to 4, are gone, so the first kept line is 5 and the last is 1004.
TEST(Vista, ElChatGuardaLasUltimasMilLineas) {
  estado::Vista v;
  for (int i = 0; i < 1005; ++i) v.agregar_chat({std::to_string(i), false});
  ASSERT_EQ(v.chat.size(), estado::kMaxLineasChat);
  EXPECT_EQ(v.chat.front().texto, "5");
  EXPECT_EQ(v.chat.back().texto, "1004");
}

// The writer sets id and a Solicitud state to the same number in one anotar, so a copy taken under
// the lock must show both from the same update.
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
    // States from which sesion_de gives no session are skipped.
    if (auto s = estado::sesion_de(copia->estado)) {
      EXPECT_EQ(*s, copia->id);
    }
  }
  escritor.join();
}

// Runs in a child process so that installing logging, and its output, stay out of the test
// process. The distinct exit codes tell the parent which step failed.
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
    // After the throw above, each anotar must return false and write one error line naming the
    // target it was given.
    for (int i = 0; i < 3; ++i)
      if (estado::anotar(vista, "tolmira_agente::intercambio", [](estado::Vista& v) { v.estado = estado::Listo{}; }))
        _exit(5);
    registro::vaciar();
  });
  EXPECT_EQ(s.estado, 0);
  const std::string linea = std::string("ERROR tolmira_agente::intercambio: Estado inaccesible: ") +
                            comun::ErrorEnvenenado::kTexto + "\n";
  std::size_t veces = 0;
  // Each search starts one past the last match, so the count is the number of error lines: one per
  // rejected call.
  for (std::size_t p = s.texto.find(linea); p != std::string::npos; p = s.texto.find(linea, p + 1)) ++veces;
  EXPECT_EQ(veces, 3u) << s.texto;
}

}  // namespace
