// Any server address: the check and the connection read it the same way. An address the
// connection would use is one the check accepts, and a plain "ws://" one only ever names a
// loopback host, with no user part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "senal.hpp"

namespace {

void exigir(bool condicion) {
  if (!condicion) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);
  const auto comprobada = senal::comprobar_direccion(texto);
  const auto d = senal::direccion_de(texto);
  if (!d) {
    exigir(!d.error().mensaje().empty());
    return 0;
  }
  exigir(comprobada.ok());
  exigir(!d->host.empty() && !d->puerto.empty() && !d->ruta.empty() && d->ruta.front() == '/');
  if (!d->segura) {
    exigir(d->host == "localhost" || d->host == "127.0.0.1" || d->host == "::1");
    exigir(texto.substr(0, texto.find_first_of("/?", 5)).find('@') == std::string_view::npos);
  }
  return 0;
}
