// The whole video path, capture + conversion + encoding of a 1920x1080 screen at the 15 fps cap,
// on the two scenes of escenas.hpp (light: a clock and a terminal typing one line a second;
// heavy: a full-screen terminal scrolling text), each on a private Xvfb.
// For each scene: the agent's pipeline (PantallaX11 + the video thread) for N seconds, with
// CPU per encoded picture and pictures per second; OpenH264's own EncodeFrame on the same
// I420 pictures (the irreducible cost); and GStreamer's ximagesrc ! videoconvert ! openh264enc
// over the same scene and seconds, encoding every frame.
//   bench_video [segundos [ligera|pesada]]          (default 10 s, both scenes)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include "medios.hpp"
#include "registro.hpp"

namespace {

constexpr int kAncho = 1920, kAlto = 1080;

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

// Hands the capture's frames on unchanged, and keeps a copy of each (into buffers allocated
// and touched beforehand) for the encoder-only run; the copying's own CPU time is measured and
// taken out of the pipeline's.
class Copia : public captura::Pantalla {
 public:
  Copia(std::unique_ptr<captura::Pantalla> p, std::size_t cuantos) : p_(std::move(p)) {
    copias.resize(cuantos);
    for (auto& c : copias) c.pixeles.assign(4ull * kAncho * kAlto, 1);
  }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    auto c = p_->siguiente(espera);
    if (c && guardadas < copias.size() && c->pixeles.size() == copias[guardadas].pixeles.size()) {
      const double t0 = cpu_hilo();
      auto& d = copias[guardadas++];
      std::memcpy(d.pixeles.data(), c->pixeles.data(), c->pixeles.size());
      d.ancho = c->ancho;
      d.alto = c->alto;
      cpu_copia.store(cpu_copia.load() + cpu_hilo() - t0);
    }
    if (c) tomados.store(tomados.load() + 1);
    return c;
  }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }

  std::vector<captura::Cuadro> copias;
  std::size_t guardadas = 0;
  std::atomic<double> cpu_copia{0};  // written by the video thread only
  std::atomic<long> tomados{0};

 private:
  std::unique_ptr<captura::Pantalla> p_;
};

struct Medida {
  double segundos = 0, cpu = 0;
  long tomados = 0, imagenes = 0;
  long fallos = 0;  // page faults in the span
};

// The video thread's view of the source the benchmark keeps (so that the copies outlive the thread).
class Prestada : public captura::Pantalla {
 public:
  explicit Prestada(captura::Pantalla* p) : p_(p) {}
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds e) override { return p_->siguiente(e); }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }

 private:
  captura::Pantalla* p_;
};

// The measured span starts once the pipeline is warm (its first picture out, plus this
// long): the encoder's first IDR picture and first-touch page faults are a start-up cost.
constexpr double kCalentar = 2.0;

// The pipeline for kCalentar + `segundos`; CPU and pictures over the last `segundos`.
// `desde` is the index of the first captured frame inside the span.
Medida tuberia(double segundos, std::vector<captura::Cuadro>& tomadas, long& desde) {
  auto p = captura::PantallaX11::nueva();
  if (!p) {
    std::fprintf(stderr, "capture: %s\n", p.error().mensaje().c_str());
    std::exit(1);
  }
  Copia copia(std::move(*p), static_cast<std::size_t>((segundos + kCalentar + 2) * 15) + 5);
  auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  medios::Video v{seguir, std::make_unique<Prestada>(&copia), std::make_shared<medios::Medidas>(),
                  std::make_shared<std::atomic<bool>>(false), std::move(tx)};
  std::atomic<long> imagenes{0};
  std::thread hilo(medios::hilo_de_video, std::move(v));
  std::thread receptor([&imagenes, rx = std::move(rx)]() mutable {
    while (rx.recibir()) ++imagenes;
  });
  const double limite = ahora() + 30;
  while (imagenes.load() == 0 && ahora() < limite) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar));
  Medida m;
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
  copia.copias.resize(copia.guardadas);
  tomadas = std::move(copia.copias);
  return m;  // the capture stops here, outside the measured span
}

