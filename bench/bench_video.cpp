// The whole video path, capture + conversion + encoding of the screen at the 15 fps cap, at
// 1920x1080 and 3840x2160, on the two scenes of escenas.hpp (light: a clock and a terminal
// typing one line a second; heavy: a full-screen terminal scrolling text), each on a private Xvfb.
// For each size and scene: the agent's pipeline (PantallaX11 + the video thread) for N seconds,
// with CPU per frame handed to the encoder and pictures per second; OpenH264's own EncodeFrame
// on the same I420 pictures (the irreducible cost), with skipped and coded pictures apart; and
// GStreamer's ximagesrc ! videoconvert ! openh264enc over the same scene and seconds, once with
// frame skipping on as the agent has it and once with it off.
//   bench_video [segundos [ligera|pesada [1080|2160]]]      (default 10 s, everything)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ayuda_xvfb.hpp"
#include "captura.hpp"
#include "codec.hpp"
#include "escenas.hpp"
#include "proc.hpp"
#include "medios.hpp"
#include "registro.hpp"

namespace {

double cpu_proceso() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
long fallos_de_pagina() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt + r.ru_majflt;
}
double cpu_hilo() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
double ahora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// ---- Measurements ----

// One frame as the encoder sees it.
struct Foto {
  std::vector<std::uint8_t> y, u, v;
};

// At most this much memory holds the pictures kept for the encoder-only run.
constexpr std::size_t kMemoriaFotos = std::size_t{2500} << 20;

// Hands the capture's frames on unchanged, and keeps each one converted to I420 (into
// buffers allocated and touched beforehand) for the encoder-only run; the conversion's own
// CPU time is measured and taken out of the pipeline's.
class Copia : public captura::Pantalla {
 public:
  Copia(std::unique_ptr<captura::Pantalla> p, std::size_t cuantos) : p_(std::move(p)) {
    const std::size_t w = p_->ancho(), h = p_->alto(), nc = (w / 2) * (h / 2);
    cuantos = std::min(cuantos, kMemoriaFotos / (w * h + 2 * nc));
    fotos.resize(cuantos);
    for (auto& f : fotos) f.y.assign(w * h, 1), f.u.assign(nc, 1), f.v.assign(nc, 1);
  }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    auto c = p_->siguiente(espera);
    if (c && guardadas < fotos.size() && c->pixeles.size() == 4 * fotos[guardadas].y.size()) {
      const double t0 = cpu_hilo();
      auto& f = fotos[guardadas++];
      codec::detalle::bgra_a_i420(c->pixeles.data(), c->ancho, c->alto, f.y.data(), f.u.data(), f.v.data());
      cpu_copia.store(cpu_copia.load() + cpu_hilo() - t0);
    }
    if (c) tomados.store(tomados.load() + 1);
    return c;
  }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }
  void despertar() override { p_->despertar(); }

  std::vector<Foto> fotos;
  std::size_t guardadas = 0;
  std::atomic<double> cpu_copia{0};  // written by the video thread only
  std::atomic<long> tomados{0};

 private:
  std::unique_ptr<captura::Pantalla> p_;
};

struct Medida {
  double segundos = 0, cpu = 0;
  long tomados = 0, imagenes = 0;
  long fallos = 0;           // page faults in the span
  double primera_ms = 0;     // from the video thread's start to its first picture (an IDR)
  double cpu_saltadas = 0;   // encoder alone: CPU of the calls that gave nothing
};

// The video thread's view of the source the benchmark keeps (so that the copies outlive the thread).
class Prestada : public captura::Pantalla {
 public:
  explicit Prestada(captura::Pantalla* p) : p_(p) {}
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds e) override { return p_->siguiente(e); }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }
  void despertar() override { p_->despertar(); }

 private:
  captura::Pantalla* p_;
};

// The measured span starts once the pipeline is warm (its first picture out, plus this
// long): the encoder's first IDR picture and first-touch page faults are a start-up cost.
constexpr double kCalentar = 2.0;

