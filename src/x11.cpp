// Xlib set-up shared by the capture and the input applier: threads, error handlers,
// connections and their loss, the primary monitor.
#include "x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <set>

#include "registro.hpp"

namespace x11 {
namespace {

std::mutex g_muertas_m;
std::set<Display*> g_muertas;

constexpr const char* kObjetivo = "tolmira_agente::x11";

int al_error(Display* d, XErrorEvent* e) {
  return registro::desde_c(kObjetivo, "al_error", 0, [&] {
    char texto[256] = {0};
    XGetErrorText(d, e->error_code, texto, sizeof texto - 1);
    registro::de(kObjetivo)->debug("Error de X11: {} (peticion {})", texto, static_cast<int>(e->request_code));
    return 0;
  });
}

int al_error_de_io(Display* d) {
  return registro::desde_c(kObjetivo, "al_error_de_io", 0, [&] {
    {
      std::lock_guard<std::mutex> g(g_muertas_m);
      g_muertas.insert(d);
    }
    registro::de(kObjetivo)->warn("Se perdio la conexion con el servidor X");
    return 0;
  });
}

// Returning from here keeps the process alive; the connection is unusable afterwards.
void al_salir_de_io(Display* d, void*) {
  registro::desde_c(kObjetivo, "al_salir_de_io", [&] {
    std::lock_guard<std::mutex> g(g_muertas_m);
    g_muertas.insert(d);
  });
}

// libXext keeps one record per process for the X Generic Event extension: made when the
// first connection registers an extension (XRandR's monitors, for one) and freed when the
// last such connection closes, with no lock against another thread registering its own
// connection at that moment. The capture closes its connection at the end of every session
// while the input applier, the window or the next session's capture open theirs, and a
// registration that lands on the freed record corrupts the heap. One connection opened here,
// registered and never closed, keeps the record from its first use to the end of the process.
void anclar_extensiones() {
  static std::mutex m;
  static Display* ancla = nullptr;
  std::lock_guard<std::mutex> g(m);
  if (ancla || !(ancla = XOpenDisplay(nullptr))) return;
  int evento = 0, error = 0;
  (void)XGEQueryExtension(ancla, &evento, &error);
}

}  // namespace

void preparar() {
  static std::once_flag una;
  std::call_once(una, [] {
    XInitThreads();
    XSetErrorHandler(al_error);
    XSetIOErrorHandler(al_error_de_io);
  });
  anclar_extensiones();
}

comun::Resultado<Conexion> Conexion::abrir() {
  preparar();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* nombre = XDisplayName(nullptr);
    return comun::Fallo(std::string("no se pudo abrir la pantalla X ") + (nombre ? nombre : ""));
  }
  XSetIOErrorExitHandler(d, al_salir_de_io, nullptr);
  return Conexion(d);
}

Conexion& Conexion::operator=(Conexion&& o) noexcept {
  if (this != &o) {
    if (d_) XCloseDisplay(d_);
    d_ = o.d_;
    o.d_ = nullptr;
  }
  return *this;
}

Conexion::~Conexion() {
  if (!d_) return;
  bool muerta;
  {
    std::lock_guard<std::mutex> g(g_muertas_m);
    muerta = g_muertas.erase(d_) > 0;
  }
  // A dead connection's socket is gone; XCloseDisplay would only raise another I/O error.
  if (!muerta) XCloseDisplay(d_);
}

bool conexion_perdida(Display* d) {
  std::lock_guard<std::mutex> g(g_muertas_m);
  return g_muertas.count(d) > 0;
}

void marcar_perdida(Display* d) {
  std::lock_guard<std::mutex> g(g_muertas_m);
  g_muertas.insert(d);
}

comun::Resultado<Monitor> monitor_principal(Display* d) {
  const Window raiz = DefaultRootWindow(d);
  int n = 0;
  XRRMonitorInfo* monitores = XRRGetMonitors(d, raiz, True, &n);
  comun::AlSalir liberar([&] {
    if (monitores) XRRFreeMonitors(monitores);
  });
  for (int i = 0; monitores && i < n; ++i) {
    const XRRMonitorInfo& m = monitores[i];
    if (m.width <= 0 || m.height <= 0) continue;
    if (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0)
      return Monitor{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
  }
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, raiz, &a) || a.width <= 0 || a.height <= 0)
    return comun::Fallo("no se pudo leer el tamano de la pantalla");
  return Monitor{0, 0, static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)};
}

}  // namespace x11
