// How a session ends when nothing else cooperates: the user's end while the signalling server
// has stopped reading (the video to the viewer stops at once), and the built agent ended by
// SIGTERM, SIGHUP or SIGINT, alone or followed by a second signal at once, while the viewer
// holds keys and the mouse button and a file is arriving (the process leaves promptly, the
// X screen is left as it was before the session, and no partial file stays).
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_agente.hpp"
#include "ayuda_todo.hpp"

namespace {

using ayuda_todo::json;
namespace fs = std::filesystem;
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

// A start that no one connects to is quiet: the built agent registered, its warm-up done and
// idle a moment longer logs no warning and no error.
TEST(TodoArranque, SinAvisosSiNadieSeConecta) {
  const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
  if (::access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
  const fs::path registro = g_entorno->carpeta() / "arranque.log";
  ayuda_agente::AgenteEntero a(*g_entorno, {.registro = registro.string()});
  ASSERT_GT(a.pid(), 0);
  ASSERT_TRUE(a.servidor().listo()) << a.servidor().error();
  ASSERT_TRUE(a.registrar(60s));
  const auto leer = [&] {
    std::ifstream f(registro);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(a.hasta([&] { return leer().find("Conexion directa preparada en ") != std::string::npos; }, 60s))
      << leer();
  a.hasta([] { return false; }, 2s);
  std::istringstream lineas(leer());
  std::string avisos;
  for (std::string l; std::getline(lineas, l);)
    if (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos) avisos += l + "\n";
  EXPECT_EQ(avisos, "");
}

// One end by signals: the first, and a second one `ms` later (none when 0).
struct Senales {
  int primera;
  int segunda;
  int ms;
};

class FinPorSenal : public testing::TestWithParam<Senales> {};

TEST_P(FinPorSenal, NadaQuedaAbajoNiSinRepetir) {
  const Senales p = GetParam();
  const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
  if (::access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
  ayuda_agente::AgenteEntero a(*g_entorno, {.registro = (g_entorno->carpeta() / "agente.log").string()});
  ASSERT_TRUE(a.x());
  ASSERT_GT(a.pid(), 0);
  ASSERT_TRUE(a.servidor().listo()) << a.servidor().error();
  ASSERT_TRUE(a.registrar(60s));
  const Teclado antes = teclado_de(a.x());
  const auto ap = a.abrir_sesion("S1");
  ASSERT_EQ(ap.error, "");

  std::optional<fs::path> parcial;
  if (p.segunda) {
    // With two signals, a file on its way in too: the user saves it (the offer card's
    // "Guardar", the widest green button of the session screen; "Enviar" is 78 pixels wide).
    const fs::path grande = ayuda_todo::archivo_al_azar(g_entorno->carpeta() / "enviar" / "fin.bin", 64 * 1024 * 1024);
    a.visor().mandar({{"t", "archivo"}, {"ruta", grande.string()}, {"id", "f1"}});
    const fs::path descargas = g_entorno->carpeta() / "descargas" / "Tolmira";
    auto llegando = [&] {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(descargas, ec))
        if (f.path().filename().string().starts_with(".fin") && f.path().extension() == ".parcial" &&
            fs::file_size(f.path(), ec) > 1024 * 1024)
          parcial = f.path();
      return parcial.has_value();
    };
    // Clicked again while nothing arrives: the window may still have been laying the card out.
    for (int i = 0; i < 10 && !llegando(); ++i) {
      std::optional<ayuda_agente::AgenteEntero::Verde> guardar;
      a.hasta([&] {
        for (const auto& v : a.verdes())
          if (v.ancho >= 100 && (!guardar || v.ancho > guardar->ancho)) guardar = v;
        return guardar.has_value();
      }, 5s);
      if (guardar) a.clic(guardar->x, guardar->y);
      a.hasta(llegando, 3s);
    }
    ASSERT_TRUE(parcial) << "the file never started arriving";
  }

  auto control = [&](json ev) { a.visor().mandar({{"t", "control"}, {"evento", std::move(ev)}}); };
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}});
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "abajo"}});
  for (const char* k : {"ControlLeft", "ShiftLeft", "KeyA"}) control({{"t", "tecla"}, {"codigo", k}, {"accion", "abajo"}});
  // ControlLeft 37, ShiftLeft 50, KeyA 38 under the evdev keymap; the left button.
  const std::vector<int> sostenidas = {37, 38, 50, 1001};
  ASSERT_TRUE(a.hasta([&] { return teclado_de(a.x()).abajo == sostenidas; }, 10s));
  ASSERT_NE(teclado_de(a.x()).repite, antes.repite) << "the session switches the held keys' repeat off";
  if (parcial) {
    ASSERT_TRUE(fs::exists(*parcial)) << "the file arrived whole before the end";
  }

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(a.pid(), p.primera), 0);
  if (p.segunda) {
    if (p.ms) std::this_thread::sleep_for(std::chrono::milliseconds(p.ms));
    (void)::kill(a.pid(), p.segunda);
  }
  const int st = a.fin(5s);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(st, -1) << "the agent did not end";
  EXPECT_LT(s, p.segunda ? 0.5 : 2.0);
  EXPECT_TRUE(WIFSIGNALED(st) && (WTERMSIG(st) == p.primera || WTERMSIG(st) == p.segunda)) << "status " << st;
  const Teclado despues = teclado_de(a.x());
  EXPECT_TRUE(despues.abajo.empty()) << despues.abajo.size() << " keys or buttons still down";
  EXPECT_EQ(despues.repite_global, antes.repite_global);
  EXPECT_EQ(despues.repite, antes.repite) << "a key's repeat was left switched off";
  if (parcial) {
    EXPECT_FALSE(fs::exists(*parcial)) << "the partial file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(TodoSenales, FinPorSenal,
                         testing::Values(Senales{SIGTERM, 0, 0}, Senales{SIGHUP, 0, 0}, Senales{SIGINT, 0, 0},
                                         Senales{SIGTERM, SIGHUP, 0}, Senales{SIGTERM, SIGTERM, 5}),
                         [](const testing::TestParamInfo<Senales>& i) {
                           std::string n = sigabbrev_np(i.param.primera);
                           if (i.param.segunda)
                             n += std::string("_") + sigabbrev_np(i.param.segunda) + "_" + std::to_string(i.param.ms) + "ms";
                           return n;
                         });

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
