// The X11 applier against a private Xvfb: what reaches the server is read back from a
// second connection (pointer position and buttons, key state, the root's button events,
// the key presses a focused client window receives, the keyboard's repeat settings).
// GoogleTest before Xlib: Xlib's macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "ayuda_xvfb.hpp"
#include "entrada.hpp"
#include "registro.hpp"

namespace {

using entrada::AccionRaton;
using entrada::AccionTecla;
using entrada::Evento;

// The records of the input module's target, from the moment it is made.
class Registros {
 public:
  Registros() : sumidero_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    registro::de("tolmira_agente::entrada")->sinks().push_back(sumidero_);
  }
  ~Registros() {
    auto& s = registro::de("tolmira_agente::entrada")->sinks();
    s.erase(std::remove(s.begin(), s.end(), sumidero_), s.end());
  }
  bool hay(spdlog::level::level_enum nivel, const std::string& texto) const {
    for (const auto& m : sumidero_->last_raw())
      if (m.level == nivel && std::string_view(m.payload.data(), m.payload.size()) == texto) return true;
    return false;
  }
  bool alguno_empieza(spdlog::level::level_enum nivel, const std::string& principio) const {
    for (const auto& m : sumidero_->last_raw())
      if (m.level == nivel && std::string_view(m.payload.data(), m.payload.size()).starts_with(principio)) return true;
    return false;
  }
  bool vacio() const { return sumidero_->last_raw().empty(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sumidero_;
};

bool esperar(const std::function<bool()>& cond) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

Evento raton(double x, double y, AccionRaton a = AccionRaton::Mover, std::uint8_t boton = 0) {
  return Evento{Evento::Raton{x, y, boton, a}};
}
Evento rueda(std::int32_t dx, std::int32_t dy) { return Evento{Evento::Rueda{dx, dy}}; }
Evento tecla(std::string codigo, AccionTecla a) { return Evento{Evento::Tecla{std::move(codigo), a}}; }

// An application window on the desktop that has the keyboard focus.
class VentanaConFoco {
 public:
  explicit VentanaConFoco(Display* d) : d_(d) {
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d, w_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, w_);
    XEvent e;
    do XWindowEvent(d, w_, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d, w_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }
  ~VentanaConFoco() {
    XDestroyWindow(d_, w_);
    XSync(d_, True);
  }
  VentanaConFoco(const VentanaConFoco&) = delete;
  VentanaConFoco& operator=(const VentanaConFoco&) = delete;

  // Has `t` tap F12 as a marker (its requests reach the server in order) and returns the
  // key codes of the presses the window received before the marker's.
  std::vector<unsigned> presiones_hasta_la_marca(entrada::Teclado& t) {
    t.aplicar(Evento{Evento::Tecla{"F12", AccionTecla::Abajo}}, 1280, 720);
    t.aplicar(Evento{Evento::Tecla{"F12", AccionTecla::Arriba}}, 1280, 720);
    std::vector<unsigned> vistas;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < fin) {
      XEvent e;
      while (XCheckWindowEvent(d_, w_, KeyPressMask, &e)) {
        if (e.xkey.keycode == kMarca) return vistas;
        vistas.push_back(e.xkey.keycode);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the marker key never arrived";
    return vistas;
  }

  static constexpr unsigned kMarca = 96;  // F12

 private:
  Display* d_;
  Window w_;
};

// The keyboard's per-key autorepeat bits and its global mode, as the server holds them.
struct Repeticion {
  std::vector<unsigned char> teclas;
  int global = 0;
  bool operator==(const Repeticion&) const = default;
  bool repite(unsigned codigo) const { return (teclas[codigo / 8] >> (codigo % 8)) & 1; }
  friend void PrintTo(const Repeticion& r, std::ostream* o) {
    *o << "global " << r.global << ", keys that do not repeat:";
    for (unsigned k = 0; k < 256; ++k)
      if (!r.repite(k)) *o << " " << k;
  }
};
Repeticion repeticion(Display* d) {
  XKeyboardState k{};
  XGetKeyboardControl(d, &k);
  return Repeticion{std::vector<unsigned char>(std::begin(k.auto_repeats), std::end(k.auto_repeats)),
                    k.global_auto_repeat};
}
void poner_repeticion(Display* d, unsigned codigo, bool si) {
  XKeyboardControl c{};
  c.key = static_cast<int>(codigo);
  c.auto_repeat_mode = si ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &c);
  XSync(d, False);
}

class TecladoX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new ayuda_xvfb::Xvfb;
    ASSERT_TRUE(xvfb_->arrancado()) << "Xvfb did not start";
    ojo_ = XOpenDisplay(nullptr);
    ASSERT_NE(ojo_, nullptr);
  }
  static void TearDownTestSuite() {
    if (ojo_) XCloseDisplay(ojo_);
    ojo_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    auto t = entrada::TecladoX11::nuevo();
    ASSERT_TRUE(t.ok()) << t.error().mensaje();
    teclado_ = std::move(t).valor();
  }

