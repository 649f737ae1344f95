// The "datos" reader on arbitrary bytes: it must refuse or accept without crashing, and
// whatever it accepts must come back the same after a write and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intercambio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), n);
  auto d = intercambio::leer(texto);
  if (!d) return 0;
  const std::string escrito = intercambio::escribir(*d);
  auto otra = intercambio::leer(escrito);
  if (!otra || !(*otra == *d) || intercambio::escribir(*otra) != escrito) std::abort();
  return 0;
}
