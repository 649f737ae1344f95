// The control channel's event reader on arbitrary bytes: it must refuse or accept
// without crashing, and what it accepts must hold in-range values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "entrada.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);
  const auto r = entrada::leer_evento(texto);
  if (!r.ok()) return 0;
  const entrada::Evento& e = r.valor();
  if (const auto* m = std::get_if<entrada::Evento::Raton>(&e.cual)) {
    if (static_cast<unsigned>(m->accion) > 2) std::abort();
    // The pointer mapping stays on the frame for any position the reader lets through.
    for (std::uint32_t tamano : {0u, 1u, 1920u, 0xFFFFFFFFu}) {
      const std::int32_t px = entrada::a_pixel(m->x, tamano);
      const std::int32_t py = entrada::a_pixel(m->y, tamano);
      const std::int64_t tope = tamano == 0 ? 0 : static_cast<std::int64_t>(tamano) - 1;
      if (px < 0 || py < 0 || px > tope || py > tope) std::abort();
    }
  } else if (const auto* t = std::get_if<entrada::Evento::Tecla>(&e.cual)) {
    if (static_cast<unsigned>(t->accion) > 1) std::abort();
    (void)entrada::tecla_x(t->codigo);
  }
  return 0;
}
