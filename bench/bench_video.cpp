// The whole video path, capture + conversion + encoding of the screen at the 15 fps cap, at
// 1920x1080 and 3840x2160, on the two scenes of escenas.hpp (light: a clock and a terminal
// typing one line a second; heavy: a full-screen terminal scrolling text), each on a private Xvfb.
// Each row runs three rounds; in each round, in turns:
//   agent        PantallaX11 + the video thread, as a session runs them: % of a core of all
//                threads, pictures sent (the encoder's non-empty outputs) and frames taken;
//   EncodeFrame  OpenH264 alone, with the same settings, on the pictures of a second run of
//                the pipeline (recorded; that run's CPU is no result, as its extra conversion
//                warms the cache for the agent's): the irreducible cost, per frame handed to it;
//   gst          gst-launch-1.0's ximagesrc ! videoconvert ! openh264enc over the same scene,
//                with the agent's encoder settings (GetDefaultParams' low complexity, no periodic
//                IDR picture, frame skipping on), its output pictures counted in the stream.
// Printed: each round, then the median and the range of the rounds. On the light scene the
// capture alone on a still screen gives what a grab that finds nothing new costs.
//   bench_video [segundos [ligera|pesada|todo [1080|2160 [rondas]]]]   (default 10 s, 3 rounds, everything)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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
double ahora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// ---- Measurements ----

// One frame as the encoder sees it.
struct Foto {
  std::vector<std::uint8_t> y, u, v;
};

// At most this much memory holds the pictures kept for the encoder-only run.
constexpr std::size_t kMemoriaFotos = std::size_t{2500} << 20;

// Hands the capture's frames on unchanged and counts them. When it records, it also keeps
// each frame converted to I420 (into buffers allocated and touched beforehand) for the
// encoder-only run; that pass leaves the frame in the cache for the video thread's own
// conversion, so a recording run's CPU is no result.
class Fuente : public captura::Pantalla {
 public:
  Fuente(std::unique_ptr<captura::Pantalla> p, std::size_t guardar) : p_(std::move(p)) {
    const std::size_t w = p_->ancho(), h = p_->alto(), nc = (w / 2) * (h / 2);
    guardar = std::min(guardar, kMemoriaFotos / (w * h + 2 * nc));
    fotos.resize(guardar);
    for (auto& f : fotos) f.y.assign(w * h, 1), f.u.assign(nc, 1), f.v.assign(nc, 1);
  }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    auto c = p_->siguiente(espera);
    if (!c) return c;
    tomados.store(tomados.load() + 1);
    if (guardadas < fotos.size() && c->pixeles.size() == 4 * fotos[guardadas].y.size()) {
      auto& f = fotos[guardadas++];
      codec::detalle::bgra_a_i420(c->pixeles.data(), c->ancho, c->alto, f.y.data(), f.u.data(), f.v.data());
    }
    return c;
  }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }
  void despertar() override { p_->despertar(); }

  std::vector<Foto> fotos;
  std::size_t guardadas = 0;  // touched by the video thread only, read after it ended
  std::atomic<long> tomados{0};

 private:
  std::unique_ptr<captura::Pantalla> p_;
};

