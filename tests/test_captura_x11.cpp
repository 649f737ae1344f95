// The X11 screen source against a private Xvfb: what is drawn comes back packed and in place,
// the pointer is drawn in, a still screen gives no frame, the capture stops cleanly, and a
// vanished X server ends the capture without ending the process.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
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
    EXPECT_EQ(q[3], 255);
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
  XFixesCursorImage* cur = XFixesGetCursorImage(d_);
  ASSERT_NE(cur, nullptr);
  int opacos = 0;
  for (int y = 0; y < cur->height; ++y)
    for (int x = 0; x < cur->width; ++x) {
      const auto argb = static_cast<std::uint32_t>(cur->pixels[y * cur->width + x]);
      if ((argb >> 24) != 255) continue;
      ++opacos;
      const std::uint8_t* q = pixel(*c, 500 - cur->xhot + x, 300 - cur->yhot + y);
      EXPECT_EQ(q[0], argb & 0xFF);
      EXPECT_EQ(q[1], (argb >> 8) & 0xFF);
      EXPECT_EQ(q[2], (argb >> 16) & 0xFF);
    }
  XFree(cur);
  EXPECT_GT(opacos, 0);
  // Only the pointer moves: still a new frame.
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 200, 100);
  XSync(d_, False);
  EXPECT_TRUE((*p)->siguiente(std::chrono::seconds(5)).has_value());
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

}  // namespace