// The pipeline for kCalentar + `segundos`; CPU and pictures over the last `segundos`.
// `desde` is the index of the first captured frame inside the span.
Medida tuberia(double segundos, std::vector<Foto>& tomadas, long& desde) {
  auto p = captura::PantallaX11::nueva();
  if (!p) {
    std::fprintf(stderr, "capture: %s\n", p.error().mensaje().c_str());
    std::exit(1);
  }
  Copia copia(std::move(*p), static_cast<std::size_t>((segundos + kCalentar + 2) * 15) + 5);
  auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  medios::Video v{seguir, std::make_unique<Prestada>(&copia), std::make_shared<medios::Medidas>(),
                  std::make_shared<medios::PedidoDeClave>(), std::move(tx)};
  std::atomic<long> imagenes{0};
  std::atomic<double> primera{0};
  const double arranque = ahora();
  std::thread hilo(medios::hilo_de_video, std::move(v));
  std::thread receptor([&imagenes, &primera, rx = std::move(rx)]() mutable {
    while (rx.recibir())
      if (imagenes++ == 0) primera.store(ahora());
  });
  const double limite = ahora() + 30;
  while (imagenes.load() == 0 && ahora() < limite) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar));
  Medida m;
  m.primera_ms = 1000 * (primera.load() - arranque);
  const double c0 = cpu_proceso(), t0 = ahora(), k0 = copia.cpu_copia.load();
  const long f0 = fallos_de_pagina();
  const long i0 = imagenes.load();
  desde = copia.tomados.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = cpu_proceso() - c0 - (copia.cpu_copia.load() - k0);
  m.segundos = ahora() - t0;
  m.imagenes = imagenes.load() - i0;
  m.tomados = copia.tomados.load() - desde;
  m.fallos = fallos_de_pagina() - f0;
  seguir->store(false);
  hilo.join();
  receptor.join();
  copia.fotos.resize(copia.guardadas);
  tomadas = std::move(copia.fotos);
  return m;  // the capture stops here, outside the measured span
}

// OpenH264 alone on the same pictures, in the same order, with the same settings; CPU
// counted from picture `desde` on, as for the pipeline.
Medida solo_codificador(const std::vector<Foto>& fotos, long desde, std::uint32_t w, std::uint32_t h) {
  Medida m;
  if (fotos.empty()) return m;
  auto c = codec::Codificador::nuevo(w, h);
  if (!c) std::exit(1);
  for (std::size_t i = 0; i < fotos.size(); ++i) {
    c->imagen().y = fotos[i].y;  // not timed
    c->imagen().u = fotos[i].u;
    c->imagen().v = fotos[i].v;
    const double t0 = cpu_proceso();
    auto r = c->codificar_imagen();
    const double t = cpu_proceso() - t0;
    if (static_cast<long>(i) < desde) continue;
    m.cpu += t;
    ++m.tomados;
    if (r && !r->empty())
      ++m.imagenes;
    else
      m.cpu_saltadas += t;
  }
  return m;
}

// The same span for GStreamer: warm-up, then CPU over `segundos` read from /proc.
Medida gstreamer(double segundos, const std::string& pantalla, bool saltar) {
  const long cuadros = static_cast<long>((segundos + kCalentar + 5) * 15);
  const std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + pantalla,
                                         "num-buffers=" + std::to_string(cuadros), "!",
                                         "video/x-raw,framerate=15/1", "!", "videoconvert", "!",
                                         "openh264enc", "usage-type=screen", "bitrate=2000000", "rate-control=quality",
                                         "multi-thread=0", "enable-denoise=false",
                                         std::string("enable-frame-skip=") + (saltar ? "true" : "false"), "!",
                                         "fakesink"};
  Medida m;
  const double t_inicio = ahora();
  const pid_t p = escenas::lanzar(args);
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar + 1));
  const double c0 = proc::cpu_de(p), t0 = ahora();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = proc::cpu_de(p) - c0;
  m.segundos = ahora() - t0;
  int st = 0;
  waitpid(p, &st, 0);
  const double total = ahora() - t_inicio;
  // ximagesrc paces to 15 fps: the rate over the whole run is the rate in the span.
  const bool bien = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  m.imagenes = m.tomados = bien ? static_cast<long>(cuadros * m.segundos / total) : 0;
  return m;
}

