// The X11 screen source against a private Xvfb: what is drawn comes back packed and in place,
// the pointer is drawn in (also after it changes its image), a still screen gives no frame, a
// new screen size shows in the frames, a block made ahead carries the first frame and does not
// outlive its use, the capture stops cleanly, and a vanished X server ends the capture without
// ending the process.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>
#include <cstdlib>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_xvfb.hpp"
#include "captura.hpp"
#include "registro.hpp"
#include "x11.hpp"

namespace {

// A private Xvfb for one test (black root window), DISPLAY set to it.
std::unique_ptr<ayuda_xvfb::Xvfb> xvfb(const std::string& geometria, std::vector<std::string> extra = {}) {
  ayuda_xvfb::Opciones o;
  o.geometria = geometria;
  o.extra = {"-br"};
  o.extra.insert(o.extra.end(), extra.begin(), extra.end());
  auto x = std::make_unique<ayuda_xvfb::Xvfb>(o);
  EXPECT_TRUE(x->arrancado()) << "Xvfb did not start";
  return x;
}

// Records of one log target, for checking what was logged.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> escuchar(const char* objetivo) {
  auto s = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  registro::de(objetivo)->sinks().push_back(s);
  return s;
}
bool hay_linea(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& s, const std::string& texto) {
  for (const auto& l : s->last_formatted())
    if (l.find(texto) != std::string::npos) return true;
  return false;
}

struct Color {
  std::uint8_t r, g, b;
};

void rectangulo(Display* d, Color c, int x, int y, unsigned w, unsigned h) {
  const int s = DefaultScreen(d);
  GC gc = XCreateGC(d, RootWindow(d, s), 0, nullptr);
  XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
  XFillRectangle(d, RootWindow(d, s), gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
}

const std::uint8_t* pixel(const captura::Cuadro& c, std::uint32_t x, std::uint32_t y) {
  return &c.pixeles.at(4 * (static_cast<std::size_t>(y) * c.ancho + x));
}

// The server's current pointer image, checked against frame `c` with its hot spot at (x, y):
// the number of opaque pointer pixels, and how many of them the frame does not show.
struct Dibujado {
  int opacos = 0;
  int distintos = 0;
};
Dibujado puntero_en(Display* d, const captura::Cuadro& c, int x, int y) {
  Dibujado r;
  XFixesCursorImage* cur = XFixesGetCursorImage(d);
  if (!cur) return r;
  for (int cy = 0; cy < cur->height; ++cy)
    for (int cx = 0; cx < cur->width; ++cx) {
      const auto argb = static_cast<std::uint32_t>(cur->pixels[cy * cur->width + cx]);
      if ((argb >> 24) != 255) continue;
      ++r.opacos;
      const std::uint8_t* q = pixel(c, x - cur->xhot + cx, y - cur->yhot + cy);
      if (q[0] != (argb & 0xFF) || q[1] != ((argb >> 8) & 0xFF) || q[2] != ((argb >> 16) & 0xFF)) ++r.distintos;
    }
  XFree(cur);
  return r;
}

// Sets the screen to w x h through XRandR, as a display-settings tool does; the mode is
// made when the server does not have it yet.
void cambiar_tamano(Display* d, unsigned w, unsigned h) {
  const Window raiz = DefaultRootWindow(d);
  XRRScreenResources* s = XRRGetScreenResources(d, raiz);
  ASSERT_NE(s, nullptr);
  RRMode modo = None;
  for (int i = 0; i < s->nmode; ++i)
    if (s->modes[i].width == w && s->modes[i].height == h) modo = s->modes[i].id;
  if (modo == None) {
    std::string nombre = std::to_string(w) + "x" + std::to_string(h);
    XRRModeInfo info{};
    info.width = w;
    info.height = h;
    info.dotClock = 60ul * w * h;
    info.hTotal = w;
    info.vTotal = h;
    info.name = nombre.data();
    info.nameLength = static_cast<unsigned>(nombre.size());
    modo = XRRCreateMode(d, raiz, &info);
    XRRAddOutputMode(d, s->outputs[0], modo);
  }
  if (w < static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d)))) {
    ASSERT_EQ(XRRSetCrtcConfig(d, s, s->crtcs[0], CurrentTime, 0, 0, modo, RR_Rotate_0, &s->outputs[0], 1), 0);
    XRRSetScreenSize(d, raiz, w, h, w * 254 / 960, h * 254 / 960);
  } else {
    XRRSetScreenSize(d, raiz, w, h, w * 254 / 960, h * 254 / 960);
    ASSERT_EQ(XRRSetCrtcConfig(d, s, s->crtcs[0], CurrentTime, 0, 0, modo, RR_Rotate_0, &s->outputs[0], 1), 0);
  }
  XRRFreeScreenResources(s);
  XSync(d, False);
}

