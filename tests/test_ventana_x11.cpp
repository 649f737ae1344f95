// The real window under Xvfb (Mesa's software OpenGL): it opens, draws each screen, and
// a click on "Sí, dejar entrar" at the place the layout gives puts the consent on
// `ordenes`. Screenshots of every screen are kept under the build folder
// (artefactos/ventana/*.png).
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, …) clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

// Mesa's software driver keeps a few small allocations for the life of the process and
// is unloaded when the GL context goes; the leak checker of the sanitizer build would
// report them. The driver is kept loaded (see mantener_driver) so that they can be named.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\nleak:kms_swrast_dri.so\n"; }
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_ventana_x11.hpp"
#include "ayuda_xvfb.hpp"
#include "ventana.hpp"
#include "x11.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ayuda_ventana_x11::buscar_ventana;
using ayuda_ventana_x11::cerrar;
using ayuda_ventana_x11::poner_estado_wm;

// A private X server with GLX for the window's OpenGL context.
ayuda_xvfb::Opciones con_glx(bool poner_display) {
  ayuda_xvfb::Opciones o;
  o.extra = {"+extension", "GLX"};
  o.poner_display = poner_display;
  return o;
}

// Keeps Mesa's software GL driver mapped after the window closes.
void mantener_driver() {
  for (const char* so : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so"})
    if (access(so, R_OK) == 0) (void)dlopen(so, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}

// The window's OpenGL on Mesa's software driver, Xlib ready for threads.
void preparar_gl() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  x11::preparar();
  mantener_driver();
}

struct Rgb {
  int r, g, b;
};

// One grab of the window's pixels.
struct Captura {
  int x = 0, y = 0, ancho = 0, alto = 0;  // the window on the root
  std::vector<unsigned char> rgb;

  Rgb en(int px, int py) const {
    const auto i = (static_cast<std::size_t>(py) * static_cast<std::size_t>(ancho) + static_cast<std::size_t>(px)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Pixels within `tol` of colour c inside [x0, x1) × [y0, y1) (window coordinates).
  int cuantos(Rgb c, int x0, int y0, int x1, int y1, int tol = 6) const {
    int n = 0;
    for (int py = std::max(0, y0); py < std::min(alto, y1); ++py)
      for (int px = std::max(0, x0); px < std::min(ancho, x1); ++px) {
        const Rgb p = en(px, py);
        if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol) ++n;
      }
    return n;
  }
  // Bounding box of colour c inside a region: {x0, y0, x1, y1}, or all -1.
  std::array<int, 4> caja(Rgb c, int x0, int y0, int x1, int y1) const {
    std::array<int, 4> r = {-1, -1, -1, -1};
    for (int py = std::max(0, y0); py < std::min(alto, y1); ++py)
      for (int px = std::max(0, x0); px < std::min(ancho, x1); ++px) {
        const Rgb p = en(px, py);
        if (std::abs(p.r - c.r) <= 2 && std::abs(p.g - c.g) <= 2 && std::abs(p.b - c.b) <= 2) {
          if (r[0] < 0 || px < r[0]) r[0] = px;
          if (r[1] < 0 || py < r[1]) r[1] = py;
          r[2] = std::max(r[2], px + 1);
          r[3] = std::max(r[3], py + 1);
        }
      }
    return r;
  }
  // Rows in column x, within [y0, y1), whose pixel is within `tol` of colour c.
  int filas(Rgb c, int x, int y0, int y1, int tol = 3) const { return cuantos(c, x, y0, x + 1, y1, tol); }
  void guardar(const std::string& nombre) const {
    const fs::path carpeta = fs::path(TOLMIRA_BINARIOS_DIR) / "artefactos" / "ventana";
    fs::create_directories(carpeta);
    stbi_write_png((carpeta / (nombre + ".png")).c_str(), ancho, alto, 3, rgb.data(), ancho * 3);
  }
};


// WM_CLASS: instance and class names.
std::pair<std::string, std::string> clase_de(Display* d, Window w) {
  XClassHint h{};
  std::pair<std::string, std::string> r;
  if (XGetClassHint(d, w, &h)) {
    r = {h.res_name ? h.res_name : "", h.res_class ? h.res_class : ""};
    if (h.res_name) XFree(h.res_name);
    if (h.res_class) XFree(h.res_class);
  }
  return r;
}

bool se_ve(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}


Captura capturar(Display* d, Window w) {
  Captura c;
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  Window hijo;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &c.x, &c.y, &hijo);
  c.ancho = a.width;
  c.alto = a.height;
  XImage* img = XGetImage(d, DefaultRootWindow(d), c.x, c.y, static_cast<unsigned>(c.ancho),
                          static_cast<unsigned>(c.alto), AllPlanes, ZPixmap);
  if (!img) return c;
  c.rgb.resize(static_cast<std::size_t>(c.ancho) * static_cast<std::size_t>(c.alto) * 3);
  for (int y = 0; y < c.alto; ++y)
    for (int x = 0; x < c.ancho; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(c.ancho) + static_cast<std::size_t>(x)) * 3;
      c.rgb[i] = static_cast<unsigned char>((p >> 16) & 0xFF);
      c.rgb[i + 1] = static_cast<unsigned char>((p >> 8) & 0xFF);
      c.rgb[i + 2] = static_cast<unsigned char>(p & 0xFF);
    }
  XDestroyImage(img);
  return c;
}

