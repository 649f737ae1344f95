// X11 helpers shared by the screen capture and the input applier.
#pragma once

#include <cstdint>
#include <string>

#include "comun.hpp"

typedef struct _XDisplay Display;

namespace x11 {

// Once per process, before any other Xlib use: XInitThreads, and error handlers that
// log instead of ending the process (a lost connection marks it dead; see conexion_perdida).
// It also opens one connection kept to the end of the process, so that libXext's shared
// record of the Generic Event extension is never freed while another thread registers a
// connection (a later call tries again if there was no display to open).
void preparar();

// A display connection of its own (XOpenDisplay on $DISPLAY), closed with the object.
class Conexion {
 public:
  static comun::Resultado<Conexion> abrir();
  Conexion(Conexion&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Conexion& operator=(Conexion&& o) noexcept;
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;
  ~Conexion();
  Display* get() const { return d_; }

 private:
  explicit Conexion(Display* d) : d_(d) {}
  Display* d_ = nullptr;
};

// The primary monitor: the XRandR monitor that contains the origin, or the whole root
// window when XRandR reports none. This is the area the capture grabs and the input moves on.
struct Monitor {
  int x = 0;
  int y = 0;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  bool operator==(const Monitor&) const = default;
};
comun::Resultado<Monitor> monitor_principal(Display* d);

// True once Xlib reported an I/O error on this display (the connection is gone).
bool conexion_perdida(Display* d);

// Marks a connection as lost when the loss was seen outside Xlib (the server closed the
// socket): conexion_perdida is true from now on and Conexion's destructor leaves it alone.
void marcar_perdida(Display* d);

}  // namespace x11