// The next frame of size w x h within a few seconds (frames of the old size may come first).
std::optional<captura::Cuadro> cuadro_de(captura::Pantalla& p, std::uint32_t w, std::uint32_t h) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limite) {
    auto c = p.siguiente(std::chrono::milliseconds(200));
    if (c && c->ancho == w && c->alto == h) return c;
  }
  return std::nullopt;
}

class CapturaX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = xvfb("1001x601x24");  // odd width: rows that do not fill a word
    ASSERT_TRUE(x_->arrancado());
    auto c = x11::Conexion::abrir();
    ASSERT_TRUE(c.ok()) << c.error().mensaje();
    con_ = std::make_unique<x11::Conexion>(std::move(*c));
    d_ = con_->get();
    // The pointer out of the way of the patterns.
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 990, 590);
    XSync(d_, False);
  }
  void TearDown() override {
    con_.reset();
    x_.reset();
  }
  std::unique_ptr<ayuda_xvfb::Xvfb> x_;
  std::unique_ptr<x11::Conexion> con_;
  Display* d_ = nullptr;
};

TEST_F(CapturaX11, LoDibujadoVuelveEnSuSitioYEmpaquetado) {
  rectangulo(d_, {255, 0, 0}, 100, 50, 40, 30);
  rectangulo(d_, {10, 200, 30}, 700, 400, 301, 3);  // up to the last column
  rectangulo(d_, {1, 2, 3}, 0, 600, 1001, 1);       // the last row
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  EXPECT_EQ((*p)->ancho(), 1001u);
  EXPECT_EQ((*p)->alto(), 601u);
  auto c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->ancho, 1001u);
  ASSERT_EQ(c->alto, 601u);
  ASSERT_EQ(c->pixeles.size(), 1001u * 601u * 4u);

  struct Punto {
    std::uint32_t x, y;
    Color c;
  };
  const Punto puntos[] = {
      {100, 50, {255, 0, 0}},  {139, 79, {255, 0, 0}},  {99, 50, {0, 0, 0}},      {140, 79, {0, 0, 0}},
      {100, 80, {0, 0, 0}},    {700, 400, {10, 200, 30}}, {1000, 402, {10, 200, 30}}, {1000, 403, {0, 0, 0}},
      {0, 600, {1, 2, 3}},     {1000, 600, {1, 2, 3}},  {500, 599, {0, 0, 0}},
  };
  for (const Punto& k : puntos) {
    SCOPED_TRACE(std::to_string(k.x) + "," + std::to_string(k.y));
    const std::uint8_t* q = pixel(*c, k.x, k.y);
    EXPECT_EQ(q[0], k.c.b);
    EXPECT_EQ(q[1], k.c.g);
    EXPECT_EQ(q[2], k.c.r);
  }
  // Every row against the server's own picture, read independently.
  XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, 1001, 560, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  std::size_t distintos = 0;
  for (int y = 0; y < 560; ++y)
    for (int x = 0; x < 1001; ++x) {
      const unsigned long v = XGetPixel(img, x, y);
      const std::uint8_t* q = pixel(*c, x, y);
      if (q[2] != ((v >> 16) & 0xFF) || q[1] != ((v >> 8) & 0xFF) || q[0] != (v & 0xFF)) ++distintos;
    }
  XDestroyImage(img);
  EXPECT_EQ(distintos, 0u);
}