// Grabs the window until `listo` holds for a grab (the window redraws on its own timer,
// later on a loaded machine), or the time is up; returns the last grab.
template <typename F>
Captura hasta(Display* d, Window w, F listo, std::chrono::seconds espera = 20s) {
  const auto fin = std::chrono::steady_clock::now() + espera;
  Captura c;
  for (;;) {
    c = capturar(d, w);
    if (!c.rgb.empty() && listo(c)) return c;
    if (std::chrono::steady_clock::now() >= fin) return c;
    std::this_thread::sleep_for(100ms);
  }
}


void clic_en(const std::string& pantalla, int x, int y) {
  char orden[200];
  std::snprintf(orden, sizeof orden, "DISPLAY=%s xdotool mousemove --sync %d %d sleep 0.2 mousedown 1 sleep 0.2 mouseup 1", pantalla.c_str(), x, y);
  ASSERT_EQ(std::system(orden), 0) << orden;
}

constexpr Rgb kVerde{16, 138, 76};
constexpr Rgb kLogo{30, 154, 87};
constexpr Rgb kBlanco{255, 255, 255};
constexpr Rgb kPanel{244, 247, 245};
constexpr Rgb kTexto{22, 38, 29};
constexpr Rgb kRojo{194, 54, 43};
constexpr Rgb kRojoClaro{253, 236, 234};
constexpr Rgb kNota{233, 246, 238};
constexpr Rgb kBorde{221, 230, 224};
constexpr Rgb kAvisoFondo{255, 244, 223};
constexpr Rgb kBurbujaOtro{234, 239, 236};

// The viewer's file offer as the window's card gets it.
estado::Transferencia oferta(std::string id, std::string nombre, std::uint64_t tamano) {
  estado::Transferencia t;
  t.id = std::move(id);
  t.nombre = std::move(nombre);
  t.entrante = true;
  t.tamano = tamano;
  t.estado = estado::EstadoTransferencia::EsperandoRespuesta;
  return t;
}

