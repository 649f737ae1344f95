// The window's cost.
//   atlas    the font atlas: build time (reading the fonts and rasterising every family and
//            size), texture size and bytes;
//   cuadros  CPU per frame (state copy + layout + ImGui's draw lists, no GL), headless, in a
//            session with 1,000 chat lines of 2,000 characters, next to the same session with
//            the 10 lines that fit on screen (the reference: what is on screen is the same);
//   ventana  the real window under a private Xvfb with Mesa's software OpenGL, N seconds each,
//            three rounds: % of a core of the whole process (with software OpenGL the drawing
//            runs in Mesa's threads), of the window's thread alone and of the X server, idle on
//            the ready screen shown and minimised, and in a session with 10 and with 1,000
//            long chat lines; median and range.
//   bench_ventana [segundos]          (default 10)
//   bench_ventana atlas               (the atlas alone)
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ayuda_ventana_x11.hpp"
#include "../tests/ayuda_xvfb.hpp"
#include "proc.hpp"
#include "registro.hpp"
#include "ventana.hpp"
#include "x11.hpp"

namespace {

using namespace std::chrono_literals;

double segundos_de(clockid_t reloj) {
  timespec t{};
  clock_gettime(reloj, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double cpu_proceso() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double ahora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A chat line of `largo` characters: Spanish words, some accented.
std::string linea(unsigned& semilla, std::size_t largo) {
  static const char* kPalabras[] = {"hola",  "¿me",      "ves",   "la",       "pantalla?", "ahora", "abro",
                                    "el",    "programa", "de",    "facturas", "y",         "después",
                                    "pulsa", "aquí",     "—",     "vale,",    "gracias",   "año", "información"};
  std::string s;
  std::size_t n = 0;
  while (n < largo) {
    semilla = semilla * 1103515245u + 12345u;
    const std::string p = std::string(kPalabras[(semilla >> 16) % (sizeof kPalabras / sizeof *kPalabras)]) + " ";
    for (unsigned char c : p) {
      if (n >= largo) break;
      s.push_back(static_cast<char>(c));
      if ((c & 0xC0) != 0x80) ++n;
    }
  }
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();  // no cut character
  return s;
}

std::vector<estado::LineaChat> conversacion(std::size_t lineas, std::size_t largo) {
  std::vector<estado::LineaChat> r;
  unsigned semilla = 7;
  for (std::size_t i = 0; i < lineas; ++i) r.push_back({linea(semilla, largo), i % 2 == 0});
  return r;
}

estado::Vista en_sesion(std::size_t lineas) {
  estado::Vista v;
  v.equipo = "mesa";
  v.sistema = "Debian GNU/Linux 12 (bookworm) 64-bit";
  v.estado = estado::EnSesion{"s1"};
  v.canal_abierto = true;
  v.chat = conversacion(lineas, 2000);
  return v;
}

class Quieta : public ventana::Plataforma {
 public:
  void fijar_tamano(int, int) override {}
  void restaurar() override {}
  void enfocar() override {}
  void pedir_atencion() override {}
  void pedir_archivo(estado::EmisorOrdenes, std::string) override {}
};

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- atlas ----
void atlas() {
  std::vector<double> tiempos;
  int w = 0, h = 0, fuentes = 0, glifos = 0;
  for (int i = 0; i < 9; ++i) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    const double t0 = segundos_de(CLOCK_THREAD_CPUTIME_ID);
    const ventana::Letras l = ventana::preparar_letras(io);
    unsigned char* px = nullptr;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    tiempos.push_back(segundos_de(CLOCK_THREAD_CPUTIME_ID) - t0);
    fuentes = io.Fonts->Fonts.Size;
    glifos = 0;
    for (ImFont* f : io.Fonts->Fonts) glifos += f->Glyphs.Size;
    ImGui::DestroyContext();
  }
  std::printf("atlas: %d fonts, %d glyphs, texture %dx%d, %.1f MiB RGBA32 (+%.1f MiB alpha), build %.0f ms of CPU "
              "(fastest of 9; median %.0f ms)\n",
              fuentes, glifos, w, h, w * h * 4.0 / (1 << 20), w * h / double(1 << 20),
              *std::min_element(tiempos.begin(), tiempos.end()) * 1e3, mediana(tiempos) * 1e3);
}

// ---- headless frames ----
double cpu_por_cuadro(std::size_t lineas, int cuadros) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(520, 720);
  io.DeltaTime = 0.05f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL 3 back end does
  const ventana::Letras letras = ventana::preparar_letras(io);
  ventana::preparar_estilo(ImGui::GetStyle());
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  auto vista = estado::nueva_vista(en_sesion(lineas));
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  Quieta plataforma;
  double media = 0;
  {
    ventana::Ventana v(vista, emisor, letras, plataforma);
    auto cuadro = [&] {
      ImGui::NewFrame();
      ventana::Entrada e;
      (void)v.update(e);
      ImGui::Render();
    };
    for (int i = 0; i < 10; ++i) cuadro();  // panel heights settle, the view sticks to the bottom
    const double t0 = segundos_de(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < cuadros; ++i) cuadro();
    media = (segundos_de(CLOCK_THREAD_CPUTIME_ID) - t0) / cuadros;
  }
  ImGui::DestroyContext();
  return media;
}

void cuadros() {
  const double ref = cpu_por_cuadro(10, 400);
  const double largo = cpu_por_cuadro(1000, 40);
  std::printf("frame, session at 520x720: 10 lines %.3f ms CPU, 1000 lines of 2000 characters %.3f ms (%.1fx)\n",
              ref * 1e3, largo * 1e3, largo / ref);
}

// ---- the real window ----
using ayuda_ventana_x11::buscar_ventana;
using ayuda_ventana_x11::cerrar;
using ayuda_ventana_x11::minimizar;

void ventana_real(double segundos) {
  ayuda_xvfb::Xvfb x({.extra = {"+extension", "GLX"}});
  if (!x.arrancado()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  x11::preparar();
  estado::Vista inicial;
  inicial.equipo = "mesa";
  inicial.sistema = "Debian GNU/Linux 12 (bookworm) 64-bit";
  inicial.estado = estado::Listo{};
  inicial.id = "123456789";
  inicial.clave = "ACDE2345";
  auto vista = estado::nueva_vista(inicial);
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  clockid_t reloj_ventana{};
  pthread_getcpuclockid(pthread_self(), &reloj_ventana);

  // Per state, per round: % of a core of the process (all its threads: with software OpenGL
  // the drawing runs in Mesa's), of the window's thread alone, and of the X server.
  struct Cifras {
    std::vector<double> proceso, hilo, servidor;
  };
  const char* const kEstados[] = {"ready screen, shown", "ready screen, minimised", "session, 10 chat lines",
                                  "session, 1000 lines of 2000 characters", "session, 1000 lines, minimised"};
  constexpr int kRondas = 3;
  std::vector<Cifras> cifras(std::size(kEstados));
  std::thread conductor([&, reloj_ventana] {
    Display* d = XOpenDisplay(x.pantalla().c_str());
    const Window w = d ? buscar_ventana(d) : 0;
    if (!w) {
      std::fprintf(stderr, "the window did not appear\n");
      std::_Exit(1);
    }
    auto medir = [&](std::size_t estado) {
      std::this_thread::sleep_for(2s);  // the screen settles
      const double t0 = ahora(), h0 = segundos_de(reloj_ventana), p0 = cpu_proceso(), x0 = proc::cpu_de(x.pid()),
                   c0 = segundos_de(CLOCK_THREAD_CPUTIME_ID);
      std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
      const double dt = ahora() - t0;
      const double hilo = segundos_de(reloj_ventana) - h0;
      const double proceso = cpu_proceso() - p0 - (segundos_de(CLOCK_THREAD_CPUTIME_ID) - c0);
      const double servidor = proc::cpu_de(x.pid()) - x0;
      cifras[estado].proceso.push_back(100 * proceso / dt);
      cifras[estado].hilo.push_back(100 * hilo / dt);
      cifras[estado].servidor.push_back(100 * servidor / dt);
      std::fprintf(stderr, "window %-40s process %5.1f %%  window thread %5.1f %%  X server %5.1f %%\n",
                   kEstados[estado], 100 * proceso / dt, 100 * hilo / dt, 100 * servidor / dt);
    };
    // The states in the same order each round, so that each is measured in every round.
    for (int r = 0; r < kRondas; ++r) {
      (void)vista->con([&](estado::Vista& v) {
        v.estado = inicial.estado;
        v.chat.clear();
      });
      medir(0);
      minimizar(d, w, true);
      medir(1);
      minimizar(d, w, false);
      (void)vista->con([](estado::Vista& v) {
        const auto s = en_sesion(10);
        v.estado = s.estado;
        v.canal_abierto = true;
        v.chat = s.chat;
      });
      medir(2);
      (void)vista->con([](estado::Vista& v) { v.chat = conversacion(1000, 2000); });
      medir(3);
      minimizar(d, w, true);
      medir(4);
      minimizar(d, w, false);
    }
    cerrar(d, w);
    XCloseDisplay(d);
  });
  const comun::Hecho r = ventana::Ventana::correr(vista, emisor);
  conductor.join();
  if (!r.ok()) std::fprintf(stderr, "the window failed: %s\n", r.error().descripcion().c_str());
  auto resumen = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char b[48];
    std::snprintf(b, sizeof b, "%5.1f [%.1f-%.1f]", mediana(v), v.empty() ? 0.0 : v.front(), v.empty() ? 0.0 : v.back());
    return std::string(b);
  };
  std::printf("window, %% of one core, median [range] of %d rounds of %.0f s: process (all threads, Mesa's drawing "
              "included) / its window thread alone / the X server\n",
              kRondas, segundos);
  for (std::size_t e = 0; e < cifras.size(); ++e)
    std::printf("  %-40s %s / %s / %s\n", kEstados[e], resumen(cifras[e].proceso).c_str(),
                resumen(cifras[e].hilo).c_str(), resumen(cifras[e].servidor).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // "atlas" alone measures only the font atlas.
  const bool solo_atlas = argc > 1 && std::string(argv[1]) == "atlas";
  const double segundos = argc > 1 && !solo_atlas ? std::atof(argv[1]) : 10.0;
  (void)registro::instalar();
  atlas();
  if (solo_atlas) return 0;
  cuadros();
  ventana_real(segundos > 0 ? segundos : 10.0);
  return 0;
}
