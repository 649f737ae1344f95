// The chat and file exchange of one direct session, over the viewer's "datos" channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comun.hpp"
#include "estado.hpp"

namespace intercambio {

// One message as the channel hands it over.
struct Mensaje {
  bool binario = false;
  std::vector<std::uint8_t> bytes;
};

// The data channel as the exchange sees it. The WebRTC layer implements it over its
// own data channel; tests use an in-memory pair.
class CanalDatos {
 public:
  virtual ~CanalDatos() = default;

  struct Avisos {
    std::function<void()> al_abrir;
    std::function<void()> al_cerrar;
    // Called one message at a time, in arrival order, each to completion before the
    // next; it may block (it runs on a worker, never on the stack's own thread).
    std::function<void(Mensaje)> al_recibir;
  };
  // Installs the notifications (replacing earlier ones).
  virtual void escuchar(Avisos avisos) = 0;

  virtual comun::Hecho mandar_texto(const std::string& texto) = 0;
  virtual comun::Hecho mandar_binario(const std::uint8_t* datos, std::size_t n) = 0;
  // Bytes queued in the channel and not yet sent.
  virtual std::uint64_t pendiente() const = 0;
  // The channel's ready state is "open".
  virtual bool abierto() const = 0;
};

}  // namespace intercambio