TEST(VentanaX11, AbreDibujaCadaPantallaYElClicAceptaLaSolicitud) {
  ayuda_xvfb::Xvfb x(con_glx(true));
  ASSERT_TRUE(x.arrancado()) << "Xvfb no arranco";
  preparar_gl();

  estado::Vista inicial;
  inicial.clave = "ACDE2345";
  inicial.equipo = "mesa-de-pruebas";
  inicial.sistema = "Debian GNU/Linux 12 (bookworm) 64-bit";
  auto vista = estado::nueva_vista(inicial);
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  auto poner = [&](auto f) { ASSERT_TRUE(vista->con(f).ok()); };

  std::thread conductor([&] {
    Display* d = XOpenDisplay(x.pantalla().c_str());
    if (!d) {
      ADD_FAILURE() << "sin conexion con Xvfb";
      std::_Exit(1);
    }
    const Window w = buscar_ventana(d);
    if (!w) {
      ADD_FAILURE() << "la ventana no aparecio";
      std::_Exit(1);
    }
    // Connecting: the logo in the header, the spinner in the middle.
    Captura c = hasta(d, w, [](const Captura& c) { return c.cuantos(kLogo, 20, 16, 50, 46) > 300; });
    c.guardar("1-conectando");
    EXPECT_EQ(c.ancho, 460);
    EXPECT_EQ(c.alto, 560);
    EXPECT_GT(c.cuantos(kLogo, 20, 16, 50, 46), 300);
    EXPECT_GT(c.cuantos(kVerde, 180, 150, 280, 300), 20);
    EXPECT_GT(c.cuantos(kPanel, 0, 62, 460, 530), 100000);
    EXPECT_EQ(clase_de(d, w), std::make_pair(std::string("Tolmira"), std::string("Tolmira")));
    // The header's separator is its last row, whole: white above, the panel below.
    for (int px : {5, 230, 455}) {
      EXPECT_EQ(c.filas(kBorde, px, 61, 62, 2), 1) << px;
      EXPECT_EQ(c.filas(kBlanco, px, 60, 61, 2), 1) << px;
      EXPECT_EQ(c.filas(kPanel, px, 62, 63, 2), 1) << px;
    }

    // Ready: two white cards with dark digits in them, the green note at the bottom.
    poner([](estado::Vista& v) {
      v.estado = estado::Listo{};
      v.id = "123456789";
    });
    c = hasta(d, w, [](const Captura& c) { return c.cuantos(kBlanco, 20, 120, 440, 330) > 40000; });
    c.guardar("2-listo");
    EXPECT_GT(c.cuantos(kBlanco, 20, 120, 440, 330), 40000);
    EXPECT_GT(c.cuantos(kTexto, 40, 140, 300, 330, 30), 1000);
    EXPECT_GT(c.cuantos(kNota, 20, 420, 440, 530), 10000);

    // Access request: the consent buttons at the bottom; click the green one.
    poner([](estado::Vista& v) { v.estado = estado::Solicitud{"s1"}; });
    c = hasta(d, w, [](const Captura& c) { return c.caja(kVerde, 230, 380, 460, 530)[0] >= 0; });
    c.guardar("3-solicitud");
    const auto boton = c.caja(kVerde, 230, 380, 460, 530);
    ASSERT_GE(boton[0], 0) << "no se ve el boton verde";
    EXPECT_NEAR(boton[2] - boton[0], (420 - 12) / 2, 3);  // (available width − 12) / 2
    EXPECT_NEAR(boton[3] - boton[1], 46, 3);
    EXPECT_GT(c.cuantos(kBlanco, 20, boton[1], 220, boton[3]), 5000);  // "No, rechazar"
    // Its 1-point outline lies on whole rows: the top and bottom edges each one row of the outline colour.
    EXPECT_EQ(c.filas(kBorde, 60, boton[1] - 3, boton[3] + 3), 2);
    EXPECT_EQ(c.filas(kBorde, 180, boton[1] - 3, boton[3] + 3), 2);
    clic_en(x.pantalla(), c.x + (boton[0] + boton[2]) / 2, c.y + (boton[1] + boton[3]) / 2);
    auto o = receptor.recibir_por(5s);
    ASSERT_TRUE(o) << "el clic no mando nada";
    ASSERT_TRUE(std::holds_alternative<estado::orden::Aceptar>(*o));
    EXPECT_EQ(std::get<estado::orden::Aceptar>(*o).sesion, "s1");

    // In session: the window grows, the red banner on top, the chat and transfer panel.
    poner([](estado::Vista& v) {
      v.estado = estado::EnSesion{"s1"};
      v.canal_abierto = true;
      v.chat = {{"Hola, ¿me ves la pantalla?", true}, {"Sí, ya entro. Un momento…", false}};
      estado::Transferencia t;
      t.id = "t1";
      t.nombre = "captura.png";
      t.tamano = 1000;
      t.hecho = 400;
      t.estado = estado::EstadoTransferencia::Mandando;
      v.transferencias = {t};
      v.oferta_archivo = oferta("t2", "informe-de-la-impresora.pdf", 2'500'000);
    });
    c = hasta(d, w, [](const Captura& c) { return c.alto == 720 && c.cuantos(kRojo, 20, 560, 500, 700) > 10000; });
    c.guardar("4-en-sesion");
    EXPECT_EQ(c.ancho, 520);
    EXPECT_EQ(c.alto, 720);
    EXPECT_GT(c.cuantos(kRojo, 20, 82, 500, 160), 20000);  // the banner
    EXPECT_GT(c.cuantos(kRojo, 20, 560, 500, 700), 10000);  // "Terminar la sesión"
    EXPECT_GT(c.cuantos(kVerde, 260, 160, 500, 400), 300);  // own chat bubble, on the right
    {
      // The "Mandar archivo" button above "Terminar la sesión": its outline on whole rows too.
      const auto fin = c.caja(kRojo, 20, 500, 500, 715);
      ASSERT_GE(fin[1], 0);
      EXPECT_EQ(c.filas(kBorde, 84, fin[1] - 60, fin[1] - 4), 2);
    }

    // A full session panel: an offer, three transfers, a notice and a conversation. The
    // banner and the header stay, and the conversation keeps room; the file area gives way.
    poner([](estado::Vista& v) {
      for (int i = 0; i < 4; ++i) {
        estado::Transferencia t;
        t.id = "f" + std::to_string(i);
        t.nombre = "fotos-de-la-reunion-" + std::to_string(i) + ".zip";
        t.tamano = 5'000'000;
        t.hecho = i == 3 ? 1'000'000 : 5'000'000;
        t.entrante = i % 2 == 0;
        t.estado = i == 3 ? estado::EstadoTransferencia::Mandando : estado::EstadoTransferencia::Entregado;
        if (t.entrante) t.ruta = "/home/ana/Descargas/Tolmira/" + t.nombre;
        v.transferencias.push_back(t);
      }
      v.aviso = "Solo se puede mandar un archivo a la vez. Espera a que termine el que se está mandando.";
      for (int i = 0; i < 6; ++i) v.agregar_chat({"Mensaje " + std::to_string(i) + ": ¿ves el archivo?", i % 2 == 0});
    });
    // Drawn at this size with the full panel: the header, the banner and the end button are
    // there, and the sixth new chat line (the viewer's, at the bottom of the conversation).
    auto entero_y_visible = [](int ancho, int alto) {
      return [=](const Captura& c) {
        return c.ancho == ancho && c.alto == alto && c.cuantos(kRojo, 20, 82, ancho - 20, 150) > 8000 &&
               c.cuantos(kRojoClaro, ancho - 140, 16, ancho - 20, 46) > 800 &&
               c.caja(kRojo, 20, alto - 120, ancho - 20, alto - 30)[1] >= 0 &&
               c.cuantos(kAvisoFondo, 20, 150, ancho - 20, alto - 30) > 2000;
      };
    };
    for (const auto& [ancho, alto] : {std::pair{520, 720}, std::pair{420, 520}}) {
      XResizeWindow(d, w, static_cast<unsigned>(ancho), static_cast<unsigned>(alto));
      XFlush(d);
      std::this_thread::sleep_for(500ms);  // the new state and size reach a frame
      c = hasta(d, w, entero_y_visible(ancho, alto));
      c.guardar("4-panel-lleno-" + std::to_string(ancho) + "x" + std::to_string(alto));
      EXPECT_EQ(c.ancho, ancho);
      EXPECT_EQ(c.alto, alto);
      EXPECT_GT(c.cuantos(kLogo, 20, 16, 50, 46), 300) << ancho;                   // the logo
      EXPECT_GT(c.cuantos(kRojoClaro, ancho - 140, 16, ancho - 20, 46), 800) << ancho;  // the status pill
      EXPECT_GT(c.cuantos(kRojo, 20, 82, ancho - 20, 150), 8000) << ancho;          // the banner
      const auto fin = c.caja(kRojo, 20, alto - 120, ancho - 20, alto - 30);
      EXPECT_GE(fin[1], 0) << "sin \"Terminar la sesión\" a " << ancho;
      // Between the banner and the panel: the duration and at least 80 points of conversation.
      const auto oferta = c.caja(kAvisoFondo, 20, 150, ancho - 20, alto - 30);
      const auto banner = c.caja(kRojo, 20, 62, ancho - 20, 200);
      ASSERT_GE(oferta[1], 0);
      EXPECT_GE(oferta[1] - banner[3], 10 + 14 + 8 + 80) << ancho;
      EXPECT_GT(c.cuantos(kBurbujaOtro, 20, banner[3], ancho - 20, oferta[1]), 500) << ancho;  // a bubble
    }
    XResizeWindow(d, w, 520, 720);
    XFlush(d);

    // Failure: back to the small size, the warning disc.
    poner([](estado::Vista& v) {
      v.olvidar_sesion();
      v.estado = estado::SinConexion{"no se pudo resolver senal.tolmira.example"};
    });
    c = hasta(d, w, [](const Captura& c) { return c.alto == 560 && c.cuantos(kRojoClaro, 180, 90, 280, 220) > 2000; });
    c.guardar("5-sin-conexion");
    EXPECT_EQ(c.ancho, 460);
    EXPECT_EQ(c.alto, 560);
    EXPECT_GT(c.cuantos(kRojoClaro, 180, 90, 280, 220), 2000);

    cerrar(d, w);
    XCloseDisplay(d);
  });

  const comun::Hecho r = ventana::Ventana::correr(vista, emisor);
  conductor.join();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().descripcion());
}

