// How a session ends when nothing else cooperates: the user's end while the signalling server
// has stopped reading (the video to the viewer stops at once), and the built agent ended by
// SIGTERM, SIGHUP or SIGINT while the viewer holds keys and the mouse button (the process
// leaves promptly, and the X screen is left as it was before the session).
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_todo.hpp"
#include "ayuda_ventana_x11.hpp"

extern char** environ;

namespace {

using ayuda_todo::json;
using namespace std::chrono_literals;

ayuda_todo::Entorno* g_entorno = nullptr;

// The X keyboard as a test client sees it: what is down and which keys repeat.
struct Teclado {
  std::vector<int> abajo;  // key codes down, and 1000 + n for mouse button n
  unsigned repite_global = 0;
  std::string repite;  // the per-key repeat bits
};

Teclado teclado_de(Display* d) {
  Teclado t;
  char mapa[32];
  XQueryKeymap(d, mapa);
  for (int k = 8; k < 256; ++k)
    if ((mapa[k / 8] >> (k % 8)) & 1) t.abajo.push_back(k);
  Window r, h;
  int rx, ry, wx, wy;
  unsigned m = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &h, &rx, &ry, &wx, &wy, &m);
  for (int b = 1; b <= 5; ++b)
    if (m & (Button1Mask << (b - 1))) t.abajo.push_back(1000 + b);
  XKeyboardState e;
  XGetKeyboardControl(d, &e);
  t.repite_global = static_cast<unsigned>(e.global_auto_repeat);
  t.repite.assign(e.auto_repeats, e.auto_repeats + 32);
  return t;
}

// The built executable with its window under the environment's Xvfb, registered with the
// scene's signalling server; the user's consent is a click on the window's green button.
class AgenteEntero : public ayuda_todo::Puente {
 public:
  explicit AgenteEntero(const ayuda_todo::Entorno& e) : Puente(e), x_(XOpenDisplay(nullptr)) {
    std::vector<std::string> entorno;
    for (char** v = environ; *v; ++v) entorno.emplace_back(*v);
    entorno.push_back("TOLMIRA_SERVIDOR=" + servidor().url());
    entorno.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    std::vector<char*> envp;
    for (auto& v : entorno) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string ruta = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
    const std::string registro = (e.carpeta() / "agente.log").string();
    char* argv[] = {ruta.data(), nullptr};
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addopen(&acciones, STDOUT_FILENO, registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, ruta.c_str(), &acciones, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acciones);
  }
  ~AgenteEntero() override {
    soltar_visor();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (x_) XCloseDisplay(x_);
  }
  Display* x() { return x_; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end; its wait status, or -1.
  int fin(std::chrono::milliseconds espera) {
    int st = 0;
    if (!ayuda_red::esperar([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, espera)) return -1;
    pid_ = -1;
    return st;
  }

  ayuda_todo::Apertura abrir_sesion(const std::string& sesion) {
    int bx = -1, by = -1;
    // The pointer away from the window, so that the button shows in its plain colour.
    XTestFakeMotionEvent(x_, -1, DisplayWidth(x_, DefaultScreen(x_)) - 1, DisplayHeight(x_, DefaultScreen(x_)) - 1,
                         CurrentTime);
    XSync(x_, False);
    return abrir(sesion, [&] { return boton_verde(bx, by); }, [&] { return clic(bx, by); });
  }

 private:
  // The centre of the green "accept" button at the window's bottom right, in root coordinates.
  bool boton_verde(int& cx, int& cy) {
    const Window w = ayuda_ventana_x11::buscar_ventana(x_);
    XWindowAttributes at;
    if (!w || !XGetWindowAttributes(x_, w, &at)) return false;
    Window hijo;
    int ox = 0, oy = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &ox, &oy, &hijo);
    const int x0 = at.width / 2, y0 = at.height * 2 / 3;
    XImage* img = XGetImage(x_, w, x0, y0, static_cast<unsigned>(at.width - x0), static_cast<unsigned>(at.height - y0),
                            AllPlanes, ZPixmap);
    if (!img) return false;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
                  b = static_cast<int>(p & 0xFF);
        if (g - r > 70 && g - b > 35) sx += x, sy += y, ++n;
      }
    XDestroyImage(img);
    if (n < 2000) return false;
    cx = ox + x0 + static_cast<int>(sx / n);
    cy = oy + y0 + static_cast<int>(sy / n);
    return true;
  }
  bool clic(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(60ms);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(60ms);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
    return true;
  }