struct Medida {
  double segundos = 0, cpu = 0;
  long tomados = 0, imagenes = 0;
  bool error = false;
  double por_segundo() const { return segundos > 0 ? imagenes / segundos : 0; }
  double nucleo() const { return segundos > 0 ? 100.0 * cpu / segundos : 0; }
  // Per frame handed to the encoder (a skipped picture costs too).
  double ms() const { return tomados ? 1000.0 * cpu / tomados : 0.0; }
  // The share of the frames handed to the encoder that it coded (the rest it skipped).
  double parte() const { return tomados ? double(imagenes) / tomados : 0.0; }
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

std::unique_ptr<captura::Pantalla> capturar() {
  auto p = captura::PantallaX11::nueva();
  if (!p) {
    std::fprintf(stderr, "capture: %s\n", p.error().mensaje().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

// The pipeline for kCalentar + `segundos`; CPU and pictures over the last `segundos`. When
// `grabar`, the frames are kept in `tomadas` (the recording run) and `desde` is the index of
// the first one inside the span.
Medida tuberia(double segundos, bool grabar, std::vector<Foto>& tomadas, long& desde) {
  Fuente fuente(capturar(), grabar ? static_cast<std::size_t>((segundos + kCalentar + 2) * 15) + 5 : 0);
  auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  medios::Video v{seguir, std::make_unique<Prestada>(&fuente), std::make_shared<medios::Medidas>(),
                  std::make_shared<medios::PedidoDeClave>(), std::move(tx)};
  std::atomic<long> imagenes{0};
  std::thread hilo(medios::hilo_de_video, std::move(v));
  std::thread receptor([&imagenes, rx = std::move(rx)]() mutable {
    while (rx.recibir()) ++imagenes;
  });
  const double limite = ahora() + 30;
  while (imagenes.load() == 0 && ahora() < limite) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar));
  Medida m;
  const double c0 = cpu_proceso(), t0 = ahora();
  const long i0 = imagenes.load();
  desde = fuente.tomados.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = cpu_proceso() - c0;
  m.segundos = ahora() - t0;
  m.imagenes = imagenes.load() - i0;
  m.tomados = fuente.tomados.load() - desde;
  m.error = m.imagenes == 0;
  seguir->store(false);
  hilo.join();
  receptor.join();
  fuente.fotos.resize(fuente.guardadas);
  tomadas = std::move(fuente.fotos);
  return m;  // the capture stops here, outside the measured span
}

// OpenH264 alone on the same pictures, in the same order, with the same settings; CPU
// counted from picture `desde` on, as for the pipeline.
Medida solo_codificador(const std::vector<Foto>& fotos, long desde, std::uint32_t w, std::uint32_t h) {
  Medida m;
  m.error = fotos.empty();
  if (fotos.empty()) return m;
  auto c = codec::Codificador::nuevo(w, h);
  if (!c) std::exit(1);
  double t_total = 0;
  for (std::size_t i = 0; i < fotos.size(); ++i) {
    c->imagen().y = fotos[i].y;  // not timed
    c->imagen().u = fotos[i].u;
    c->imagen().v = fotos[i].v;
    const double t0 = cpu_proceso();
    auto r = c->codificar_imagen();
    const double t = cpu_proceso() - t0;
    if (static_cast<long>(i) < desde) continue;
    t_total += t;
    ++m.tomados;
    if (r && !r->empty()) ++m.imagenes;
  }
  m.cpu = t_total;
  m.segundos = m.tomados / 15.0;  // the pictures came at the capture's rate
  return m;
}

// The capture alone for `segundos`, its frames taken and released at once: on a still
// screen every grab finds nothing new, so this is what such a grab costs.
Medida captura_sola(double segundos) {
  auto p = capturar();
  std::atomic<bool> seguir{true};
  std::atomic<long> cuadros{0};
  std::thread consumidor([&] {
    while (seguir.load())
      if (p->siguiente(std::chrono::milliseconds(66))) ++cuadros;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar));
  Medida m;
  const double c0 = cpu_proceso(), t0 = ahora();
  const long k0 = cuadros.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = cpu_proceso() - c0;
  m.segundos = ahora() - t0;
  m.imagenes = cuadros.load() - k0;
  m.tomados = static_cast<long>(m.segundos * 1000 / 66);  // the grabs: one each 66 ms
  seguir.store(false);
  consumidor.join();
  return m;
}

// Pictures in an H.264 byte stream: slices (NAL types 1 and 5) whose first macroblock is 0.
long imagenes_en(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  long n = 0;
  for (std::size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const int tipo = b[i + 3] & 0x1F;
    if ((tipo == 1 || tipo == 5) && (b[i + 4] & 0x80)) ++n;  // first_mb_in_slice = ue(0) = "1"
    i += 3;
  }
  return n;
}

// The same span for GStreamer with the agent's encoder settings: warm-up, then CPU over
// `segundos` read from /proc and the pictures the encoder wrote in that span.
Medida gstreamer(double segundos, const std::string& pantalla, const std::string& ruta) {
  const std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + pantalla, "!",
                                         "video/x-raw,framerate=15/1", "!", "videoconvert", "!",
                                         "openh264enc", "usage-type=screen", "bitrate=2000000", "rate-control=quality",
                                         "multi-thread=0", "enable-denoise=false", "enable-frame-skip=true",
                                         "complexity=low", "gop-size=0", "!",
                                         "video/x-h264,stream-format=byte-stream,alignment=au", "!",
                                         "filesink", "location=" + ruta, "buffer-mode=unbuffered"};
  Medida m;
  const pid_t p = escenas::lanzar(args);
  std::this_thread::sleep_for(std::chrono::duration<double>(kCalentar + 1));
  const double c0 = proc::cpu_de(p), t0 = ahora();
  const long i0 = imagenes_en(ruta);
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  m.cpu = proc::cpu_de(p) - c0;
  m.segundos = ahora() - t0;
  m.imagenes = imagenes_en(ruta) - i0;
  const bool vivo = waitpid(p, nullptr, WNOHANG) == 0;
  escenas::terminar(p);
  std::remove(ruta.c_str());
  m.error = !vivo || c0 < 0;  // no picture in the span is a figure here: its rate control skipped them all
  return m;
}

struct Tamano {
  std::uint32_t ancho, alto;
  const char* nombre;
};

// Median and range of one figure over the rounds.
struct Resumen {
  double mediana = 0, min = 0, max = 0;
};
Resumen resumir(std::vector<double> v) {
  Resumen r;
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  r.mediana = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  r.min = v.front();
  r.max = v.back();
  return r;
}
std::string texto(const std::vector<double>& v, const char* formato) {
  const Resumen r = resumir(v);
  auto uno = [formato](double x) {
    char b[32];
    std::snprintf(b, sizeof b, formato, x);
    return std::string(b);
  };
  return uno(r.mediana) + " [" + uno(r.min) + "-" + uno(r.max) + "]";
}

// The encoder's rate control settles in one of two modes on a busy screen (coding nearly
// every frame, or skipping nearly all): a ratio of CPU per frame means something only
// between two runs in the same one.
bool mismo_modo(const Medida& a, const Medida& b) { return std::abs(a.parte() - b.parte()) < 0.25; }

void fila(const Tamano& t, const std::string& cual, double segundos, int rondas) {
  ayuda_xvfb::Opciones o;
  o.geometria = std::to_string(t.ancho) + "x" + std::to_string(t.alto) + "x24";
  ayuda_xvfb::Xvfb x(o);
  if (!x.arrancado()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  const std::string nombre = std::string(t.nombre) + " " + (cual == "ligera" ? "light" : "heavy");
  std::vector<double> grab_ms;
  if (cual == "ligera")  // before the scene: nothing on the screen changes
    for (int r = 0; r < rondas; ++r) grab_ms.push_back(captura_sola(segundos / 2).ms());
  escenas::Escena dibujo(cual);
  const std::string flujo = "/tmp/tolmira-banco-video-" + std::to_string(getpid()) + ".h264";
  std::vector<Medida> as, es, gs;
  auto agente = [&] {
    std::vector<Foto> nada;
    long d = 0;
    as.push_back(tuberia(segundos, false, nada, d));
  };
  auto codificador = [&] {
    std::vector<Foto> fotos;
    long desde = 0;
    (void)tuberia(segundos, true, fotos, desde);
    es.push_back(solo_codificador(fotos, desde, t.ancho, t.alto));
  };
  auto gst = [&] { gs.push_back(gstreamer(segundos, x.pantalla(), flujo)); };
  const std::function<void()> turnos[] = {agente, codificador, gst};
  for (int r = 0; r < rondas; ++r) {
    for (int k = 0; k < 3; ++k) turnos[(r + k) % 3]();  // each round starts with another
    const Medida &a = as.back(), &e = es.back(), &g = gs.back();
    std::printf("%-11s round %d: agent %s%5.1f sent/s of %4.1f taken, %5.1f %% of a core, %6.2f ms/frame | "
                "EncodeFrame %scoded %ld of %ld, %6.2f ms/frame | ratio %5.2f%s | gst %s%5.1f sent/s, %5.1f %%\n",
                nombre.c_str(), r + 1, a.error ? "ERROR " : "", a.por_segundo(), a.tomados / a.segundos, a.nucleo(),
                a.ms(), e.error ? "ERROR " : "", e.imagenes, e.tomados, e.ms(), e.ms() > 0 ? a.ms() / e.ms() : 0.0,
                mismo_modo(a, e) ? "" : " (rate control in another mode)", g.error ? "ERROR (gst stopped) " : "",
                g.por_segundo(), g.nucleo());
    std::fflush(stdout);
  }
  std::vector<double> a_env, a_nuc, a_ms, a_tom, e_ms, razon, g_env, g_nuc;
  bool error = false;
  for (int r = 0; r < rondas; ++r) {
    const Medida &a = as[r], &e = es[r], &g = gs[r];
    error = error || a.error || e.error;
    a_env.push_back(a.por_segundo());
    a_tom.push_back(a.tomados / a.segundos);
    a_nuc.push_back(a.nucleo());
    a_ms.push_back(a.ms());
    e_ms.push_back(e.ms());
    if (mismo_modo(a, e) && e.ms() > 0) razon.push_back(a.ms() / e.ms());
    g_env.push_back(g.por_segundo());
    g_nuc.push_back(g.nucleo());
  }
  std::printf("%-11s %smedian [range] of %d rounds:\n", nombre.c_str(),
              error ? "ERROR (the agent or its recording sent no picture in a round above), " : "", rondas);
  std::printf("            agent       sent/s %s, taken/s %s, %% of a core %s, ms/frame %s\n",
              texto(a_env, "%.1f").c_str(), texto(a_tom, "%.1f").c_str(), texto(a_nuc, "%.1f").c_str(),
              texto(a_ms, "%.2f").c_str());
  std::printf("            EncodeFrame ms/frame %s; agent / EncodeFrame %s\n", texto(e_ms, "%.2f").c_str(),
              razon.empty() ? "none: no round had both in the same mode"
                            : (texto(razon, "%.2f") + " over the " + std::to_string(razon.size()) +
                               " rounds with both in the same mode").c_str());
  std::printf("            gst         sent/s %s, %% of a core %s\n", texto(g_env, "%.1f").c_str(),
              texto(g_nuc, "%.1f").c_str());
  if (!grab_ms.empty()) {
    // The grabs that find nothing new: one each 66 ms, less the frames taken.
    std::vector<double> parte, sin_ellas;
    const double g_ms = resumir(grab_ms).mediana;
    for (int r = 0; r < rondas; ++r) {
      const Medida &a = as[r], &e = es[r];
      const double cpu_vacias = std::max(0.0, a.segundos * 1000 / 66 - a.tomados) * g_ms / 1000;
      parte.push_back(100.0 * cpu_vacias / a.segundos);
      if (mismo_modo(a, e) && e.ms() > 0 && a.tomados) sin_ellas.push_back(1000.0 * (a.cpu - cpu_vacias) / a.tomados / e.ms());
    }
    std::printf("            unchanged grabs: %s ms each (capture alone on a still screen), %s %% of a core of the "
                "agent's; agent without them / EncodeFrame %s\n",
                texto(grab_ms, "%.2f").c_str(), texto(parte, "%.1f").c_str(), texto(sin_ellas, "%.2f").c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  const double segundos = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rondas = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  registro::de("tolmira_agente::medios")->set_level(spdlog::level::err);  // skipped pictures are counted here
  registro::de("tolmira_agente::captura")->set_level(spdlog::level::warn);
  std::printf(
      "At the 15 fps cap; %.0f s measured after %.0f s of warm-up, %d rounds per row; CPU of all threads.\n"
      "sent: the encoder's non-empty pictures per second; taken: frames handed to the encoder per second;\n"
      "ms/frame: CPU per frame handed to the encoder; ratio: agent ms / EncodeFrame-alone ms;\n"
      "gst: ximagesrc ! videoconvert ! openh264enc with the agent's encoder settings.\n",
      segundos, kCalentar, rondas);
  const Tamano tamanos[] = {{1920, 1080, "1080p"}, {3840, 2160, "2160p"}};
  for (const Tamano& t : tamanos) {
    if (argc > 3 && std::string(argv[3]) + "p" != t.nombre) continue;
    for (const std::string cual : {"ligera", "pesada"}) {
      if (argc > 2 && cual != argv[2] && std::string(argv[2]) != "todo") continue;
      fila(t, cual, segundos, rondas);
    }
  }
  return 0;
}