// What a test drives the real window with, from another X client.
struct Mando {
  std::string pantalla;
  Display* d = nullptr;
  Window w = 0;
  estado::VistaCompartida vista;
  estado::ReceptorOrdenes* ordenes = nullptr;
  void poner(const std::function<void(estado::Vista&)>& f) { ASSERT_TRUE(vista->con(f).ok()); }
};

// Runs the window on this thread under a private Xvfb with `inicial` as the shared state,
// and `conducir` on a thread of its own once the window is on screen; the window is
// closed when `conducir` returns, also after a failed check.
void con_la_ventana(estado::Vista inicial, const std::function<void(Mando&)>& conducir) {
  ayuda_xvfb::Xvfb x(con_glx(true));
  ASSERT_TRUE(x.arrancado()) << "Xvfb no arranco";
  preparar_gl();
  auto vista = estado::nueva_vista(std::move(inicial));
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  std::thread conductor([&] {
    Mando m{x.pantalla(), XOpenDisplay(x.pantalla().c_str()), 0, vista, &receptor};
    m.w = m.d ? buscar_ventana(m.d) : 0;
    if (!m.w) {
      ADD_FAILURE() << "la ventana no aparecio";
      std::_Exit(1);
    }
    conducir(m);
    cerrar(m.d, m.w);
    XCloseDisplay(m.d);
  });
  const comun::Hecho r = ventana::Ventana::correr(vista, emisor);
  conductor.join();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().descripcion());
}

