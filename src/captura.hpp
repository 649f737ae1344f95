// Screen capture of the primary monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "comun.hpp"

namespace captura {

// One captured frame: packed BGRA, rows back to back, exactly ancho * alto * 4 bytes.
struct Cuadro {
  std::vector<std::uint8_t> pixeles;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
};

// A screen source.
class Pantalla {
 public:
  virtual ~Pantalla() = default;
  // The newest frame, taken out of the mailbox. When the mailbox is empty, waits up to
  // `espera` for one (0 = do not wait); nothing when none came.
  virtual std::optional<Cuadro> siguiente(std::chrono::milliseconds espera) = 0;
  // Width and height of the last frame handed out; the monitor's size before the first.
  virtual std::uint32_t ancho() const = 0;
  virtual std::uint32_t alto() const = 0;
};

}  // namespace captura