// OpenH264 alone on the same pictures, in the same order, with the same settings; CPU
// counted from picture `desde` on, as for the pipeline.
Medida solo_codificador(const std::vector<captura::Cuadro>& cuadros, long desde) {
  Medida m;
  if (cuadros.empty()) return m;
  auto c = codec::Codificador::nuevo(cuadros[0].ancho, cuadros[0].alto);
  if (!c) std::exit(1);
  for (std::size_t i = 0; i < cuadros.size(); ++i) {
    if (!c->imagen().convertir(cuadros[i].pixeles).ok()) std::exit(1);  // not timed
    const double t0 = cpu_proceso();
    auto r = c->codificar_imagen();
    const double t = cpu_proceso() - t0;
    if (static_cast<long>(i) < desde) continue;
    m.cpu += t;
    ++m.tomados;
    if (r && !r->empty()) ++m.imagenes;
  }
  return m;
}

double cpu_de(pid_t p) {
  FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048] = {0};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* q = std::strrchr(buf, ')');
  if (!q) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::sscanf(q + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  return double(ut + st) / sysconf(_SC_CLK_TCK);
}

// The same span for GStreamer: warm-up, then CPU over `segundos` read from /proc.
Medida gstreamer(double segundos, const std::string& pantalla) {
  const long cuadros = static_cast<long>((segundos + kCalentar + 5) * 15);
  const std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + pantalla,
                                         "num-buffers=" + std::to_string(cuadros), "!",
                                         "video/x-raw,framerate=15/1", "!", "videoconvert", "!",
                                         "openh264enc", "usage-type=screen", "bitrate=2000000",
                                         "enable-frame-skip=false", "!", "fakesink"};
  Medida m;
  const double t_inicio = ahora();
  const pid_t p = escenas::lanzar(args);
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar + 1));
  const double c0 = cpu_de(p), t0 = ahora();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = cpu_de(p) - c0;
  m.segundos = ahora() - t0;
  int st = 0;
  waitpid(p, &st, 0);
  const double total = ahora() - t_inicio;
  // ximagesrc paces to 15 fps: the rate over the whole run is the rate in the span.
  const bool bien = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  m.imagenes = m.tomados = bien ? static_cast<long>(cuadros * m.segundos / total) : 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  const double segundos = argc > 1 ? std::atof(argv[1]) : 10.0;
  registro::de("tolmira_agente::medios")->set_level(spdlog::level::warn);
  registro::de("tolmira_agente::captura")->set_level(spdlog::level::warn);
  std::printf("1920x1080 at the 15 fps cap; %.0f s measured after %.0f s of warm-up; CPU of all threads.\n"
              "taken: frames handed to the encoder per second; sent: non-empty pictures per second;\n"
              "ms: CPU per frame handed to the encoder; ratio: agent ms / EncodeFrame-alone ms\n",
              segundos, kCalentar);
  std::printf("%-6s | %-38s | %-19s | %-5s | %-28s\n", "scene", "agent pipeline: taken sent ms core",
              "EncodeFrame alone", "ratio", "gst pipeline: fps ms core");
  for (const std::string cual : {"ligera", "pesada"}) {
    if (argc > 2 && cual != argv[2]) continue;
    ayuda_xvfb::Opciones pantalla;
    pantalla.geometria = "1920x1080x24";
    ayuda_xvfb::Xvfb x(pantalla);
    if (!x.arrancado()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    escenas::Escena dibujo(cual);
    std::vector<captura::Cuadro> tomadas;
    long desde = 0;
    const Medida t = tuberia(segundos, tomadas, desde);
    const Medida e = solo_codificador(tomadas, desde);
    tomadas.clear();
    const Medida g = gstreamer(segundos, x.pantalla());
    // Per frame handed to the encoder (a skipped picture costs too).
    auto ms = [](const Medida& m) { return m.tomados ? 1000.0 * m.cpu / m.tomados : 0.0; };
    char a[80], b[64], c[64];
    std::snprintf(a, sizeof a, "%5.1f %5.1f %6.2f %5.1f%%", t.tomados / t.segundos, t.imagenes / t.segundos, ms(t),
                  100.0 * t.cpu / t.segundos);
    std::snprintf(b, sizeof b, "%4ld frames %6.2f", e.tomados, ms(e));
    std::snprintf(c, sizeof c, "%5.1f %6.2f %5.1f%%", g.imagenes / g.segundos, ms(g), 100.0 * g.cpu / g.segundos);
    std::printf("%-6s | %-38s | %-19s | %5.2f | %-28s\n", cual == "ligera" ? "light" : "heavy", a, b,
                ms(e) > 0 ? ms(t) / ms(e) : 0.0, c);
    std::printf("       (agent: %.0f page faults per frame taken)\n", t.tomados ? double(t.fallos) / t.tomados : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