// The first frames after the viewer's offer arrives, grabbed as fast as the X server
// gives them: "Terminar la sesión" stays where it was, with no other control over it, and
// a click there ends the session and saves nothing.
TEST(VentanaX11, LosPrimerosCuadrosTrasUnaOfertaDejanTerminarEnSuSitio) {
  estado::Vista inicial;
  inicial.estado = estado::EnSesion{"s1"};
  inicial.canal_abierto = true;
  inicial.chat = {{"Te mando el informe.", true}};
  con_la_ventana(inicial, [](Mando& m) {
    Display* d = m.d;
    const Window w = m.w;
    auto terminar = [](const Captura& c) { return c.caja(kRojo, 20, 500, 500, 715); };
    Captura c = hasta(d, w, [&](const Captura& c) { return c.alto == 720 && terminar(c)[1] >= 0; });
    std::this_thread::sleep_for(300ms);  // settled
    c = capturar(d, w);
    const auto fin = terminar(c);
    ASSERT_GE(fin[1], 0) << "sin \"Terminar la sesión\"";
    const int rojo = c.cuantos(kRojo, fin[0], fin[1], fin[2], fin[3], 2);

    m.poner([](estado::Vista& v) { v.oferta_archivo = oferta("v1", "informe-de-la-impresora.pdf", 2'500'000); });
    // Every grab until the card has shown for 400 ms.
    auto con_oferta = [](const Captura& k) { return k.cuantos(kAvisoFondo, 20, 150, 500, 700) > 2000; };
    std::vector<Captura> cuadros;
    std::optional<std::size_t> primera;
    std::optional<std::chrono::steady_clock::time_point> desde;
    for (const auto limite = std::chrono::steady_clock::now() + 20s;;) {
      const auto ahora = std::chrono::steady_clock::now();
      if (ahora >= limite || (desde && ahora >= *desde + 400ms)) break;
      cuadros.push_back(capturar(d, w));
      if (!primera && con_oferta(cuadros.back())) {
        primera = cuadros.size() - 1;
        desde = ahora;
      }
    }
    ASSERT_TRUE(primera) << "ningun cuadro mostro la oferta";
    for (std::size_t i = 0; i < cuadros.size(); ++i) {
      const Captura& k = cuadros[i];
      if (i >= *primera && i < *primera + 6) k.guardar("6-oferta-" + std::to_string(i - *primera));
      EXPECT_EQ(terminar(k), fin) << "cuadro " << i;
      EXPECT_GE(k.cuantos(kRojo, fin[0], fin[1], fin[2], fin[3], 2), rojo * 95 / 100) << "cuadro " << i;
      // Nothing of the card (its background, "Guardar" in green) over the end button.
      EXPECT_EQ(k.cuantos(kVerde, fin[0], fin[1], fin[2], fin[3]), 0) << "cuadro " << i;
      EXPECT_EQ(k.cuantos(kAvisoFondo, fin[0], fin[1], fin[2], fin[3]), 0) << "cuadro " << i;
    }
    EXPECT_GT(cuadros.size() - *primera, 5u) << "pocas capturas tras la oferta";

    clic_en(m.pantalla, c.x + (fin[0] + fin[2]) / 2, c.y + (fin[1] + fin[3]) / 2);
    auto o = m.ordenes->recibir_por(5s);
    ASSERT_TRUE(o) << "el clic no mando nada";
    EXPECT_TRUE(std::holds_alternative<estado::orden::Cortar>(*o));
    EXPECT_FALSE(m.ordenes->recibir_por(300ms)) << "el clic mando algo mas";
  });
}

TEST(VentanaX11, MinimizadaSigueElEstadoYUnaSolicitudLaDevuelve) {
  estado::Vista inicial;
  inicial.estado = estado::EnSesion{"s1"};
  con_la_ventana(inicial, [](Mando& m) {
    Display* d = m.d;
    const Window w = m.w;
    auto poner = [&](const std::function<void(estado::Vista&)>& f) { m.poner(f); };
    Captura c = hasta(d, w, [](const Captura& c) { return c.alto == 720 && c.cuantos(kRojo, 20, 82, 500, 150) > 8000; });
    EXPECT_EQ(c.alto, 720);
    // Minimised as a window manager does it.
    ayuda_ventana_x11::minimizar(d, w, true);
    // The session ends while it is minimised: the window still follows, and takes its size back.
    poner([](estado::Vista& v) { v.estado = estado::Listo{}; });
    XWindowAttributes a{};
    for (int i = 0; i < 100 && (XGetWindowAttributes(d, w, &a), a.height != 560); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.height, 560);
    EXPECT_FALSE(se_ve(d, w));
    // A request brings it back on screen, and it draws the consent screen.
    poner([](estado::Vista& v) { v.estado = estado::Solicitud{"s2"}; });
    bool vuelve = false;
    for (int i = 0; i < 100 && !(vuelve = se_ve(d, w)); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(vuelve) << "la solicitud no devolvio la ventana";
    poner_estado_wm(d, w, NormalState);
    c = hasta(d, w, [](const Captura& c) { return c.caja(kVerde, 230, 380, 460, 530)[0] >= 0; });
    c.guardar("9-vuelve-de-minimizada");
    EXPECT_GE(c.caja(kVerde, 230, 380, 460, 530)[0], 0) << "no se ve \"Sí, dejar entrar\"";
  });
}

// ---------------------------------------------------------------------------
// Typing into the chat field through XTest, as quick fingers do.
// ---------------------------------------------------------------------------

// One tap of the key with this keysym name: its press and release sent back to back with
// nothing between, so that both reach the window in one batch of events. Not flushed.
void tocar(Display* d, const char* tecla) {
  const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(tecla));
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
}

// Lowercase letters, digits and spaces, one quick tap each, `entre` apart.
void teclear(Display* d, const std::string& texto, std::chrono::milliseconds entre) {
  for (const char c : texto) {
    tocar(d, c == ' ' ? "space" : std::string(1, c).c_str());
    XSync(d, False);
    std::this_thread::sleep_for(entre);
  }
}

// Enter held as a slow hand holds it, long enough for any frame to see.
void enter_lento(Display* d) {
  const KeyCode k = XKeysymToKeycode(d, XK_Return);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XSync(d, False);
}

