// Reaching the agent's window from another X client, as a user or a window manager would:
// find it by its title, minimise or restore it, close it. For tests and benchmarks.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <thread>

#include "ventana.hpp"

namespace ayuda_ventana_x11 {

inline std::string nombre_de(Display* d, Window w) {
  const Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom tipo;
  int formato;
  unsigned long n, resto;
  unsigned char* datos = nullptr;
  std::string r;
  if (XGetWindowProperty(d, w, prop, 0, 256, False, utf8, &tipo, &formato, &n, &resto, &datos) == Success && datos) {
    r.assign(reinterpret_cast<char*>(datos), n);
    XFree(datos);
  }
  return r;
}

// The mapped window titled like the agent's, at one look; 0 when there is none.
inline Window ventana_a_la_vista(Display* d) {
  Window raiz, padre, *hijos = nullptr;
  unsigned n = 0;
  Window hallada = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &raiz, &padre, &hijos, &n)) {
    for (unsigned i = 0; i < n && !hallada; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, hijos[i], &a) && a.map_state == IsViewable && nombre_de(d, hijos[i]) == ventana::kTitulo)
        hallada = hijos[i];
    }
    if (hijos) XFree(hijos);
  }
  return hallada;
}

// The same, waiting up to a minute for it; 0 when none came.
inline Window buscar_ventana(Display* d) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < fin) {
    if (const Window w = ventana_a_la_vista(d)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// WM_STATE as a window manager sets it: IconicState when minimised, NormalState when shown.
inline void poner_estado_wm(Display* d, Window w, long estado) {
  const Atom a = XInternAtom(d, "WM_STATE", False);
  const long valor[2] = {estado, 0};
  XChangeProperty(d, w, a, a, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(valor), 2);
  XFlush(d);
}

// What a window manager does when the user minimises the window (iconic, unmapped) or
// brings it back (mapped, normal).
inline void minimizar(Display* d, Window w, bool si) {
  poner_estado_wm(d, w, si ? IconicState : NormalState);
  if (si)
    XUnmapWindow(d, w);
  else
    XMapWindow(d, w);
  XFlush(d);
}

// The window manager's close button.
inline void cerrar(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace ayuda_ventana_x11
