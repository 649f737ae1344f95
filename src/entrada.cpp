// The viewer's mouse and keyboard applied to the desktop through XTest.
#include "entrada.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "json.hpp"
#include "registro.hpp"
#include "x11.hpp"

namespace entrada {
namespace {

constexpr const char* kObjetivo = "tolmira_agente::entrada";

// The variants in wire order, each with its fields in the positional order.
const json::Variante kEventos[] = {
    {"raton", {{"x"}, {"y"}, {"boton", json::Presencia::PorDefecto}, {"accion"}}},
    {"rueda", {{"dx"}, {"dy"}}},
    {"tecla", {{"codigo"}, {"accion"}}},
};

// An action: its name, or its position in `nombres`.
template <typename A, std::size_t N>
comun::Resultado<A> leer_accion(const json::Valor& v, const std::array<std::string_view, N>& nombres) {
  if (const std::string* t = v.texto()) {
    for (std::size_t i = 0; i < N; ++i)
      if (*t == nombres[i]) return static_cast<A>(i);
    return v.error("accion desconocida");
  }
  if (v.numero()) {
    comun::Resultado<std::uint64_t> i = v.como_entero<std::uint64_t>();
    if (!i) return i.error();
    if (*i >= N) return v.error("accion fuera de la lista");
    return static_cast<A>(*i);
  }
  return v.error_tipo("un texto o un numero");
}

constexpr std::array<std::string_view, 3> kAccionesRaton = {"mover", "abajo", "arriba"};
constexpr std::array<std::string_view, 2> kAccionesTecla = {"abajo", "arriba"};

}  // namespace

comun::Resultado<Evento> leer_evento(std::string_view texto) {
  // Every field of the variant in the array form: the wheel and key forms have nothing optional,
  // and a mouse event without its action cannot be applied.
  comun::Resultado<json::Registro> m = json::leer_mensaje(texto, "t", kEventos, json::FormaLista::Completa);
  if (!m) return m.error();
  switch (m->variante()) {
    case 0: {
      auto x = m->real("x");
      if (!x) return x.error();
      auto y = m->real("y");
      if (!y) return y.error();
      auto boton = m->entero<std::uint8_t>("boton");
      if (!boton) return boton.error();
      auto accion =
          m->con("accion", [](const json::Valor& v) { return leer_accion<AccionRaton>(v, kAccionesRaton); });
      if (!accion) return accion.error();
      return Evento{Evento::Raton{*x, *y, *boton, *accion}};
    }
    case 1: {
      auto dx = m->entero<std::int32_t>("dx");
      if (!dx) return dx.error();
      auto dy = m->entero<std::int32_t>("dy");
      if (!dy) return dy.error();
      return Evento{Evento::Rueda{*dx, *dy}};
    }
    default: {
      auto codigo = m->texto("codigo");
      if (!codigo) return codigo.error();
      auto accion =
          m->con("accion", [](const json::Valor& v) { return leer_accion<AccionTecla>(v, kAccionesTecla); });
      if (!accion) return accion.error();
      return Evento{Evento::Tecla{std::move(*codigo), *accion}};
    }
  }
}

// ---------------------------------------------------------------------------
// Keys by physical position.
// ---------------------------------------------------------------------------
const std::array<Escaneo, 104> escaneo = {{
    {"Escape", 0x01, false},         {"Digit1", 0x02, false},       {"Digit2", 0x03, false},
    {"Digit3", 0x04, false},         {"Digit4", 0x05, false},       {"Digit5", 0x06, false},
    {"Digit6", 0x07, false},         {"Digit7", 0x08, false},       {"Digit8", 0x09, false},
    {"Digit9", 0x0A, false},         {"Digit0", 0x0B, false},       {"Minus", 0x0C, false},
    {"Equal", 0x0D, false},          {"Backspace", 0x0E, false},    {"Tab", 0x0F, false},
    {"KeyQ", 0x10, false},           {"KeyW", 0x11, false},         {"KeyE", 0x12, false},
    {"KeyR", 0x13, false},           {"KeyT", 0x14, false},         {"KeyY", 0x15, false},
    {"KeyU", 0x16, false},           {"KeyI", 0x17, false},         {"KeyO", 0x18, false},
    {"KeyP", 0x19, false},           {"BracketLeft", 0x1A, false},  {"BracketRight", 0x1B, false},
    {"Enter", 0x1C, false},          {"ControlLeft", 0x1D, false},  {"KeyA", 0x1E, false},
    {"KeyS", 0x1F, false},           {"KeyD", 0x20, false},         {"KeyF", 0x21, false},
    {"KeyG", 0x22, false},           {"KeyH", 0x23, false},         {"KeyJ", 0x24, false},
    {"KeyK", 0x25, false},           {"KeyL", 0x26, false},         {"Semicolon", 0x27, false},
    {"Quote", 0x28, false},          {"Backquote", 0x29, false},    {"ShiftLeft", 0x2A, false},
    {"Backslash", 0x2B, false},      {"KeyZ", 0x2C, false},         {"KeyX", 0x2D, false},
    {"KeyC", 0x2E, false},           {"KeyV", 0x2F, false},         {"KeyB", 0x30, false},
    {"KeyN", 0x31, false},           {"KeyM", 0x32, false},         {"Comma", 0x33, false},
    {"Period", 0x34, false},         {"Slash", 0x35, false},        {"ShiftRight", 0x36, false},
    {"IntlBackslash", 0x56, false},  {"NumpadMultiply", 0x37, false}, {"AltLeft", 0x38, false},
    {"Space", 0x39, false},          {"CapsLock", 0x3A, false},     {"F1", 0x3B, false},
    {"F2", 0x3C, false},             {"F3", 0x3D, false},           {"F4", 0x3E, false},
    {"F5", 0x3F, false},             {"F6", 0x40, false},           {"F7", 0x41, false},
    {"F8", 0x42, false},             {"F9", 0x43, false},           {"F10", 0x44, false},
    {"F11", 0x57, false},            {"F12", 0x58, false},          {"NumLock", 0x45, false},
    {"ScrollLock", 0x46, false},     {"Numpad7", 0x47, false},      {"Numpad8", 0x48, false},
    {"Numpad9", 0x49, false},        {"NumpadSubtract", 0x4A, false}, {"Numpad4", 0x4B, false},
    {"Numpad5", 0x4C, false},        {"Numpad6", 0x4D, false},      {"NumpadAdd", 0x4E, false},
    {"Numpad1", 0x4F, false},        {"Numpad2", 0x50, false},      {"Numpad3", 0x51, false},
    {"Numpad0", 0x52, false},        {"NumpadDecimal", 0x53, false},
    {"NumpadEnter", 0x1C, true},     {"ControlRight", 0x1D, true},  {"NumpadDivide", 0x35, true},
    {"PrintScreen", 0x37, true},     {"AltRight", 0x38, true},      {"Home", 0x47, true},
    {"ArrowUp", 0x48, true},         {"PageUp", 0x49, true},        {"ArrowLeft", 0x4B, true},
    {"ArrowRight", 0x4D, true},      {"End", 0x4F, true},           {"ArrowDown", 0x50, true},
    {"PageDown", 0x51, true},        {"Insert", 0x52, true},        {"Delete", 0x53, true},
    {"MetaLeft", 0x5B, true},        {"MetaRight", 0x5C, true},     {"ContextMenu", 0x5D, true},
}};

std::optional<Escaneo> buscar_escaneo(std::string_view nombre) {
  for (const Escaneo& e : escaneo)
    if (e.nombre == nombre) return e;
  return std::nullopt;
}

std::optional<unsigned> tecla_x(std::string_view nombre) {
  const std::optional<Escaneo> e = buscar_escaneo(nombre);
  if (!e) return std::nullopt;
  // The evdev keymap numbers keys as the Linux input layer does, plus 8. For the plain
  // keys that number is the set-1 make code; the E0 keys sit elsewhere.
  if (!e->extendida) return e->codigo + 8u;
  switch (e->codigo) {
    case 0x1C: return 104u;  // KPEN
    case 0x1D: return 105u;  // RCTL
    case 0x35: return 106u;  // KPDV
    case 0x37: return 107u;  // PRSC
    case 0x38: return 108u;  // RALT
    case 0x47: return 110u;  // HOME
    case 0x48: return 111u;  // UP
    case 0x49: return 112u;  // PGUP
    case 0x4B: return 113u;  // LEFT
    case 0x4D: return 114u;  // RGHT
    case 0x4F: return 115u;  // END
    case 0x50: return 116u;  // DOWN
    case 0x51: return 117u;  // PGDN
    case 0x52: return 118u;  // INS
    case 0x53: return 119u;  // DELE
    case 0x5B: return 133u;  // LWIN
    case 0x5C: return 134u;  // RWIN
    case 0x5D: return 135u;  // COMP
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Pointer mapping.
// ---------------------------------------------------------------------------
std::int32_t a_pixel(double v, std::uint32_t tamano) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 1.0);
  const double escala = tamano == 0 ? 0.0 : static_cast<double>(tamano) - 1.0;
  const double p = std::round(v * escala);
  if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(p);
}

// ---------------------------------------------------------------------------
// The X11 applier.
// ---------------------------------------------------------------------------
struct TecladoX11::Estado {
  std::optional<x11::Conexion> x;
  // Wheel remainders in 1/120 notch, always within -119..119.
  std::int32_t resto_x = 0;
  std::int32_t resto_y = 0;
  // What the viewer holds down, released when the applier goes.
  std::set<unsigned> teclas;
  std::set<unsigned> botones;
  // Keys whose autorepeat the server had on when the session first pressed them: the
  // session turns it off (a key the viewer holds must not repeat here) and back on at the end.
  std::set<unsigned> sin_repeticion;
  // Keys whose autorepeat has been looked at (once each).
  std::set<unsigned> vistas;
};

namespace {

comun::Hecho viva(Display* d) {
  if (x11::conexion_perdida(d)) return comun::Fallo("se perdio la conexion con el servidor X");
  return {};
}

// Keys whose symbol does not depend on the layout, at their evdev key codes.
bool mapa_evdev(Display* d) {
  struct Muestra {
    unsigned codigo;
    KeySym simbolo;
  };
  static constexpr Muestra muestras[] = {
      {9, XK_Escape},  {22, XK_BackSpace}, {23, XK_Tab}, {36, XK_Return}, {37, XK_Control_L},
      {50, XK_Shift_L}, {67, XK_F1},       {111, XK_Up}, {113, XK_Left},  {119, XK_Delete},
  };
  for (const Muestra& m : muestras)
    if (XkbKeycodeToKeysym(d, static_cast<KeyCode>(m.codigo), 0, 0) != m.simbolo) return false;
  return true;
}

comun::Hecho mover(Display* d, const Evento::Raton& r, std::uint32_t ancho, std::uint32_t alto) {
  if (auto v = viva(d); !v) return v;
  const comun::Resultado<x11::Monitor> m = x11::monitor_principal(d);
  if (!m) return m.error();
  // Protocol coordinates are 16-bit: saturate rather than let them wrap to the other side.
  const auto en_pantalla = [](std::int64_t origen, std::int32_t p) {
    return static_cast<int>(std::clamp<std::int64_t>(origen + p, -32768, 32767));
  };
  const int x = en_pantalla(m->x, a_pixel(r.x, ancho));
  const int y = en_pantalla(m->y, a_pixel(r.y, alto));
  if (!XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime))
    return comun::Fallo("el servidor X no acepto el movimiento");
  return {};
}

comun::Hecho boton(Display* d, unsigned b, bool abajo) {
  if (auto v = viva(d); !v) return v;
  if (!XTestFakeButtonEvent(d, b, abajo ? True : False, CurrentTime))
    return comun::Fallo("el servidor X no acepto el boton");
  return {};
}

// Before the session's first press of `kc`: the X server repeats a held key by itself,
// also one pressed through XTest, and the viewer sends its own repeats. Turns the key's
// autorepeat off when it was on, noting it so that it can be turned on again.
void sin_repetir(Display* d, TecladoX11::Estado& s, unsigned kc) {
  if (!s.vistas.insert(kc).second) return;
  XKeyboardState teclado{};
  XGetKeyboardControl(d, &teclado);
  if (!((teclado.auto_repeats[kc / 8] >> (kc % 8)) & 1)) return;
  XKeyboardControl cambio{};
  cambio.key = static_cast<int>(kc);
  cambio.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &cambio);
  s.sin_repeticion.insert(kc);
}