// The session screen up, and a click into the chat field, left of the green "Enviar".
void al_campo_de_chat(Mando& m) {
  auto enviar = [](const Captura& c) { return c.caja(kVerde, 300, 560, 520, 680); };
  const Captura c = hasta(m.d, m.w, [&](const Captura& c) { return c.alto == 720 && enviar(c)[0] >= 0; });
  const auto b = enviar(c);
  ASSERT_GE(b[0], 0) << "no se ve \"Enviar\"";
  clic_en(m.pantalla, c.x + b[0] - 60, c.y + (b[1] + b[3]) / 2);
  std::this_thread::sleep_for(300ms);  // the field takes the focus
}

// The chat lines the window sends, until `n` have come or nothing more comes for 3 s.
std::vector<std::string> lineas_de_chat(estado::ReceptorOrdenes& ordenes, std::size_t n) {
  std::vector<std::string> lineas;
  while (lineas.size() < n) {
    auto o = ordenes.recibir_por(3s);
    if (!o) break;
    if (const auto* chat = std::get_if<estado::orden::Chat>(&*o)) lineas.push_back(chat->texto);
  }
  return lineas;
}

estado::Vista en_sesion_con_canal() {
  estado::Vista v;
  v.estado = estado::EnSesion{"s1"};
  v.canal_abierto = true;
  return v;
}

TEST(VentanaX11, UnEnterApretadoYSueltoDeGolpeMandaLaLinea) {
  con_la_ventana(en_sesion_con_canal(), [](Mando& m) {
    al_campo_de_chat(m);
    teclear(m.d, "hola", 30ms);
    std::this_thread::sleep_for(300ms);  // every letter in the field
    tocar(m.d, "Return");
    XSync(m.d, False);
    EXPECT_EQ(lineas_de_chat(*m.ordenes, 1), std::vector<std::string>{"hola"});
  });
}

TEST(VentanaX11, TresBorradosRapidosQuitanTresLetras) {
  con_la_ventana(en_sesion_con_canal(), [](Mando& m) {
    al_campo_de_chat(m);
    teclear(m.d, "abcdef", 30ms);
    std::this_thread::sleep_for(300ms);
    // As `xdotool key` taps them, 12 ms apart: all three between two frames. (Presses
    // in the same millisecond would be one to GLFW, which drops a press stamped with the
    // time of the one before as the input method's duplicate.)
    for (int i = 0; i < 3; ++i) {
      tocar(m.d, "BackSpace");
      XSync(m.d, False);
      std::this_thread::sleep_for(12ms);
    }
    std::this_thread::sleep_for(300ms);
    enter_lento(m.d);
    EXPECT_EQ(lineas_de_chat(*m.ordenes, 1), std::vector<std::string>{"abc"});
  });
}

// Ctrl+A as a quick chord, all four events at once: the field's text is selected, and a
// BackSpace then removes all of it.
TEST(VentanaX11, UnAtajoRapidoConCtrlSeleccionaTodo) {
  con_la_ventana(en_sesion_con_canal(), [](Mando& m) {
    al_campo_de_chat(m);
    teclear(m.d, "borrar esto", 30ms);
    std::this_thread::sleep_for(300ms);
    const KeyCode ctrl = XKeysymToKeycode(m.d, XK_Control_L);
    XTestFakeKeyEvent(m.d, ctrl, True, CurrentTime);
    tocar(m.d, "a");
    XTestFakeKeyEvent(m.d, ctrl, False, CurrentTime);
    XSync(m.d, False);
    std::this_thread::sleep_for(100ms);
    tocar(m.d, "BackSpace");
    XSync(m.d, False);
    std::this_thread::sleep_for(100ms);
    teclear(m.d, "ok", 30ms);
    std::this_thread::sleep_for(300ms);
    enter_lento(m.d);
    EXPECT_EQ(lineas_de_chat(*m.ordenes, 1), std::vector<std::string>{"ok"});
  });
}

// Typed as `xdotool type` does (12 ms between keys), each line ended by a quick Enter tap
// and the next begun at once.
TEST(VentanaX11, CincoLineasConEnterRapidoLleganSeparadas) {
  con_la_ventana(en_sesion_con_canal(), [](Mando& m) {
    al_campo_de_chat(m);
    std::vector<std::string> esperadas;
    for (int i = 1; i <= 5; ++i) {
      esperadas.push_back("linea " + std::to_string(i));
      teclear(m.d, esperadas.back(), 12ms);
      tocar(m.d, "Return");
      XSync(m.d, False);
      std::this_thread::sleep_for(12ms);
    }
    EXPECT_EQ(lineas_de_chat(*m.ordenes, 5), esperadas);
  });
}

// ---------------------------------------------------------------------------
// End to end: the built agent against the tests' signalling server.
// ---------------------------------------------------------------------------

