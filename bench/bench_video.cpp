// The whole video path, capture + conversion + encoding of a 1920x1080 screen at the 15 fps cap,
// on two scenes drawn on a private Xvfb:
//   light: a clock (xclock -update 1) and a terminal that types one line a second;
//   heavy: a full-screen terminal scrolling text.
// For each scene: the agent's pipeline (PantallaX11 + the video thread) for N seconds, with
// CPU per encoded picture and pictures per second; OpenH264's own EncodeFrame on the same
// I420 pictures (the irreducible cost); and GStreamer's ximagesrc ! videoconvert ! openh264enc
// over the same scene and seconds, encoding every frame.
//   bench_video [segundos [ligera|pesada]]          (default 10 s, both scenes)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captura.hpp"
#include "codec.hpp"
#include "medios.hpp"
#include "registro.hpp"

namespace {

constexpr int kAncho = 1920, kAlto = 1080;

double cpu_proceso() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double cpu_hilo() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
double ahora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

pid_t lanzar(const std::vector<std::string>& args) {
  const pid_t p = fork();
  if (p == 0) {
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  return p;
}
void terminar(pid_t p) {
  if (p <= 0) return;
  kill(p, SIGTERM);
  int st;
  waitpid(p, &st, 0);
}

// A private Xvfb on a free display number; DISPLAY points at it.
struct Xvfb {
  pid_t pid = -1;
  std::string pantalla;
  Xvfb() {
    int p[2];
    if (pipe(p) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      const std::string fd = std::to_string(p[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    std::string n;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') n += c;
    close(p[0]);
    if (n.empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::exit(1);
    }
    pantalla = ":" + n;
    setenv("DISPLAY", pantalla.c_str(), 1);
  }
  ~Xvfb() { terminar(pid); }
};

// ---- The scenes, drawn by this program re-run as a child with --escena ----

std::string linea_de_texto(unsigned& semilla, std::size_t largo) {
  static const char kPalabras[][16] = {"make",  "[ 42%]", "Building", "CXX",     "object", "src/red.cpp.o",
                                       "-O2",   "ld:",    "warning",  "include", "cmake",  "ninja:",
                                       "tests", "passed", "0x7ffd",   "=>",      "ok",     "Linking"};
  std::string s;
  while (s.size() < largo) {
    semilla = semilla * 1103515245u + 12345u;
    s += kPalabras[(semilla >> 16) % (sizeof kPalabras / sizeof kPalabras[0])];
    s += ' ';
  }
  s.resize(largo);
  return s;
}

int escena(const std::string& cual) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int s = DefaultScreen(d);
  const bool pesada = cual == "pesada";
  const int x = pesada ? 0 : 60, y = pesada ? 0 : 560, w = pesada ? kAncho : 1000, h = pesada ? kAlto : 420;
  Window v = XCreateSimpleWindow(d, RootWindow(d, s), x, y, w, h, 0, WhitePixel(d, s), BlackPixel(d, s));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  XChangeWindowAttributes(d, v, CWOverrideRedirect, &a);
  XMapRaised(d, v);
  XFontStruct* f = XLoadQueryFont(d, "fixed");
  GC gc = XCreateGC(d, v, 0, nullptr);
  XSetForeground(d, gc, 0xD0D0D0);
  XSetBackground(d, gc, 0);
  if (f) XSetFont(d, gc, f->fid);
  const int alto_linea = f ? f->ascent + f->descent : 13;
  const int filas = h / alto_linea;
  unsigned semilla = 1;
  int fila = 0;
  XSync(d, False);
  // Heavy: 40 lines a second (a build log); light: one line a second.
  const auto paso = pesada ? std::chrono::milliseconds(25) : std::chrono::milliseconds(1000);
  auto siguiente = std::chrono::steady_clock::now();
  for (;;) {
    const std::string t = "$ " + linea_de_texto(semilla, pesada ? 300 : 70);
    if (fila >= filas) {
      XCopyArea(d, v, v, gc, 0, alto_linea, w, (filas - 1) * alto_linea, 0, 0);
      XClearArea(d, v, 0, (filas - 1) * alto_linea, w, alto_linea, False);
      fila = filas - 1;
    }
    XDrawImageString(d, v, gc, 4, fila * alto_linea + (f ? f->ascent : 10), t.c_str(), static_cast<int>(t.size()));
    ++fila;
    XFlush(d);
    siguiente += paso;
    std::this_thread::sleep_until(siguiente);
  }
}

// ---- Measurements ----

// Hands the capture's frames on unchanged, and keeps a copy of each (into buffers allocated
// and touched beforehand) for the encoder-only run; the copying's own CPU time is measured and
// taken out of the pipeline's.
class Copia : public captura::Pantalla {
 public:
  Copia(std::unique_ptr<captura::Pantalla> p, std::size_t cuantos) : p_(std::move(p)) {
    if (std::getenv("BANCO_SIN_COPIA")) cuantos = 0;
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
      cpu_copia += cpu_hilo() - t0;
    }
    if (c) ++tomados;
    return c;
  }
  std::uint32_t ancho() const override { return p_->ancho(); }
  std::uint32_t alto() const override { return p_->alto(); }

  std::vector<captura::Cuadro> copias;
  std::size_t guardadas = 0;
  double cpu_copia = 0;
  long tomados = 0;

 private:
  std::unique_ptr<captura::Pantalla> p_;
};

struct Medida {
  double segundos = 0, cpu = 0;
  long tomados = 0, imagenes = 0;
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

Medida tuberia(double segundos, std::vector<captura::Cuadro>& tomadas) {
  auto p = captura::PantallaX11::nueva();
  if (!p) {
    std::fprintf(stderr, "capture: %s\n", p.error().mensaje().c_str());
    std::exit(1);
  }
  Copia copia(std::move(*p), static_cast<std::size_t>(segundos * 15) + 5);
  auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  medios::Video v{seguir, std::make_unique<Prestada>(&copia), std::make_shared<medios::Medidas>(),
                  std::make_shared<std::atomic<bool>>(false), std::move(tx)};
  Medida m;
  const double c0 = cpu_proceso(), t0 = ahora();
  double cpu_video = 0;
  std::thread hilo([&cpu_video, v = std::move(v)]() mutable {
    medios::hilo_de_video(std::move(v));
    cpu_video = cpu_hilo();
  });
  std::thread receptor([&m, rx = std::move(rx)]() mutable {
    while (rx.recibir()) ++m.imagenes;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  seguir->store(false);
  hilo.join();
  receptor.join();
  m.segundos = ahora() - t0;
  m.cpu = cpu_proceso() - c0 - copia.cpu_copia;
  m.tomados = copia.tomados;
  if (std::getenv("BANCO_DETALLE"))
    std::fprintf(stderr, "  video thread %.3f s CPU (copies %.3f s), the rest %.3f s\n", cpu_video, copia.cpu_copia,
                 m.cpu + copia.cpu_copia - cpu_video);
  copia.copias.resize(copia.guardadas);
  tomadas = std::move(copia.copias);
  return m;  // the capture stops here, outside the measured span
}

// OpenH264 alone on the same pictures, in the same order, with the same settings.
Medida solo_codificador(const std::vector<captura::Cuadro>& cuadros) {
  Medida m;
  if (cuadros.empty()) return m;
  auto c = codec::Codificador::nuevo(cuadros[0].ancho, cuadros[0].alto);
  if (!c) std::exit(1);
  for (const auto& f : cuadros) {
    if (!c->imagen().convertir(f.pixeles).ok()) std::exit(1);  // not timed
    const double t0 = cpu_proceso();
    auto r = c->codificar_imagen();
    m.cpu += cpu_proceso() - t0;
    ++m.tomados;
    if (r && !r->empty()) ++m.imagenes;
  }
  return m;
}

Medida gstreamer(double segundos, const std::string& pantalla) {
  const long cuadros = static_cast<long>(segundos * 15);
  const std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + pantalla,
                                         "num-buffers=" + std::to_string(cuadros), "!",
                                         "video/x-raw,framerate=15/1", "!", "videoconvert", "!",
                                         "openh264enc", "usage-type=screen", "bitrate=2000000",
                                         "enable-frame-skip=false", "!", "fakesink"};
  Medida m;
  const double t0 = ahora();
  const pid_t p = lanzar(args);
  int st = 0;
  rusage r{};
  wait4(p, &st, 0, &r);
  m.segundos = ahora() - t0;
  m.cpu = r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  m.tomados = m.imagenes = WIFEXITED(st) && WEXITSTATUS(st) == 0 ? cuadros : 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--escena") return escena(argv[2]);
  const double segundos = argc > 1 ? std::atof(argv[1]) : 10.0;
  registro::de("tolmira_agente::medios")->set_level(spdlog::level::warn);
  registro::de("tolmira_agente::captura")->set_level(spdlog::level::warn);
  std::printf("1920x1080 at the 15 fps cap, %.0f s per run; CPU in ms per encoded picture (all threads)\n", segundos);
  std::printf("%-7s | %-30s | %-22s | %-5s | %-30s\n", "scene", "agent pipeline", "EncodeFrame alone", "ratio",
              "gst ximagesrc+openh264enc");
  for (const std::string cual : {"ligera", "pesada"}) {
    if (argc > 2 && cual != argv[2]) continue;
    Xvfb x;
    std::vector<pid_t> hijos = {lanzar({"/proc/self/exe", "--escena", cual})};
    if (cual == "ligera") hijos.push_back(lanzar({"xclock", "-update", "1", "-geometry", "300x300+1500+60"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<captura::Cuadro> tomadas;
    const Medida t = tuberia(segundos, tomadas);
    const Medida e = solo_codificador(tomadas);
    tomadas.clear();
    const Medida g = gstreamer(segundos, x.pantalla);
    for (pid_t h : hijos) terminar(h);
    // Per picture handed to the encoder (a skipped picture costs too).
    auto ms = [](const Medida& m) { return m.tomados ? 1000.0 * m.cpu / m.tomados : 0.0; };
    const double ms_e = ms(e);
    char a[64], b[64], c[64];
    std::snprintf(a, sizeof a, "%5.1f fps %6.2f ms %5.1f%% core", t.imagenes / t.segundos, ms(t),
                  100.0 * t.cpu / t.segundos);
    std::snprintf(b, sizeof b, "%4ld pics %6.2f ms", e.tomados, ms_e);
    std::snprintf(c, sizeof c, "%5.1f fps %6.2f ms %5.1f%% core", g.imagenes / g.segundos, ms(g),
                  100.0 * g.cpu / g.segundos);
    std::printf("%-7s | %-30s | %-22s | %5.2f | %-30s\n", cual == "ligera" ? "light" : "heavy", a, b,
                ms_e > 0 ? ms(t) / ms_e : 0.0, c);
    std::fflush(stdout);
  }
  return 0;
}