TEST_F(CapturaX11, PantallaQuietaNoDaCuadrosYUnCambioSi) {
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  ASSERT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
  EXPECT_FALSE((*p)->siguiente(std::chrono::milliseconds(500)).has_value());
  rectangulo(d_, {0, 0, 255}, 300, 300, 20, 20);
  auto c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pixel(*c, 310, 310)[0], 255);
  EXPECT_FALSE((*p)->siguiente(std::chrono::milliseconds(300)).has_value());
}

TEST_F(CapturaX11, ElPunteroSeDibujaYMoverloDaUnCuadro) {
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 500, 300);
  XSync(d_, False);
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  auto c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  const Dibujado antes = puntero_en(d_, *c, 500, 300);
  EXPECT_GT(antes.opacos, 0);
  EXPECT_EQ(antes.distintos, 0);
  // Only the pointer moves: still a new frame, with the pointer in its new place.
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 200, 100);
  XSync(d_, False);
  c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(puntero_en(d_, *c, 200, 100).distintos, 0);
  EXPECT_NE(puntero_en(d_, *c, 500, 300).distintos, 0) << "the pointer is not left in its old place";
}

TEST_F(CapturaX11, ElPunteroQueCambiaDeFormaSeVeSinMoverse) {
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 500, 300);
  XSync(d_, False);
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  ASSERT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
  ASSERT_FALSE((*p)->siguiente(std::chrono::milliseconds(300)).has_value());
  // A program changes the pointer's image (as over a link or a text field); nothing else changes.
  const Cursor mano = XCreateFontCursor(d_, XC_hand2);
  XDefineCursor(d_, DefaultRootWindow(d_), mano);
  XSync(d_, False);
  auto c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value()) << "no frame for the new pointer image";
  const Dibujado mano_vista = puntero_en(d_, *c, 500, 300);
  EXPECT_GT(mano_vista.opacos, 0);
  EXPECT_EQ(mano_vista.distintos, 0);
  XUndefineCursor(d_, DefaultRootWindow(d_));
  XFreeCursor(d_, mano);
}

TEST_F(CapturaX11, UnTamanoNuevoDeLaPantallaSeVeEnLosCuadros) {
  cambiar_tamano(d_, 640, 480);
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  EXPECT_EQ((*p)->ancho(), 640u);
  ASSERT_TRUE(cuadro_de(**p, 640, 480).has_value());
  // Larger again: the old area could still be read, so only the server's report shows it.
  cambiar_tamano(d_, 1001, 601);
  rectangulo(d_, {0, 255, 0}, 900, 500, 50, 50);
  auto c = cuadro_de(**p, 1001, 601);
  ASSERT_TRUE(c.has_value()) << "no frame of the larger size";
  // The frame after the resize shows what is drawn there (a later one if the first came before it).
  if (pixel(*c, 920, 520)[1] != 255) c = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pixel(*c, 920, 520)[1], 255);
  // Smaller: the grab of the old area fails until the new size is known.
  cambiar_tamano(d_, 800, 600);
  EXPECT_TRUE(cuadro_de(**p, 800, 600).has_value());
  p->reset();
}

// Shared-memory segments made by this process, from the kernel's table.
int segmentos_propios() {
  std::ifstream f("/proc/sysvipc/shm");
  std::string linea;
  std::getline(f, linea);  // header
  int n = 0;
  while (std::getline(f, linea)) {
    std::istringstream c(linea);
    std::string clave, id, permisos, tamano;
    long creador = 0;
    c >> clave >> id >> permisos >> tamano >> creador;
    if (creador == getpid()) ++n;
  }
  return n;
}

TEST_F(CapturaX11, UnCuadroGuardadoNoCambiaMientrasLaCapturaSigueNiDespues) {
  rectangulo(d_, {255, 0, 0}, 0, 0, 1001, 601);
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  auto rojo = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(rojo.has_value());
  const std::vector<std::uint8_t> antes(rojo->pixeles.begin(), rojo->pixeles.end());
  // The screen changes many times while the first frame is kept; the later ones are
  // taken and released, as the video thread does.
  for (int i = 0; i < 12; ++i) {
    rectangulo(d_, {0, static_cast<std::uint8_t>(20 * i), 255}, 0, 0, 1001, 601);
    auto c = (*p)->siguiente(std::chrono::seconds(5));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pixel(*c, 500, 300)[1], 20 * i);
  }
  EXPECT_TRUE(std::equal(antes.begin(), antes.end(), rojo->pixeles.begin())) << "a kept frame was written over";
  EXPECT_LE(segmentos_propios(), 4) << "a steady capture reuses its blocks";
  p->reset();
  // After the capture ended the kept frame is still whole, and its memory goes with it.
  EXPECT_TRUE(std::equal(antes.begin(), antes.end(), rojo->pixeles.begin()));
  rojo.reset();
  EXPECT_EQ(segmentos_propios(), 0);
}