  Display* x_;
  pid_t pid_ = -1;
};

// Paints the root window a new colour each call, so that the screen keeps changing.
void pintar(Display* d) {
  static unsigned long color = 0x204080;
  color = (color * 1103515245u + 12345u) & 0xFFFFFF;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, color);
  XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 400, 300);
  XFreeGC(d, gc);
  XSync(d, False);
}

TEST(TodoFin, TerminarConUnServidorQueNoLee) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  comun::AlSalir cerrar([&] { XCloseDisplay(x); });
  ayuda_todo::Escena e(*g_entorno);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  const auto ap = e.abrir_sesion("F1");
  ASSERT_EQ(ap.error, "");
  const auto cuadros = [&] {
    auto r = e.visor().preguntar({{"t", "estado"}});
    return r ? (*r)["cuadros"].get<int>() : -1;
  };
  const auto pintando = [&](std::chrono::milliseconds t) {
    e.hasta([&] {
      pintar(x);
      return false;
    }, t);
  };
  const int al_principio = cuadros();
  pintando(1s);
  ASSERT_GT(cuadros(), al_principio) << "no video before the end";

  // The server stops reading and sends requests for other sessions: each refusal is as long
  // as its session id, until the agent's writes fill the socket.
  ASSERT_TRUE(e.servidor().sordo());
  const std::string largo(256 * 1024, 'r');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(e.servidor().mandar_suelto(
      {{"tipo", "solicitud-sesion"}, {"sesion", largo + std::to_string(i)}, {"ice", json::array()}}));
  pintando(2s);

  ASSERT_TRUE(e.ordenar(estado::orden::Cortar{"F1"}));
  EXPECT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return std::holds_alternative<estado::Listo>(v.estado); }); },
                      2s))
      << "the session screen is still on";
  pintando(1s);  // what was already on its way
  const int al_cortar = cuadros();
  pintando(2s);
  EXPECT_EQ(cuadros(), al_cortar) << "video still reaches the viewer after the end";
}

class FinPorSenal : public testing::TestWithParam<int> {};

TEST_P(FinPorSenal, NadaQuedaAbajoNiSinRepetir) {
  const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
  if (::access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
  AgenteEntero a(*g_entorno);
  ASSERT_TRUE(a.x());
  ASSERT_GT(a.pid(), 0);
  ASSERT_TRUE(a.servidor().listo()) << a.servidor().error();
  ASSERT_TRUE(a.registrar(60s));
  const Teclado antes = teclado_de(a.x());
  const auto ap = a.abrir_sesion("S1");
  ASSERT_EQ(ap.error, "");

  auto control = [&](json ev) { a.visor().mandar({{"t", "control"}, {"evento", std::move(ev)}}); };
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}});
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "abajo"}});
  for (const char* k : {"ControlLeft", "ShiftLeft", "KeyA"}) control({{"t", "tecla"}, {"codigo", k}, {"accion", "abajo"}});
  // ControlLeft 37, ShiftLeft 50, KeyA 38 under the evdev keymap; the left button.
  const std::vector<int> sostenidas = {37, 38, 50, 1001};
  ASSERT_TRUE(a.hasta([&] { return teclado_de(a.x()).abajo == sostenidas; }, 10s));
  ASSERT_NE(teclado_de(a.x()).repite, antes.repite) << "the session switches the held keys' repeat off";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(a.pid(), GetParam()), 0);
  const int st = a.fin(5s);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(st, -1) << "the agent did not end";
  EXPECT_LT(s, 2.0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == GetParam()) << "status " << st;
  const Teclado despues = teclado_de(a.x());
  EXPECT_TRUE(despues.abajo.empty()) << despues.abajo.size() << " keys or buttons still down";
  EXPECT_EQ(despues.repite_global, antes.repite_global);
  EXPECT_EQ(despues.repite, antes.repite) << "a key's repeat was left switched off";
}

INSTANTIATE_TEST_SUITE_P(TodoSenales, FinPorSenal, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int>& i) { return std::string(sigabbrev_np(i.param)); });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  ayuda_todo::Entorno entorno("senales", "1280x720x24", {"+extension", "GLX"});
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  g_entorno = &entorno;
  return RUN_ALL_TESTS();
}