// The signalling fixture as a child process: commands on its standard input, events
// (one JSON object a line) read by a thread of our own.
class Senal {
 public:
  explicit Senal(const fs::path& carpeta) {
    int entrada[2], salida[2];
    if (pipe2(entrada, O_CLOEXEC) != 0 || pipe2(salida, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, entrada[0], 0);
    posix_spawn_file_actions_adddup2(&a, salida[1], 1);
    const std::string guion = std::string(TOLMIRA_PRUEBAS_DIR) + "/senal_servidor.py";
    const std::string dir = carpeta.string();
    const char* argv[] = {"/usr/bin/python3", guion.c_str(), "--carpeta", dir.c_str(), "--tls", "ninguno",
                          "--registrar-como", "987654321", nullptr};
    if (posix_spawn(&pid_, argv[0], &a, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&a);
    close(entrada[0]);
    close(salida[1]);
    escribir_ = entrada[1];
    lector_ = std::thread([this, fd = salida[0]] {
      std::string linea;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          linea += c;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(m_);
          lineas_.push_back(linea);
        }
        cv_.notify_all();
        linea.clear();
      }
      close(fd);
    });
  }
  ~Senal() {
    mandar(R"({"orden":"salir"})");
    if (escribir_ >= 0) close(escribir_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (lector_.joinable()) lector_.join();
  }
  void mandar(const std::string& linea) {
    const std::string l = linea + "\n";
    if (escribir_ >= 0) (void)!write(escribir_, l.data(), l.size());
  }
  // The first event line holding `trozo`, waiting up to `espera`.
  std::optional<std::string> esperar(const std::string& trozo, std::chrono::seconds espera) {
    std::unique_lock<std::mutex> g(m_);
    std::optional<std::string> r;
    cv_.wait_for(g, espera, [&] {
      for (const auto& l : lineas_)
        if (l.find(trozo) != std::string::npos) {
          r = l;
          return true;
        }
      return false;
    });
    return r;
  }

 private:
  pid_t pid_ = -1;
  int escribir_ = -1;
  std::thread lector_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lineas_;
};

// The value of "url" in the fixture's first event.
std::string url_de(const std::string& evento) {
  const std::string clave = "\"url\":\"";
  const auto i = evento.find(clave);
  if (i == std::string::npos) return "";
  const auto j = evento.find('"', i + clave.size());
  return evento.substr(i + clave.size(), j - i - clave.size());
}

// Waits for a child's exit status for up to `espera`; -1 when it is still running.
int esperar_fin(pid_t pid, std::chrono::seconds espera) {
  const auto fin = std::chrono::steady_clock::now() + espera;
  while (std::chrono::steady_clock::now() < fin) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// Starts the agent with the test's environment minus the variables it sets itself,
// plus `poner`; standard output and error go to `registro`.
pid_t lanzar(const std::string& agente, const std::vector<std::string>& poner, const std::string& registro) {
  std::vector<std::string> entorno;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool fuera = false;
    for (const char* n : {"DISPLAY=", "TOLMIRA_SERVIDOR=", "XDG_DATA_HOME=", "NO_COLOR="})
      fuera = fuera || v.rfind(n, 0) == 0;
    if (!fuera) entorno.push_back(v);
  }
  entorno.insert(entorno.end(), poner.begin(), poner.end());
  std::vector<char*> envp;
  for (auto& v : entorno) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, 1, registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&a, 1, 2);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(agente.c_str()), nullptr};
  if (posix_spawn(&pid, agente.c_str(), &a, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&a);
  return pid;
}