  static std::pair<int, int> puntero() {
    Window raiz, hijo;
    int rx = -1, ry = -1, wx, wy;
    unsigned mascara;
    XQueryPointer(ojo_, DefaultRootWindow(ojo_), &raiz, &hijo, &rx, &ry, &wx, &wy, &mascara);
    return {rx, ry};
  }
  static unsigned botones() {
    Window raiz, hijo;
    int rx, ry, wx, wy;
    unsigned mascara = 0;
    XQueryPointer(ojo_, DefaultRootWindow(ojo_), &raiz, &hijo, &rx, &ry, &wx, &wy, &mascara);
    return mascara & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  static bool abajo(unsigned codigo) {
    char mapa[32];
    XQueryKeymap(ojo_, mapa);
    return (mapa[codigo / 8] >> (codigo % 8)) & 1;
  }
  static int teclas_abajo() {
    char mapa[32];
    XQueryKeymap(ojo_, mapa);
    int n = 0;
    for (unsigned char c : mapa) n += __builtin_popcount(c);
    return n;
  }

  // Applies `evento`, then a middle click as a marker (the applier's requests reach the
  // server in order), and returns the X buttons of the presses the root saw before it.
  std::vector<unsigned> presiones(const Evento& evento) {
    XSelectInput(ojo_, DefaultRootWindow(ojo_), ButtonPressMask | ButtonReleaseMask);
    XSync(ojo_, True);
    teclado_->aplicar(evento, 1280, 720);
    teclado_->aplicar(raton(0.5, 0.5, AccionRaton::Abajo, 1), 1280, 720);
    teclado_->aplicar(raton(0.5, 0.5, AccionRaton::Arriba, 1), 1280, 720);
    std::vector<unsigned> vistas;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < fin) {
      while (XPending(ojo_)) {
        XEvent e;
        XNextEvent(ojo_, &e);
        if (e.type != ButtonPress) continue;
        if (e.xbutton.button == 2) {
          XSelectInput(ojo_, DefaultRootWindow(ojo_), 0);
          return vistas;
        }
        vistas.push_back(e.xbutton.button);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the marker click never arrived";
    return vistas;
  }

  static ayuda_xvfb::Xvfb* xvfb_;
  static Display* ojo_;
  std::unique_ptr<entrada::TecladoX11> teclado_;
};
ayuda_xvfb::Xvfb* TecladoX11Test::xvfb_ = nullptr;
Display* TecladoX11Test::ojo_ = nullptr;

// The test server must number keys as the applier assumes.
TEST_F(TecladoX11Test, ElServidorDePruebaUsaElMapaEvdev) {
  EXPECT_EQ(XkbKeycodeToKeysym(ojo_, 38, 0, 0), static_cast<KeySym>(XK_a));
  EXPECT_EQ(XkbKeycodeToKeysym(ojo_, 111, 0, 0), static_cast<KeySym>(XK_Up));
  EXPECT_EQ(XkbKeycodeToKeysym(ojo_, 133, 0, 0), static_cast<KeySym>(XK_Super_L));
  EXPECT_EQ(XkbKeycodeToKeysym(ojo_, 104, 0, 0), static_cast<KeySym>(XK_KP_Enter));
}

TEST_F(TecladoX11Test, MueveElPunteroAlPixelDelCuadro) {
  struct Caso {
    double x, y;
    std::uint32_t ancho, alto;
    int px, py;
  };
  const Caso casos[] = {
      {0, 0, 1280, 720, 0, 0},        {1, 1, 1280, 720, 1279, 719}, {0.5, 0.5, 1280, 720, 640, 360},
      {-3, 7, 1280, 720, 0, 719},     {0.25, 0.75, 1280, 720, 320, 539},
      {0.9, 0.9, 1, 1, 0, 0},  // before the first frame every position is the corner
  };
  for (const Caso& c : casos) {
    teclado_->aplicar(raton(c.x, c.y), c.ancho, c.alto);
    EXPECT_TRUE(esperar([&] { return puntero() == std::pair{c.px, c.py}; }))
        << c.x << "," << c.y << " went to " << puntero().first << "," << puntero().second;
  }
}

TEST_F(TecladoX11Test, AprietaYSueltaElBotonDeLaNumeracionWeb) {
  struct Caso {
    std::uint8_t boton;
    unsigned mascara;
  };
  for (const Caso c : {Caso{0, Button1Mask}, Caso{1, Button2Mask}, Caso{2, Button3Mask}, Caso{3, Button1Mask},
                       Caso{255, Button1Mask}}) {
    teclado_->aplicar(raton(0.1, 0.2, AccionRaton::Abajo, c.boton), 1280, 720);
    EXPECT_TRUE(esperar([&] { return botones() == c.mascara; })) << int(c.boton);
    // The press moved the pointer first.
    EXPECT_EQ(puntero(), (std::pair{128, 144}));
    teclado_->aplicar(raton(0.1, 0.2, AccionRaton::Arriba, c.boton), 1280, 720);
    EXPECT_TRUE(esperar([&] { return botones() == 0; })) << int(c.boton);
  }
}

TEST_F(TecladoX11Test, AprietaYSueltaTeclasPorPosicion) {
  struct Caso {
    const char* codigo;
    unsigned x;
  };
  for (const Caso c : {Caso{"KeyA", 38}, Caso{"ArrowUp", 111}, Caso{"NumpadEnter", 104}, Caso{"IntlBackslash", 94},
                       Caso{"MetaLeft", 133}}) {
    teclado_->aplicar(tecla(c.codigo, AccionTecla::Abajo), 1280, 720);
    EXPECT_TRUE(esperar([&] { return abajo(c.x); })) << c.codigo;
    teclado_->aplicar(tecla(c.codigo, AccionTecla::Arriba), 1280, 720);
    EXPECT_TRUE(esperar([&] { return !abajo(c.x); })) << c.codigo;
  }
}

TEST_F(TecladoX11Test, NombresSinTraduccionNoTocanNada) {
  const int antes = teclas_abajo();
  Registros r;
  for (const char* codigo : {"keya", "Pause", "", "KeyA\n"}) teclado_->aplicar(tecla(codigo, AccionTecla::Abajo), 1280, 720);
  // A translated key afterwards proves the unknown ones were not merely late.
  teclado_->aplicar(tecla("KeyB", AccionTecla::Abajo), 1280, 720);
  ASSERT_TRUE(esperar([&] { return abajo(56); }));
  EXPECT_EQ(teclas_abajo(), antes + 1);
  teclado_->aplicar(tecla("KeyB", AccionTecla::Arriba), 1280, 720);
  for (const char* linea : {"Tecla que no se sabe traducir: keya", "Tecla que no se sabe traducir: Pause",
                            "Tecla que no se sabe traducir: ", "Tecla que no se sabe traducir: KeyA\\n"})
    EXPECT_TRUE(r.hay(spdlog::level::debug, linea)) << linea;
}

// The stand-by applier: no pointer move, no button, no wheel, no key, no log record.
TEST_F(TecladoX11Test, ElFalsoNoTocaElEscritorio) {
  teclado_->aplicar(raton(0.5, 0.5), 1280, 720);
  ASSERT_TRUE(esperar([&] { return puntero() == std::pair{640, 360}; }));
  VentanaConFoco ventana(ojo_);
  XSelectInput(ojo_, DefaultRootWindow(ojo_), ButtonPressMask);
  XSync(ojo_, True);
  Registros r;
  entrada::TecladoFalso falso;
  entrada::Teclado& t = falso;
  t.aplicar(raton(0.1, 0.2, AccionRaton::Abajo, 2), 1280, 720);
  t.aplicar(rueda(std::numeric_limits<std::int32_t>::max(), -1200), 1280, 720);
  t.aplicar(tecla("KeyA", AccionTecla::Abajo), 1280, 720);
  t.aplicar(tecla("nada", AccionTecla::Arriba), 1280, 720);
  EXPECT_TRUE(ventana.presiones_hasta_la_marca(*teclado_).empty());
  EXPECT_EQ(puntero(), (std::pair{640, 360}));
  EXPECT_EQ(botones(), 0u);
  // The marker's release comes on the applier's own connection and may land just after
  // its press was seen here; a key the stand-by applier pressed would stay down.
  EXPECT_TRUE(esperar([&] { return teclas_abajo() == 0; })) << teclas_abajo() << " keys down";
  XEvent e;
  EXPECT_FALSE(XCheckTypedEvent(ojo_, ButtonPress, &e));
  XSelectInput(ojo_, DefaultRootWindow(ojo_), 0);
  EXPECT_TRUE(r.vacio());
}

TEST_F(TecladoX11Test, LaRuedaGiraMuescasEnterasYGuardaElResto) {
  teclado_->aplicar(raton(0.5, 0.5), 1280, 720);
  using V = std::vector<unsigned>;
  EXPECT_EQ(presiones(rueda(0, 240)), (V{5, 5}));    // down
  EXPECT_EQ(presiones(rueda(0, -200)), (V{4}));      // up, leaves -80
  EXPECT_EQ(presiones(rueda(0, -40)), (V{4}));       // -80 - 40 is one more notch
  EXPECT_EQ(presiones(rueda(119, 0)), (V{}));        // less than a notch
  EXPECT_EQ(presiones(rueda(1, 0)), (V{7}));         // right
  EXPECT_EQ(presiones(rueda(60, 0)), (V{}));
  EXPECT_EQ(presiones(rueda(60, 0)), (V{7}));
  EXPECT_EQ(presiones(rueda(-100, 0)), (V{}));
  EXPECT_EQ(presiones(rueda(90, 0)), (V{}));         // leaves -10
  EXPECT_EQ(presiones(rueda(-110, 0)), (V{6}));      // left
  EXPECT_EQ(presiones(rueda(120, 120)), (V{7, 5}));  // horizontal first
}

TEST_F(TecladoX11Test, UnaRuedaEnormeGiraCienMuescasComoMucho) {
  teclado_->aplicar(raton(0.5, 0.5), 1280, 720);
  EXPECT_EQ(presiones(rueda(0, INT32_MAX)), std::vector<unsigned>(100, 5));
  EXPECT_EQ(presiones(rueda(INT32_MIN, 0)), std::vector<unsigned>(100, 6));
}

TEST_F(TecladoX11Test, AlDestruirloSueltaLoQueQuedoApretado) {
  teclado_->aplicar(tecla("ShiftLeft", AccionTecla::Abajo), 1280, 720);
  teclado_->aplicar(tecla("KeyQ", AccionTecla::Abajo), 1280, 720);
  teclado_->aplicar(tecla("KeyW", AccionTecla::Abajo), 1280, 720);
  teclado_->aplicar(tecla("KeyW", AccionTecla::Arriba), 1280, 720);
  teclado_->aplicar(raton(0.5, 0.5, AccionRaton::Abajo, 2), 1280, 720);
  ASSERT_TRUE(esperar([&] { return abajo(50) && abajo(24) && botones() == Button3Mask; }));
  teclado_.reset();
  EXPECT_TRUE(esperar([&] { return !abajo(50) && !abajo(24) && botones() == 0; }));
  EXPECT_EQ(teclas_abajo(), 0);
}

// The server repeats a held key by itself (after 660 ms, 25 times a second on Xvfb); the
// viewer sends its own repeats, so a key held here gives one press and no more.
TEST_F(TecladoX11Test, UnaTeclaSostenidaDaUnaSolaPresion) {
  ASSERT_TRUE(repeticion(ojo_).repite(38)) << "the test server must repeat keys by default";
  VentanaConFoco ventana(ojo_);
  teclado_->aplicar(tecla("KeyA", AccionTecla::Abajo), 1280, 720);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  teclado_->aplicar(tecla("KeyA", AccionTecla::Arriba), 1280, 720);
  EXPECT_EQ(ventana.presiones_hasta_la_marca(*teclado_), (std::vector<unsigned>{38}));
}

// Each further "abajo" of a key already down is the viewer's own repeat: one press each.
TEST_F(TecladoX11Test, CadaAbajoRepetidoEsUnaPresionMas) {
  VentanaConFoco ventana(ojo_);
  for (int i = 0; i < 4; ++i) {
    teclado_->aplicar(tecla("ArrowDown", AccionTecla::Abajo), 1280, 720);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  teclado_->aplicar(tecla("ArrowDown", AccionTecla::Arriba), 1280, 720);
  EXPECT_EQ(ventana.presiones_hasta_la_marca(*teclado_), (std::vector<unsigned>{116, 116, 116, 116}));
  EXPECT_FALSE(abajo(116));
}

TEST_F(TecladoX11Test, LaRepeticionDelTecladoQuedaComoEstaba) {
  // KeyS did not repeat before the session: it must not repeat after it either.
  poner_repeticion(ojo_, 39, false);
  const Repeticion antes = repeticion(ojo_);
  ASSERT_TRUE(antes.repite(38));
  teclado_->aplicar(tecla("KeyA", AccionTecla::Abajo), 1280, 720);
  teclado_->aplicar(tecla("KeyS", AccionTecla::Abajo), 1280, 720);
  teclado_->aplicar(tecla("KeyS", AccionTecla::Arriba), 1280, 720);
  ASSERT_TRUE(esperar([&] { return abajo(38); }));
  Repeticion durante = repeticion(ojo_);
  EXPECT_FALSE(durante.repite(38));
  // Keys the session never pressed keep their settings throughout.
  durante.teclas[38 / 8] |= 1u << (38 % 8);
  EXPECT_EQ(durante, antes);

  teclado_.reset();  // with KeyA still held
  EXPECT_FALSE(abajo(38));
  EXPECT_EQ(repeticion(ojo_), antes);
  poner_repeticion(ojo_, 39, true);
}

// Another keymap than evdev is reported when the applier is made.
TEST_F(TecladoX11Test, AvisaCuandoElMapaDeTeclasNoEsEvdev) {
  KeySym otra = XK_a;
  XChangeKeyboardMapping(ojo_, 111, 1, &otra, 1);
  XSync(ojo_, False);
  {
    Registros r;
    auto t = entrada::TecladoX11::nuevo();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(r.hay(spdlog::level::warn,
                      "El servidor X no usa el mapa de teclas evdev: las teclas del visor pueden caer en otro sitio"));
  }
  KeySym arriba = XK_Up;
  XChangeKeyboardMapping(ojo_, 111, 1, &arriba, 1);
  XSync(ojo_, False);
  Registros r;
  ASSERT_TRUE(entrada::TecladoX11::nuevo().ok());
  EXPECT_FALSE(r.hay(spdlog::level::warn,
                     "El servidor X no usa el mapa de teclas evdev: las teclas del visor pueden caer en otro sitio"));
}

// An X server that goes away mid-session costs the events, not the process.
TEST(TecladoX11SinServidor, SeQuedaSinPantallaYLoDice) {
  ayuda_xvfb::Xvfb propio;
  ASSERT_TRUE(propio.arrancado());
  auto t = entrada::TecladoX11::nuevo();
  ASSERT_TRUE(t.ok()) << t.error().mensaje();
  t.valor()->aplicar(tecla("KeyA", AccionTecla::Abajo), 1280, 720);
  propio.matar();
  Registros r;
  t.valor()->aplicar(raton(0.5, 0.5, AccionRaton::Abajo), 1280, 720);
  t.valor()->aplicar(rueda(0, 1200), 1280, 720);
  t.valor()->aplicar(tecla("KeyA", AccionTecla::Arriba), 1280, 720);
  EXPECT_TRUE(r.hay(spdlog::level::warn,
                    "El servidor X rechazo la tecla KeyA. Suele ser que se perdio la conexion con la pantalla."));
  bool movio = false;
  for (const char* causa : {"No se pudo mover el raton: se perdio la conexion con el servidor X",
                            "No se pudo mover el raton: no se pudo leer el tamano de la pantalla"})
    movio = movio || r.hay(spdlog::level::warn, causa);
  EXPECT_TRUE(movio);
  // The move failed, so the button was never tried.
  EXPECT_FALSE(r.alguno_empieza(spdlog::level::warn, "No se pudo apretar el boton"));
  t.valor().reset();  // releasing on a dead connection must not touch it
}

TEST(TecladoX11SinPantalla, FallaConElTextoDelRaton) {
  setenv("DISPLAY", ":nada", 1);
  auto t = entrada::TecladoX11::nuevo();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().mensaje().rfind("no se pudo tomar el raton: ", 0), 0u) << t.error().mensaje();
}

}  // namespace