// Gives back to each key the autorepeat the session took from it.
void devolver_repeticion(Display* d, TecladoX11::Estado& s) {
  for (unsigned kc : s.sin_repeticion) {
    XKeyboardControl cambio{};
    cambio.key = static_cast<int>(kc);
    cambio.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &cambio);
  }
  s.sin_repeticion.clear();
}

// One axis of a wheel event: adds the delta to the remainder, keeps what is less than
// a notch, and gives the whole notches to turn (at most kMuescasMaximas either way).
std::int32_t muescas(std::int32_t& resto, std::int32_t delta) {
  const auto total = static_cast<std::int32_t>(static_cast<std::uint32_t>(resto) + static_cast<std::uint32_t>(delta));
  const std::int32_t n = total / 120;
  resto = total - n * 120;
  return std::clamp(n, -kMuescasMaximas, kMuescasMaximas);
}

// Turns the wheel: each notch is a press and release of X button `negativo` (up, left)
// or `positivo` (down, right). Failures are dropped.
void girar(Display* d, std::int32_t n, unsigned negativo, unsigned positivo) {
  const unsigned b = n < 0 ? negativo : positivo;
  for (std::int32_t i = 0; i < std::abs(n); ++i) {
    if (!viva(d)) return;
    XTestFakeButtonEvent(d, b, True, CurrentTime);
    XTestFakeButtonEvent(d, b, False, CurrentTime);
  }
}

}  // namespace

