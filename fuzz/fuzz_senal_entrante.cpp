// Any text from the server: read or refused (and its credentials taken out for the log),
// never a crash, a hang or unbounded growth.
// What is read survives a trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json.hpp"
#include "senal.hpp"

namespace {

void exigir(bool condicion) {
  if (!condicion) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);
  auto r = senal::leer(texto);
  if (!r.ok()) {
    // Errors name the problem briefly, whatever the input's size.
    exigir(!r.error().mensaje().empty() && r.error().mensaje().size() < 600);
    // The text as the log quotes it: each value taken out becomes three characters.
    exigir(senal::sin_credenciales(texto).size() <= 3 * texto.size());
    return 0;
  }
  if (auto* c = std::get_if<senal::entrante::Candidato>(&*r)) {
    // The generic value is written as valid JSON and reads back the same.
    const std::string escrito = senal::escribir(senal::saliente::Candidato{c->sesion, c->candidato});
    auto otra = senal::leer(escrito);
    exigir(otra.ok() && *otra == *r);
    (void)senal::leer_candidato(c->candidato);
  } else if (auto* o = std::get_if<senal::entrante::Respuesta>(&*r)) {
    auto otra = senal::leer(senal::escribir(senal::saliente::Respuesta{o->sesion, o->sdp}));
    exigir(otra.ok() && *otra == *r);
  } else if (auto* g = std::get_if<senal::entrante::Registrado>(&*r)) {
    for (const auto& s : g->ice) exigir(s.a_webrtc().urls == s.urls);
  }
  return 0;
}