// The block made ahead of a capture (while the consent screen is read) carries the first frame
// of the next capture of its size, and neither it nor one of another size outlives its use.
TEST_F(CapturaX11, ElBloqueHechoAntesLlevaElPrimerCuadroYNoQueda) {
  struct Caso {
    const char* nombre;
    std::uint32_t ancho, alto;  // of the block made ahead
    int veces;                  // how many times it is asked for
    bool capturar;              // a capture runs (and ends) before the block is let go
    int tras_capturar;          // the process's segments once the capture and its frames are gone
  };
  const Caso casos[] = {
      {"del tamano de la pantalla", 1001, 601, 1, true, 0},  // taken over by the capture
      {"pedido dos veces", 1001, 601, 2, true, 0},           // one block, not two
      {"de otro tamano", 640, 480, 1, true, 1},              // left for the end of the session
      {"sin captura", 1001, 601, 1, false, 1},
      {"pedido cuando la captura ya empezo", 0, 0, 0, true, 0},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nombre);
    captura::soltar_bloque_previo();  // as each session's end does: earlier captures are forgotten
    ASSERT_EQ(segmentos_propios(), 0);
    // Red, so that a frame left black by the block's own filling would show.
    rectangulo(d_, {255, 0, 0}, 0, 0, 1001, 601);
    rectangulo(d_, {0, 0, 255}, 300, 200, 50, 40);
    for (int i = 0; i < k.veces; ++i) captura::preparar_bloque_previo(k.ancho, k.alto);
    EXPECT_EQ(segmentos_propios(), k.veces > 0 ? 1 : 0);
    if (k.capturar) {
      auto p = captura::PantallaX11::nueva();
      ASSERT_TRUE(p.ok()) << p.error().mensaje();
      if (k.veces == 0) captura::preparar_bloque_previo(1001, 601);  // too late: nothing is made
      auto c = (*p)->siguiente(std::chrono::seconds(5));
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(pixel(*c, 10, 10)[2], 255);
      EXPECT_EQ(pixel(*c, 1000, 600)[2], 255);
      EXPECT_EQ(pixel(*c, 320, 220)[0], 255);
      EXPECT_EQ(pixel(*c, 320, 220)[2], 0);
      // The capture goes on with blocks of its own as the screen changes.
      rectangulo(d_, {0, 255, 0}, 0, 0, 1001, 601);
      auto verde = cuadro_de(**p, 1001, 601);
      ASSERT_TRUE(verde.has_value());
      const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pixel(*verde, 500, 300)[1] != 255 && std::chrono::steady_clock::now() < limite)
        if (auto n = (*p)->siguiente(std::chrono::milliseconds(200))) verde = std::move(n);
      EXPECT_EQ(pixel(*verde, 500, 300)[1], 255);
      c.reset();
      verde.reset();
      p->reset();
      EXPECT_EQ(segmentos_propios(), k.tras_capturar);
    }
    captura::soltar_bloque_previo();
    EXPECT_EQ(segmentos_propios(), 0);
  }
}

TEST_F(CapturaX11, SeDetieneLimpio) {
  auto avisos = escuchar("tolmira_agente::captura");
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  ASSERT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
  (*p)->detener();
  (*p)->detener();
  rectangulo(d_, {0, 0, 255}, 300, 300, 20, 20);
  EXPECT_FALSE((*p)->siguiente(std::chrono::milliseconds(300)).has_value());
  p->reset();
  EXPECT_FALSE(hay_linea(avisos, "La captura no se detuvo limpio"));
}