TecladoX11::TecladoX11(std::unique_ptr<comun::Envenenable<Estado>> estado) : estado_(std::move(estado)) {}

comun::Resultado<std::unique_ptr<TecladoX11>> TecladoX11::nuevo() {
  const auto fallo = [](const std::string& m) { return comun::Fallo("no se pudo tomar el raton: " + m); };
  comun::Resultado<x11::Conexion> c = x11::Conexion::abrir();
  if (!c) return fallo(c.error().mensaje());
  Display* d = c->get();
  int evento = 0, error = 0, mayor = 0, menor = 0;
  if (!XTestQueryExtension(d, &evento, &error, &mayor, &menor))
    return fallo("el servidor X no tiene la extension XTEST");
  if (!mapa_evdev(d))
    registro::de(kObjetivo)->warn(
        "El servidor X no usa el mapa de teclas evdev: las teclas del visor pueden caer en otro sitio");
  Estado e;
  e.x.emplace(std::move(c).valor());
  return std::unique_ptr<TecladoX11>(new TecladoX11(std::make_unique<comun::Envenenable<Estado>>(std::move(e))));
}

TecladoX11::~TecladoX11() {
  if (!estado_) return;
  // A session that ends with something held down must not leave it down on the desktop.
  (void)estado_->con([](Estado& s) {
    Display* d = s.x->get();
    if (!viva(d)) return;
    for (unsigned t : s.teclas) XTestFakeKeyEvent(d, t, False, CurrentTime);
    for (unsigned b : s.botones) XTestFakeButtonEvent(d, b, False, CurrentTime);
    devolver_repeticion(d, s);
    XSync(d, False);
  });
}

