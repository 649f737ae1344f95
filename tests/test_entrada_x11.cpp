// The X11 applier against a private Xvfb: what reaches the server is read back from a
// second connection (pointer position and buttons, key state, the root's button events).
// GoogleTest before Xlib: Xlib's macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "entrada.hpp"
#include "registro.hpp"

extern char** environ;

namespace {

using entrada::AccionRaton;
using entrada::AccionTecla;
using entrada::Evento;

// Xvfb on a display number of its own choosing (-displayfd), so parallel tests never clash.
class Xvfb {
 public:
  bool arrancar() {
    int tubo[2];
    if (pipe(tubo) != 0) return false;
    const std::string fd = std::to_string(tubo[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x720x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addclose(&acciones, tubo[0]);
    const int r = posix_spawnp(&pid_, "Xvfb", &acciones, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acciones);
    close(tubo[1]);
    if (r != 0) {
      close(tubo[0]);
      pid_ = -1;
      return false;
    }
    std::string numero;
    char c;
    pollfd p{tubo[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(tubo[0], &c, 1) == 1 && c != '\n') numero += c;
    close(tubo[0]);
    if (numero.empty()) return false;
    pantalla_ = ":" + numero;
    return true;
  }
  void parar() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~Xvfb() { parar(); }
  const std::string& pantalla() const { return pantalla_; }

 private:
  pid_t pid_ = -1;
  std::string pantalla_;
};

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

class TecladoX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb;
    ASSERT_TRUE(xvfb_->arrancar()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->pantalla().c_str(), 1);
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

  static Xvfb* xvfb_;
  static Display* ojo_;
  std::unique_ptr<entrada::TecladoX11> teclado_;
};
Xvfb* TecladoX11Test::xvfb_ = nullptr;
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
  for (const char* codigo : {"keya", "Pause", "", "KeyA\n"}) teclado_->aplicar(tecla(codigo, AccionTecla::Abajo), 1280, 720);
  // A translated key afterwards proves the unknown ones were not merely late.
  teclado_->aplicar(tecla("KeyB", AccionTecla::Abajo), 1280, 720);
  ASSERT_TRUE(esperar([&] { return abajo(56); }));
  EXPECT_EQ(teclas_abajo(), antes + 1);
  teclado_->aplicar(tecla("KeyB", AccionTecla::Arriba), 1280, 720);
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
  Xvfb propio;
  ASSERT_TRUE(propio.arrancar());
  setenv("DISPLAY", propio.pantalla().c_str(), 1);
  auto t = entrada::TecladoX11::nuevo();
  ASSERT_TRUE(t.ok()) << t.error().mensaje();
  t.valor()->aplicar(tecla("KeyA", AccionTecla::Abajo), 1280, 720);
  propio.parar();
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
  t.valor().reset();  // releasing on a dead connection must not touch it
}

TEST(TecladoX11SinPantalla, FallaConElTextoDelRaton) {
  setenv("DISPLAY", ":nada", 1);
  auto t = entrada::TecladoX11::nuevo();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().mensaje().rfind("no se pudo tomar el raton: ", 0), 0u) << t.error().mensaje();
}

}  // namespace