std::string leer(const std::string& ruta) {
  std::ifstream f(ruta);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(VentanaAgenteX11, SinPantallaLaVentanaNoAbreYElProcesoSaleConUno) {
  const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
  if (access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
  const fs::path carpeta = fs::temp_directory_path() / ("tolmira-sin-pantalla-" + std::to_string(getpid()));
  fs::create_directories(carpeta / "datos");
  comun::AlSalir borrar([&] { fs::remove_all(carpeta); });
  const std::string registro = (carpeta / "salida.txt").string();
  // Port 9 on loopback: nothing listens there, so the network side fails fast too.
  const pid_t pid = lanzar(agente,
                           {"TOLMIRA_SERVIDOR=ws://127.0.0.1:9/senal", "XDG_DATA_HOME=" + (carpeta / "datos").string(),
                            "NO_COLOR=1"},
                           registro);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(esperar_fin(pid, 20s), 1);
  const std::string salida = leer(registro);
  EXPECT_NE(salida.find("\nError: no se pudo abrir la ventana"), std::string::npos) << salida;
}

// The built agent on a private X server, against the signalling fixture: started,
// registered, and its window found on the ready screen. Killed at the end if still running.
class AgenteEnPantalla : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
    if (access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
    carpeta_ = fs::path(TOLMIRA_BINARIOS_DIR) / "artefactos" /
               ("agente-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(carpeta_);
    fs::create_directories(carpeta_ / "datos");
    x_.emplace(con_glx(false));  // the agent gets the display in its own environment
    ASSERT_TRUE(x_->arrancado()) << "Xvfb no arranco";
    senal_.emplace(carpeta_ / "senal");
    const auto escuchando = senal_->esperar("\"escuchando\"", 60s);
    ASSERT_TRUE(escuchando) << "el servidor de pruebas no arranco";
    const std::string url = url_de(*escuchando);
    ASSERT_FALSE(url.empty()) << *escuchando;

    registro_ = (carpeta_ / "agente.log").string();
    pid_ = lanzar(agente,
                  {"DISPLAY=" + x_->pantalla(), "LIBGL_ALWAYS_SOFTWARE=1", "TOLMIRA_SERVIDOR=" + url,
                   "XDG_DATA_HOME=" + (carpeta_ / "datos").string(), "NO_COLOR=1"},
                  registro_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(senal_->esperar("registrar", 30s)) << "el agente no se registro";
    x11::preparar();
    d_ = XOpenDisplay(x_->pantalla().c_str());
    ASSERT_NE(d_, nullptr);
    w_ = buscar_ventana(d_);
    ASSERT_NE(w_, 0u) << "la ventana del agente no aparecio";
    Captura c = hasta(d_, w_, listo);
    c.guardar("6-agente-listo");
    ASSERT_TRUE(listo(c)) << "no se ve la pantalla de listo";
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
    if (pid_ > 0 && esperar_fin(pid_, 0s) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The ID and key cards of the ready screen.
  static bool listo(const Captura& c) { return c.cuantos(kBlanco, 20, 120, 440, 330) > 40000; }
  // The failure screen: small again, with the warning disc.
  static bool sin_conexion(const Captura& c) { return c.alto == 560 && c.cuantos(kRojoClaro, 180, 90, 280, 220) > 2000; }
  // The session screen: the red banner on top, "Terminar la sesión" at the bottom.
  static bool en_sesion(const Captura& c) {
    return c.alto == 720 && c.cuantos(kRojo, 20, 82, 500, 160) > 20000 && c.cuantos(kRojo, 20, 560, 500, 700) > 10000;
  }
  // Waits up to `espera` for the agent's log to hold `linea`.
  bool en_el_registro(const std::string& linea, std::chrono::seconds espera = 10s) const {
    const auto fin = std::chrono::steady_clock::now() + espera;
    for (;;) {
      if (leer(registro_).find(linea) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= fin) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path carpeta_;
  std::optional<ayuda_xvfb::Xvfb> x_;
  std::optional<Senal> senal_;
  std::string registro_;
  pid_t pid_ = -1;
  Display* d_ = nullptr;
  Window w_ = 0;
};

TEST_F(AgenteEnPantalla, LaConformidadLlegaAlServidorYCerrarLaVentanaTerminaElProceso) {
  senal_->mandar(R"({"orden":"mandar","json":{"tipo":"solicitud-sesion","sesion":"ses-1","ice":[]}})");
  Captura c = hasta(d_, w_, [](const Captura& c) { return c.caja(kVerde, 230, 380, 460, 530)[0] >= 0; });
  c.guardar("7-agente-solicitud");
  const auto boton = c.caja(kVerde, 230, 380, 460, 530);
  ASSERT_GE(boton[0], 0) << "no se ve \"Sí, dejar entrar\"";
  clic_en(x_->pantalla(), c.x + (boton[0] + boton[2]) / 2, c.y + (boton[1] + boton[3]) / 2);
  const auto respuesta = senal_->esperar(R"({\"tipo\":\"respuesta-sesion\",\"sesion\":\"ses-1\",\"acepta\":true})", 10s);
  EXPECT_TRUE(respuesta) << "la conformidad no llego al servidor";

  c = hasta(d_, w_, en_sesion);
  c.guardar("8-agente-en-sesion");
  ASSERT_TRUE(en_sesion(c));

  // A registration from the server in the middle of the session takes the new ID, and the
  // user still sees that someone is watching, with the button that ends it.
  senal_->mandar(R"({"orden":"mandar","json":{"tipo":"registrado","id":"555666777","ice":[]}})");
  ASSERT_TRUE(en_el_registro("INFO tolmira_agente::red: Registrado como 555666777"));
  std::this_thread::sleep_for(500ms);  // a few frames drawn since
  c = capturar(d_, w_);
  c.guardar("9-agente-registrado-en-sesion");
  EXPECT_TRUE(en_sesion(c)) << "the session screen went away";

  // Closing the window ends the process at once, with the network thread still running.
  cerrar(d_, w_);
  EXPECT_EQ(esperar_fin(pid_, 10s), 0);
  pid_ = -1;
  EXPECT_NE(leer(registro_).find("INFO tolmira_agente: Arrancando en "), std::string::npos) << leer(registro_);
}

// The server closing the connection leaves no ready screen with a key no one can use.
TEST_F(AgenteEnPantalla, ElCierreDelServidorLlevaALaPantallaDeFallo) {
  senal_->mandar(R"({"orden":"cerrar","codigo":1000,"razon":"mantenimiento"})");
  EXPECT_TRUE(en_el_registro("ERROR tolmira_agente::red: Se corto: El servidor cerró la conexión (código 1000: mantenimiento)"));
  const Captura c = hasta(d_, w_, sin_conexion);
  c.guardar("10-agente-cierre-del-servidor");
  EXPECT_TRUE(sin_conexion(c));
  EXPECT_FALSE(listo(c));
}

}  // namespace