TEST_F(CapturaX11, SinServidorXLaCapturaSeCierraYElProcesoSigue) {
  auto cerrada = escuchar("tolmira_agente::captura::manejador");
  auto avisos = escuchar("tolmira_agente::captura");
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  ASSERT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
  con_.reset();
  x_->matar();
  for (int i = 0; i < 100 && !hay_linea(cerrada, "La captura se cerro"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(hay_linea(cerrada, "La captura se cerro"));
  EXPECT_FALSE((*p)->siguiente(std::chrono::milliseconds(200)).has_value());
  p->reset();
  EXPECT_FALSE(hay_linea(avisos, "La captura no se detuvo limpio"));
}

TEST(CapturaX11SinMemoriaCompartida, LeeConXGetImage) {
  auto x = xvfb("641x481x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(x->arrancado());
  auto c = x11::Conexion::abrir();
  ASSERT_TRUE(c.ok());
  XWarpPointer(c->get(), None, DefaultRootWindow(c->get()), 0, 0, 0, 0, 640, 480);
  rectangulo(c->get(), {20, 40, 60}, 10, 20, 30, 40);
  auto lineas = escuchar("tolmira_agente::captura");
  auto p = captura::PantallaX11::nueva();
  ASSERT_TRUE(p.ok()) << p.error().mensaje();
  auto f = (*p)->siguiente(std::chrono::seconds(5));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->pixeles.size(), 641u * 481u * 4u);
  EXPECT_EQ(pixel(*f, 39, 59)[0], 60);
  EXPECT_EQ(pixel(*f, 39, 59)[2], 20);
  EXPECT_EQ(pixel(*f, 40, 59)[0], 0);
  EXPECT_TRUE(hay_linea(lineas, "Capturando 641x481 en (0, 0)"));
  EXPECT_FALSE(hay_linea(lineas, "memoria compartida"));
  rectangulo(c->get(), {20, 40, 60}, 100, 20, 30, 40);
  EXPECT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
}

TEST(CapturaX11SinXFixes, NoEmpiezaYLoDice) {
  auto x = xvfb("320x200x24", {"-extension", "XFIXES"});
  ASSERT_TRUE(x->arrancado());
  auto p = captura::PantallaX11::nueva();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().mensaje(), "no se pudo empezar a capturar: el servidor X no tiene XFixes");
}

TEST(CapturaX11SinHilo, NoEmpiezaYLoDice) {
  auto x = xvfb("320x200x24");
  ASSERT_TRUE(x->arrancado());
  // The system refuses the thread, as pthread_create does when threads run out.
  auto p = captura::PantallaX11::nueva([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().mensaje().rfind("no se pudo empezar a capturar: ", 0), 0u) << p.error().mensaje();
  // Nothing of the failed start is left behind: a capture starts as before.
  auto q = captura::PantallaX11::nueva();
  ASSERT_TRUE(q.ok()) << q.error().mensaje();
  EXPECT_TRUE((*q)->siguiente(std::chrono::seconds(5)).has_value());
}

TEST(CapturaX11SinPantalla, FallaSinHilo) {
  setenv("DISPLAY", ":65000", 1);
  auto p = captura::PantallaX11::nueva();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().mensaje().find("no se pudo abrir la pantalla X"), std::string::npos);
}

// Connections opened and closed from two threads at once, each asking XRandR for the
// monitors, as the capture, the input applier and the window do from session to session:
// libXext's record shared by every connection must not be freed under the other thread (a
// write into it corrupts the heap, which glibc finds when a thread ends and aborts).
TEST(X11Conexiones, AbiertasYCerradasDesdeDosHilosALaVez) {
  auto x = xvfb("320x200x24");
  ASSERT_TRUE(x->arrancado());
  std::atomic<int> fallos{0};
  auto abrir_y_cerrar = [&] {
    for (int i = 0; i < 300; ++i) {
      auto c = x11::Conexion::abrir();
      if (!c || !x11::monitor_principal(c->get())) ++fallos;
    }
  };
  for (int ronda = 0; ronda < 5; ++ronda) {
    std::thread a(abrir_y_cerrar), b(abrir_y_cerrar);
    a.join();
    b.join();
  }
  EXPECT_EQ(fallos.load(), 0);
}

}  // namespace