struct Tamano {
  std::uint32_t ancho, alto;
  const char* nombre;
};

// Per frame handed to the encoder (a skipped picture costs too).
double ms(const Medida& m) { return m.tomados ? 1000.0 * m.cpu / m.tomados : 0.0; }

void fila(const Tamano& t, const std::string& cual, double segundos) {
  ayuda_xvfb::Opciones o;
  o.geometria = std::to_string(t.ancho) + "x" + std::to_string(t.alto) + "x24";
  ayuda_xvfb::Xvfb x(o);
  if (!x.arrancado()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  escenas::Escena dibujo(cual);
  std::vector<Foto> fotos;
  long desde = 0;
  const Medida a = tuberia(segundos, fotos, desde);
  const Medida e = solo_codificador(fotos, desde, t.ancho, t.alto);
  fotos.clear();
  fotos.shrink_to_fit();
  const Medida gs = gstreamer(segundos, x.pantalla(), true);
  const Medida gn = gstreamer(segundos, x.pantalla(), false);
  const long saltadas = e.tomados - e.imagenes;
  char ca[64], ce[64], cg[48], cn[48];
  std::snprintf(ca, sizeof ca, "%5.1f %5.1f %6.2f %5.1f%%", a.tomados / a.segundos, a.imagenes / a.segundos, ms(a),
                100.0 * a.cpu / a.segundos);
  std::snprintf(ce, sizeof ce, "%4ld %6.2f %6.2f %6.2f", e.tomados, ms(e),
                saltadas ? 1000.0 * e.cpu_saltadas / saltadas : 0.0,
                e.imagenes ? 1000.0 * (e.cpu - e.cpu_saltadas) / e.imagenes : 0.0);
  std::snprintf(cg, sizeof cg, "%4.1f %6.2f %5.1f%%", gs.imagenes / gs.segundos, ms(gs), 100.0 * gs.cpu / gs.segundos);
  std::snprintf(cn, sizeof cn, "%4.1f %6.2f %5.1f%%", gn.imagenes / gn.segundos, ms(gn), 100.0 * gn.cpu / gn.segundos);
  std::printf("%-5s %-5s | %-27s | %-26s | %5.2f | %-18s | %-18s\n", t.nombre, cual == "ligera" ? "light" : "heavy", ca,
              ce, ms(e) > 0 ? ms(a) / ms(e) : 0.0, cg, cn);
  std::printf("            (agent: first picture %.0f ms after the video thread started; %.0f page faults per frame)\n",
              a.primera_ms, a.tomados ? double(a.fallos) / a.tomados : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  const double segundos = argc > 1 ? std::atof(argv[1]) : 10.0;
  registro::de("tolmira_agente::medios")->set_level(spdlog::level::warn);
  registro::de("tolmira_agente::captura")->set_level(spdlog::level::warn);
  std::printf(
      "At the 15 fps cap; %.0f s measured after %.0f s of warm-up; CPU of all threads.\n"
      "taken: frames handed to the encoder per second; sent: non-empty pictures per second;\n"
      "ms: CPU per frame handed to the encoder (skip / coded: per call that gave nothing / a picture);\n"
      "ratio: agent ms / EncodeFrame-alone ms; gst: fps ms core, frame skipping on (as the agent) and off\n",
      segundos, kCalentar);
  std::printf("%-11s | %-27s | %-26s | %-5s | %-18s | %-18s\n", "size scene", "agent: taken sent ms core",
              "EncodeFrame: n ms skip coded", "ratio", "gst skip", "gst no-skip");
  const Tamano tamanos[] = {{1920, 1080, "1080p"}, {3840, 2160, "2160p"}};
  for (const Tamano& t : tamanos) {
    if (argc > 3 && std::string(argv[3]) + "p" != t.nombre) continue;
    for (const std::string cual : {"ligera", "pesada"}) {
      if (argc > 2 && cual != argv[2]) continue;
      fila(t, cual, segundos);
    }
  }
  return 0;
}