void TecladoX11::aplicar(const Evento& evento, std::uint32_t ancho, std::uint32_t alto) {
  if (const auto* t = std::get_if<Evento::Tecla>(&evento.cual)) {
    tecla(t->codigo, t->accion);
    return;
  }
  const auto hecho = estado_->con([&](Estado& s) {
    Display* d = s.x->get();
    if (const auto* r = std::get_if<Evento::Raton>(&evento.cual)) {
      if (const comun::Hecho m = mover(d, *r, ancho, alto); !m) {
        registro::de(kObjetivo)->warn("No se pudo mover el raton: {}", m.error().mensaje());
        return;
      }
      if (r->accion != AccionRaton::Mover) {
        // Web numbering: 1 middle, 2 right, anything else left.
        const unsigned b = r->boton == 1 ? 2u : r->boton == 2 ? 3u : 1u;
        const bool abajo = r->accion == AccionRaton::Abajo;
        if (const comun::Hecho h = boton(d, b, abajo); !h) {
          registro::de(kObjetivo)->warn("No se pudo apretar el boton: {}", h.error().mensaje());
        } else if (abajo) {
          s.botones.insert(b);
        } else {
          s.botones.erase(b);
        }
      }
    } else if (const auto* w = std::get_if<Evento::Rueda>(&evento.cual)) {
      const std::int32_t nx = muescas(s.resto_x, w->dx);
      const std::int32_t ny = muescas(s.resto_y, w->dy);
      if (nx != 0) girar(d, nx, 6, 7);
      if (ny != 0) girar(d, ny, 4, 5);
    }
    if (viva(d)) XFlush(d);
  });
  if (!hecho) registro::de(kObjetivo)->debug("Evento descartado: {}", hecho.error().mensaje());
}

void TecladoX11::tecla(std::string_view codigo, AccionTecla accion) {
  const std::optional<unsigned> kc = tecla_x(codigo);
  if (!kc) {
    registro::de(kObjetivo)->debug("Tecla que no se sabe traducir: {}", comun::citar(codigo));
    return;
  }
  const auto hecho = estado_->con([&](Estado& s) {
    Display* d = s.x->get();
    const bool abajo = accion == AccionTecla::Abajo;
    if (abajo && viva(d)) {
      sin_repetir(d, s, *kc);
      // The server drops a press of a key that is already down: the viewer's own repeat
      // of a held key goes in as a release and a new press, as the server's would.
      if (s.teclas.count(*kc)) XTestFakeKeyEvent(d, *kc, False, CurrentTime);
    }
    if (!viva(d) || !XTestFakeKeyEvent(d, *kc, abajo ? True : False, CurrentTime)) {
      registro::de(kObjetivo)->warn(
          "El servidor X rechazo la tecla {}. Suele ser que se perdio la conexion con la pantalla.", codigo);
      return;
    }
    if (abajo)
      s.teclas.insert(*kc);
    else
      s.teclas.erase(*kc);
    XFlush(d);
  });
  if (!hecho) registro::de(kObjetivo)->debug("Evento descartado: {}", hecho.error().mensaje());
}

}  // namespace entrada
