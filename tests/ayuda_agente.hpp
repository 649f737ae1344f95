// The built executable, window included, under the environment's Xvfb and registered with
// the scene's signalling server; its user is played from another X client, by clicks on the
// window's buttons. For the end-to-end tests and the session benchmarks:
//
//   ayuda_agente::AgenteEntero a(entorno, {.registro = "agente.log"});
//   a.registrar(30s);
//   auto ap = a.abrir_sesion("S1");  // the green button clicked, up to the first decoded picture
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_todo.hpp"
#include "ayuda_ventana_x11.hpp"

namespace ayuda_agente {

using namespace std::chrono_literals;

struct Opciones {
  std::string registro;  // the file that takes the agent's standard output (its log)
  // At the end, how long the agent has after SIGTERM before SIGKILL; zero: SIGKILL at once.
  std::chrono::milliseconds gracia{0};
  // The viewer makes its offer only once the acceptance has come.
  bool ofrecer_tras_consentir = false;
  // How long the user reads the consent screen before the click (the signalling flows meanwhile).
  std::chrono::milliseconds lectura{0};
};

class AgenteEntero : public ayuda_todo::Puente {
 public:
  AgenteEntero(const ayuda_todo::Entorno& e, Opciones o) : Puente(e), o_(std::move(o)), x_(XOpenDisplay(nullptr)) {
    arrancar();
  }
  ~AgenteEntero() override {
    soltar_visor();
    if (pid_ > 0) {
      const bool salio = o_.gracia > 0ms && ::kill(pid_, SIGTERM) == 0 &&
                         ayuda_red::esperar([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, o_.gracia);
      if (!salio) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (x_) XCloseDisplay(x_);
  }

  // This client's connection to the agent's X server.
  Display* x() { return x_; }
  pid_t pid() const { return pid_; }
  // What the last look for the green button found.
  const std::string& visto() const { return visto_; }

  // Waits for the process to end; its wait status, or -1.
  int fin(std::chrono::milliseconds espera) {
    int st = 0;
    if (!ayuda_red::esperar([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, espera)) return -1;
    pid_ = -1;
    return st;
  }

  // The request shows as the window's green button, which the user clicks.
  ayuda_todo::Apertura abrir_sesion(const std::string& sesion) {
    int bx = -1, by = -1;
    if (x_) {
      (void)ayuda_ventana_x11::buscar_ventana(x_);  // the window up first
      // The pointer away from the window, so that the button shows in its plain colour.
      XTestFakeMotionEvent(x_, -1, DisplayWidth(x_, DefaultScreen(x_)) - 1, DisplayHeight(x_, DefaultScreen(x_)) - 1,
                           CurrentTime);
      XSync(x_, False);
    }
    return abrir(
        sesion, [&] { return boton_verde(bx, by); },
        [&] {
          if (o_.lectura > 0ms) hasta([] { return false; }, o_.lectura);
          return clic(bx, by);
        },
        primer_cuadro, o_.ofrecer_tras_consentir);
  }

  // The window's green buttons ("Sí, dejar entrar", "Guardar", "Enviar"), in root
  // coordinates: the centre of each band of rows with a button's width of green.
  struct Verde {
    int x = 0, y = 0;
    long ancho = 0;  // green pixels in its widest row
  };
  std::vector<Verde> verdes() {
    std::vector<Verde> r;
    int ox = 0, oy = 0;
    XImage* img = imagen(0, 0, ox, oy);
    if (!img) return r;
    long sx = 0, sy = 0, n = 0, filas = 0, ancho = 0;
    auto cerrar_banda = [&] {
      if (filas >= 10) r.push_back({ox + static_cast<int>(sx / n), oy + static_cast<int>(sy / n), ancho});
      sx = sy = n = filas = ancho = 0;
    };
    for (int y = 0; y < img->height; ++y) {
      long fx = 0, fn = 0;
      for (int x = 0; x < img->width; ++x)
        if (es_verde(XGetPixel(img, x, y))) fx += x, ++fn;
      if (fn >= 40) {
        sx += fx, sy += static_cast<long>(y) * fn, n += fn, ++filas, ancho = std::max(ancho, fn);
      } else {
        cerrar_banda();
      }
    }
    cerrar_banda();
    XDestroyImage(img);
    return r;
  }

  // A click as a hand makes it: move, press, let go a moment later.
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

  // The window above every other (a scene's windows open over it).
  void al_frente() {
    if (!x_) return;
    if (const Window w = ayuda_ventana_x11::buscar_ventana(x_)) XRaiseWindow(x_, w);
    XSync(x_, False);
  }

 private:
  void arrancar() {
    std::vector<std::string> entorno;
    for (char** v = environ; *v; ++v) entorno.emplace_back(*v);
    entorno.push_back("TOLMIRA_SERVIDOR=" + servidor().url());
    entorno.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    std::vector<char*> envp;
    for (auto& v : entorno) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string ruta = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
    char* argv[] = {ruta.data(), nullptr};
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addopen(&acciones, STDOUT_FILENO, o_.registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, ruta.c_str(), &acciones, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acciones);
  }

  // The centre of the window's green "accept" button, in root coordinates.
  bool boton_verde(int& cx, int& cy) {
    // The consent buttons sit at the bottom, the accepting one on the right.
    int ox = 0, oy = 0;
    XImage* img = imagen(1.0 / 2, 2.0 / 3, ox, oy);
    if (!img) return false;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        if (es_verde(XGetPixel(img, x, y))) sx += x, sy += y, ++n;
      }
    visto_ = "the window's bottom right " + std::to_string(img->width) + "x" + std::to_string(img->height) + ", " +
             std::to_string(n) + " green pixels";
    XDestroyImage(img);
    if (n < 2000) return false;
    cx = ox + static_cast<int>(sx / n);
    cy = oy + static_cast<int>(sy / n);
    return true;
  }

  // The window's picture from the fractions (fx, fy) of its size to its bottom right corner,
  // and where that part starts on the root window; nullptr without a window.
  XImage* imagen(double fx, double fy, int& ox, int& oy) {
    if (!x_) return nullptr;
    const Window w = ayuda_ventana_x11::ventana_a_la_vista(x_);
    XWindowAttributes at;
    if (!w || !XGetWindowAttributes(x_, w, &at)) return nullptr;
    Window hijo;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &ox, &oy, &hijo);
    const int x0 = static_cast<int>(at.width * fx), y0 = static_cast<int>(at.height * fy);
    ox += x0;
    oy += y0;
    return XGetImage(x_, w, x0, y0, static_cast<unsigned>(at.width - x0), static_cast<unsigned>(at.height - y0), AllPlanes,
                     ZPixmap);
  }

  // The buttons' green, plain or under the pointer.
  static bool es_verde(unsigned long p) {
    const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
    return g - r > 70 && g - b > 35;
  }

  Opciones o_;
  Display* x_;
  pid_t pid_ = -1;
  std::string visto_ = "no window";
};

}  // namespace ayuda_agente
