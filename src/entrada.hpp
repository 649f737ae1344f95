// The viewer's mouse and keyboard applied to the desktop.
#pragma once

#include <cstdint>
#include <memory>

#include "comun.hpp"

namespace entrada {

struct Evento;

// The applier of remote input. `ancho` and `alto` are the size in pixels of the newest
// captured frame. Failures are logged inside; the event is only read.
class Teclado {
 public:
  virtual ~Teclado() = default;
  virtual void aplicar(const Evento& evento, std::uint32_t ancho, std::uint32_t alto) = 0;
};

}  // namespace entrada
