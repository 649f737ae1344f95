// Figures of the direct session on loopback, in a private network namespace with Xvfb at
// 1920x1080 (run as root: scripts/banco_medios.sh):
//  1. a file each way over the "datos" channel (s, MB/s), next to the raw throughput of the
//     same kind of channel under the same back-pressure rule, no protocol, measured in the
//     same run;
//  2. time from the user's consent to the first picture decoded by the viewer, median of
//     several sessions at 1920x1080 and at 3840x2160, with the steps in between, and the
//     process's resident memory after each session;
//  3. the whole agent (the built executable, window included) during a session with the
//     light and the heavy scene: its CPU and memory beside the pictures the viewer decodes,
//     and its memory after each session.
// The viewer is the independent aiortc one (tests/visor.py); its Python SCTP stack is part of
// every data-channel figure.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <spawn.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <array>
#include <future>
#include <sstream>

#include "../tests/ayuda_todo.hpp"
#include "entrada.hpp"
#include "escenas.hpp"
#include "proc.hpp"
#include "ventana.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

namespace {

const ayuda_todo::Entorno* g_entorno = nullptr;
std::vector<std::string> g_cifras;

void cifra(const char* formato, auto... v) {
  char b[512];
  std::snprintf(b, sizeof b, formato, v...);
  g_cifras.emplace_back(b);
  std::fprintf(stderr, "== %s\n", b);
}

double segundos(Reloj::time_point t0) { return std::chrono::duration<double>(Reloj::now() - t0).count(); }

fs::path archivo(const std::string& nombre, std::size_t bytes) {
  return ayuda_todo::archivo_al_azar(g_entorno->carpeta() / nombre, bytes);
}

double mediana(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A screen that never changes: one frame, then nothing new (the viewer decodes that one
// picture and keeps its reports coming, as in any session).
class PantallaQuieta : public captura::Pantalla {
 public:
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    if (dado_) {
      std::this_thread::sleep_for(espera);
      return std::nullopt;
    }
    dado_ = true;
    return captura::Cuadro{captura::Pixeles(std::vector<std::uint8_t>(4u * 1920 * 1080, 40)), 1920, 1080};
  }
  std::uint32_t ancho() const override { return 1920; }
  std::uint32_t alto() const override { return 1080; }

 private:
  bool dado_ = false;
};

// ---- 1. The data channel ----

// Raw pieces, sent the way the exchange sends a file's: one piece per task on the same
// workers, and none while more than kUmbralPendiente waits to leave (then a pause of
// kEsperaPendiente); only the reading of the file is left out.
class EnvioCrudo : public std::enable_shared_from_this<EnvioCrudo> {
 public:
  EnvioCrudo(boost::asio::io_context& io, std::shared_ptr<intercambio::CanalDatos> canal, std::size_t bytes)
      : hilera_(boost::asio::make_strand(io)), espera_(hilera_), canal_(std::move(canal)), bytes_(bytes),
        trozo_(intercambio::kTrozo, 7) {}
  // Resolves once every piece is in the channel (false when one could not be sent).
  std::future<bool> empezar() {
    boost::asio::post(hilera_, [yo = shared_from_this()] { yo->contrapresion(); });
    return hecho_.get_future();
  }

 private:
  void contrapresion() {
    if (enviado_ >= bytes_) {
      hecho_.set_value(true);
      return;
    }
    if (canal_->pendiente() <= intercambio::kUmbralPendiente) {
      enviar();
      return;
    }
    espera_.expires_after(intercambio::kEsperaPendiente);
    espera_.async_wait([yo = shared_from_this()](const boost::system::error_code&) { yo->contrapresion(); });
  }
  void enviar() {
    const std::size_t n = std::min(trozo_.size(), bytes_ - enviado_);
    if (!canal_->mandar_binario(trozo_.data(), n)) {
      hecho_.set_value(false);
      return;
    }
    enviado_ += n;
    boost::asio::post(hilera_, [yo = shared_from_this()] { yo->contrapresion(); });
  }

  boost::asio::strand<boost::asio::io_context::executor_type> hilera_;
  boost::asio::steady_timer espera_;
  std::shared_ptr<intercambio::CanalDatos> canal_;
  std::size_t bytes_, enviado_ = 0;
  std::vector<std::uint8_t> trozo_;
  std::promise<bool> hecho_;
};
void canal_de_datos(std::size_t bytes) {
  boost::asio::io_context io;
  auto guardia = boost::asio::make_work_guard(io);
  std::vector<std::thread> obreros;
  for (int i = 0; i < 4; ++i) obreros.emplace_back([&] { io.run(); });
  auto [stx, srx] = comun::Canal<senal::Saliente>::nuevo();
  auto [rtx, rrx] = comun::Canal<medios::Rota>::nuevo();
  auto vista = estado::nueva_vista(estado::Vista{});
  pruebas::Visor v({"--tubo", "--carpeta", (g_entorno->carpeta() / "visor").string()});
  auto oferta = v.esperar("oferta", 30s);
  if (!oferta) return;
  medios::Contestacion c;
  c.sesion = "banco";
  c.oferta = (*oferta)["sdp"];
  c.pantalla = std::make_unique<PantallaQuieta>();
  c.teclado = std::make_unique<entrada::TecladoFalso>();
  c.vista = vista;
  c.salida = std::move(stx);
  c.rotas = std::move(rtx);
  c.trabajo = io.get_executor();
  auto d = medios::contestar(std::move(c));
  if (!d) {
    std::fprintf(stderr, "contestar: %s\n", d.error().descripcion().c_str());
    return;
  }
  std::atomic<bool> parar{false};
  std::thread cartero([&] {
    while (!parar) {
      auto m = srx.recibir_por(20ms);
      if (!m) continue;
      if (auto* r = std::get_if<senal::saliente::Respuesta>(&*m)) v.mandar({{"t", "respuesta"}, {"sdp", r->sdp}});
      if (auto* k = std::get_if<senal::saliente::Candidato>(&*m)) v.mandar({{"t", "candidato"}, {"candidato", k->candidato}});
    }
  });
  while (auto k = v.esperar("candidato", 1s)) {
    if (auto l = senal::leer_candidato((*k)["candidato"])) (*d)->agregar_candidato(*l);
  }
  std::shared_ptr<intercambio::CanalDatos> canal;
  ayuda_red::esperar([&] { return (canal = medios::canal_de_datos(**d)) && canal->abierto(); }, 30s);
  const double mb = static_cast<double>(bytes) / 1e6;
  if (canal) {
    const fs::path sale = archivo("sale.bin", bytes);
    const fs::path entra = archivo("entra.bin", bytes);
    std::size_t crudos_esperados = 0;
    // Raw, agent to viewer: the viewer says when the last byte came, as it does for a file.
    auto crudo_sale = [&] {
      crudos_esperados += bytes;
      v.mandar({{"t", "crudos"}, {"hasta", crudos_esperados}});
      const auto t0 = Reloj::now();
      auto envio = std::make_shared<EnvioCrudo>(io, canal, bytes);
      if (!envio->empezar().get()) return -1.0;
      return v.esperar("crudos", 600s) ? segundos(t0) : -1.0;
    };
    // Raw, viewer to agent: the viewer's own count, from its first piece to its buffer emptied.
    auto crudo_entra = [&] {
      auto r = v.preguntar({{"t", "rafaga"}, {"bytes", bytes}}, 600s);
      return r ? (*r)["s"].get<double>() : -1.0;
    };
    // The exchange's file, agent to viewer.
    auto archivo_sale = [&] {
      const auto t0 = Reloj::now();
      (*d)->mandar_archivo(sale.string());
      return v.esperar("archivo-recibido", 600s) ? segundos(t0) : -1.0;
    };
    // The exchange's file, viewer to agent, from the user's acceptance to the file in place.
    int recibidos = 0;
    auto archivo_entra = [&] {
      const std::string id = "b" + std::to_string(++recibidos);
      v.mandar({{"t", "archivo"}, {"ruta", entra.string()}, {"id", id}});
      ayuda_red::esperar([&] { return vista->con([](estado::Vista& x) { return x.oferta_archivo.has_value(); }).valor(); }, 30s);
      const auto t0 = Reloj::now();
      (*d)->aceptar_archivo(id);
      const bool ok = ayuda_red::esperar([&] {
        return vista->con([&](estado::Vista& x) {
          int n = 0;
          for (auto& t : x.transferencias) n += t.entrante && t.estado == estado::EstadoTransferencia::Entregado;
          return n >= recibidos;
        }).valor();
      }, 600s);
      std::error_code ec;
      fs::remove_all(g_entorno->carpeta() / "descargas" / "Tolmira", ec);
      return ok ? segundos(t0) : -1.0;
    };
    // Rounds, each way in turn, so that the machine's ups and downs fall on both alike.
    constexpr int kRondas = 3;
    std::vector<double> cs, ce, as, ae;
    for (int r = 0; r < kRondas; ++r) {
      cs.push_back(crudo_sale());
      as.push_back(archivo_sale());
      ce.push_back(crudo_entra());
      ae.push_back(archivo_entra());
    }
    const double m_cs = mediana(cs), m_as = mediana(as), m_ce = mediana(ce), m_ae = mediana(ae);
    cifra("datos agente->visor %.0f MB, mediana de %d: archivo %.2f s (%.1f MB/s), crudo %.2f s (%.1f MB/s), razon %.2f",
          mb, kRondas, m_as, mb / m_as, m_cs, mb / m_cs, m_cs / m_as);
    cifra("datos visor->agente %.0f MB, mediana de %d: archivo %.2f s (%.1f MB/s), crudo %.2f s (%.1f MB/s), razon %.2f",
          mb, kRondas, m_ae, mb / m_ae, m_ce, mb / m_ce, m_ce / m_ae);
    std::error_code ec;
    fs::remove(sale, ec);
    fs::remove(entra, ec);
    for (const auto& x : fs::directory_iterator(g_entorno->carpeta() / "visor", ec)) fs::remove_all(x.path(), ec);
    fs::remove_all(g_entorno->carpeta() / "descargas" / "Tolmira", ec);
  }
  (*d)->cerrar();
  d->reset();
  parar = true;
  cartero.join();
  guardia.reset();
  io.stop();
  for (auto& t : obreros) t.join();
}

// ---- 2. Consent to the first decoded picture, step by step ----

// The agent's log lines, each with the time it was written.
class Marcas final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Before any agent thread runs.
  static std::shared_ptr<Marcas> poner() {
    auto m = std::make_shared<Marcas>();
    for (const char* o : {"tolmira_agente", "tolmira_agente::captura", "tolmira_agente::medios", "tolmira_agente::red"})
      registro::de(o)->sinks().push_back(m);
    return m;
  }
  // When the first line that begins with `comienzo` was written at or after `desde`.
  std::optional<Reloj::time_point> primera(std::string_view comienzo, Reloj::time_point desde) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [t, l] : lineas_)
      if (t >= desde && l.rfind(comienzo, 0) == 0) return t;
    return std::nullopt;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lineas_.emplace_back(Reloj::now(), std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<Reloj::time_point, std::string>> lineas_;
};

std::shared_ptr<Marcas> g_marcas;

// The steps between the user's consent and the first picture the viewer decodes. The
// agent's come from its log lines; ICE from the viewer (the agent logs only the whole link).
struct Paso {
  const char* nombre;
  const char* linea;  // the agent's log line that marks it; null: the viewer tells
};
constexpr Paso kPasos[] = {
    {"captura empezada", "Capturando "},
    {"respuesta hecha", "video: negociado "},
    {"ICE conectado", nullptr},
    {"DTLS conectado", "Conexion directa: connected"},
    {"primera imagen enviada", "video: 1 cuadros entregados"},
    {"primera imagen decodificada", nullptr},
};
constexpr std::size_t kNumPasos = sizeof kPasos / sizeof kPasos[0];
using Fila = std::array<double, kNumPasos>;  // ms after consent; negative when not seen

double ms_entre(Reloj::time_point a, std::optional<Reloj::time_point> b) {
  return b ? std::chrono::duration<double, std::milli>(*b - a).count() : -1;
}

Fila pasos(ayuda_todo::Escena& a, const ayuda_todo::Apertura& ap) {
  Fila f{};
  for (std::size_t i = 0; i < kNumPasos; ++i)
    if (kPasos[i].linea) f[i] = ms_entre(ap.consentimiento, g_marcas->primera(kPasos[i].linea, ap.consentimiento));
  auto ice = a.visor().esperar(
      [](const json& j) { return j.value("t", "") == "ice" && (j["estado"] == "completed" || j["estado"] == "connected"); },
      0ms);
  f[2] = ms_entre(ap.consentimiento, ice ? ayuda_todo::reloj_de(*ice) : std::nullopt);
  f[kNumPasos - 1] = ap.ms();
  return f;
}


std::string lista_mib(const std::vector<long>& kib) {
  std::string r;
  for (long k : kib) r += (r.empty() ? "" : " ") + std::to_string(k / 1024);
  return r + " MiB";
}

// `cuantas` sessions one after another in one agent loop, on the current screen.
void consentimiento_a_imagen(const char* pantalla, int cuantas) {
  ayuda_todo::Escena a(*g_entorno);
  if (!a.registrar()) {
    cifra("%s: the agent did not register", pantalla);
    return;
  }
  std::vector<Fila> filas;
  std::vector<long> rss;
  for (int i = 0; i < cuantas; ++i) {
    const std::string id = "B" + std::to_string(i);
    const auto ap = a.abrir_sesion(id);
    if (ap.error.empty()) {
      filas.push_back(pasos(a, ap));
      std::fprintf(stderr, "%s session %s: consent -> first decoded picture %.0f ms\n", pantalla, id.c_str(), ap.ms());
    } else {
      std::fprintf(stderr, "%s session %s: %s\n", pantalla, id.c_str(), ap.error.c_str());
    }
    a.ordenar(estado::orden::Cortar{id});
    a.registrar(10s);
    a.soltar_visor();
    rss.push_back(proc::memoria_de(getpid(), "VmRSS:"));
  }
  std::string detalle;
  for (std::size_t p = 0; p < kNumPasos; ++p) {
    std::vector<double> v;
    for (const auto& f : filas) v.push_back(f[p]);
    char b[96];
    std::snprintf(b, sizeof b, "%s%s %.0f", p ? ", " : "", kPasos[p].nombre, mediana(v));
    detalle += b;
  }
  std::vector<double> total;
  for (const auto& f : filas) total.push_back(f[kNumPasos - 1]);
  std::sort(total.begin(), total.end());
  cifra("%s consentimiento -> primer cuadro decodificado: mediana %.0f ms, min %.0f, max %.0f (%zu de %d sesiones)",
        pantalla, mediana(total), total.empty() ? -1.0 : total.front(), total.empty() ? -1.0 : total.back(),
        total.size(), cuantas);
  cifra("%s  pasos (mediana, ms tras consentir): %s", pantalla, detalle.c_str());
  cifra("%s  RSS del proceso tras cada sesion: %s", pantalla, lista_mib(rss).c_str());
}

// ---- 3. The whole agent, window included, during a session ----

// Where the whole agent's own log goes.
std::string registro_del_agente() { return std::string(TOLMIRA_BINARIOS_DIR) + "/agente_entero.log"; }

// The built executable under this Xvfb, registered with the scene's signalling server; its
// user is played by clicks on the window's buttons.
class AgenteEntero : public ayuda_todo::Puente {
 public:
  explicit AgenteEntero(const ayuda_todo::Entorno& e) : Puente(e), x_(XOpenDisplay(nullptr)) {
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
    posix_spawn_file_actions_addopen(&acciones, STDOUT_FILENO, registro_del_agente().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, ruta.c_str(), &acciones, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acciones);
  }
  ~AgenteEntero() override {
    soltar_visor();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!ayuda_red::esperar([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (x_) XCloseDisplay(x_);
  }
  pid_t pid() const { return pid_; }
  const std::string& visto() const { return visto_; }

  // The request shows as the window's green button, which the user clicks.
  ayuda_todo::Apertura abrir_sesion(const std::string& sesion) {
    int bx = -1, by = -1;
    if (x_) {  // the pointer away from the window, so that no button shows hovered
      XTestFakeMotionEvent(x_, -1, DisplayWidth(x_, DefaultScreen(x_)) - 1, DisplayHeight(x_, DefaultScreen(x_)) - 1,
                           CurrentTime);
      XSync(x_, False);
    }
    return abrir(
        sesion, [&] { return boton_verde(bx, by); }, [&] { return clic(bx, by); });
  }

 private:
  // The centre of the window's green "accept" button, in root coordinates.
  bool boton_verde(int& cx, int& cy) {
    if (!x_) return false;
    const Window w = ventana();
    if (!w) return false;
    XWindowAttributes at;
    if (!XGetWindowAttributes(x_, w, &at) || at.map_state != IsViewable) return false;
    Window hijo;
    int ox = 0, oy = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &ox, &oy, &hijo);
    // The consent buttons sit at the bottom, the accepting one on the right.
    const int x0 = at.width / 2, y0 = at.height * 2 / 3;
    XImage* img = XGetImage(x_, w, x0, y0, static_cast<unsigned>(at.width - x0), static_cast<unsigned>(at.height - y0),
                            AllPlanes, ZPixmap);
    if (!img) return false;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
        if (g - r > 70 && g - b > 35) sx += x, sy += y, ++n;  // the button's green, plain or under the pointer
      }
    XDestroyImage(img);
    visto_ = "window " + std::to_string(at.width) + "x" + std::to_string(at.height) + ", " + std::to_string(n) +
             " green pixels at the bottom right";
    if (n < 2000) return false;
    cx = ox + x0 + static_cast<int>(sx / n);
    cy = oy + y0 + static_cast<int>(sy / n);
    return true;
  }
  Window ventana() {
    Window raiz, padre, *hijos = nullptr, r = 0;
    unsigned n = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &raiz, &padre, &hijos, &n)) return 0;
    const Atom nombre = XInternAtom(x_, "_NET_WM_NAME", False), utf8 = XInternAtom(x_, "UTF8_STRING", False);
    for (unsigned i = 0; i < n && !r; ++i) {
      Atom tipo;
      int formato;
      unsigned long largo, resto;
      unsigned char* datos = nullptr;
      if (XGetWindowProperty(x_, hijos[i], nombre, 0, 256, False, utf8, &tipo, &formato, &largo, &resto, &datos) ==
              Success && datos) {
        if (std::string(reinterpret_cast<char*>(datos), largo) == ventana::kTitulo) r = hijos[i];
        XFree(datos);
      }
    }
    if (hijos) XFree(hijos);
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

  pid_t pid_ = -1;
  Display* x_;
  std::string visto_ = "no window";  // what the last look for the button found
};

int cuadros_decodificados(ayuda_todo::Puente& a) {
  auto e = a.visor().preguntar({{"t", "estado"}});
  return e ? (*e)["cuadros"].get<int>() : -1;
}

// One session per scene: the agent's CPU (all its threads, the window's drawing too) and
// memory while the scene runs, the pictures the viewer decodes, the memory after the session.
void agente_entero() {
  AgenteEntero a(*g_entorno);
  if (a.pid() <= 0 || !a.registrar(30s)) {
    cifra("agente entero: did not start or register (see %s)", registro_del_agente().c_str());
    return;
  }
  std::this_thread::sleep_for(2s);
  cifra("agente entero registrado, sin sesion: RSS %ld MiB", proc::memoria_de(a.pid(), "VmRSS:") / 1024);
  int n = 0;
  for (const char* cual : {"ligera", "pesada"}) {
    const std::string id = "E" + std::to_string(n++);
    const auto ap = a.abrir_sesion(id);
    if (!ap.error.empty()) {
      cifra("agente entero, escena %s: %s (%s)", cual, ap.error.c_str(), a.visto().c_str());
      continue;
    }
    std::fprintf(stderr, "whole agent, session %s: click -> first decoded picture %.0f ms\n", id.c_str(), ap.ms());
    double cpu = 0, s = 0;
    int cuadros = 0;
    long rss = 0, pico = 0;
    {
      escenas::Escena escena(cual);
      a.hasta([] { return false; }, 2s);
      const int c0 = cuadros_decodificados(a);
      const double cpu0 = proc::cpu_de(a.pid());
      const auto t0 = Reloj::now();
      a.hasta([] { return false; }, 20s);
      s = segundos(t0);
      cpu = (proc::cpu_de(a.pid()) - cpu0) / s;
      cuadros = cuadros_decodificados(a) - c0;
      rss = proc::memoria_de(a.pid(), "VmRSS:");
      pico = proc::memoria_de(a.pid(), "VmHWM:");
    }
    a.servidor().mandar({{"tipo", "cortar"}, {"sesion", id}, {"porQuien", "visor"}});
    a.registrar(30s);
    a.soltar_visor();
    std::this_thread::sleep_for(1s);
    cifra("agente entero 1920x1080, escena %s, %.0f s: CPU %.0f %% de un nucleo, RSS %ld MiB (pico %ld MiB), %.1f cuadros/s "
          "decodificados; RSS tras la sesion %ld MiB",
          cual, s, cpu * 100, rss / 1024, pico / 1024, cuadros / s, proc::memoria_de(a.pid(), "VmRSS:") / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 20;
  if (argc > 1) mib = static_cast<std::size_t>(std::atol(argv[1]));
  // "primera" after the size: only the consent-to-first-picture sessions.
  const bool solo_primera = argc > 2 && std::string_view(argv[2]) == "primera";
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  comun::devolver_bloques_grandes();  // as the agent does at start
  ayuda_todo::Entorno entorno("banco", "1920x1080x24", {"+extension", "GLX"});
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  g_entorno = &entorno;

  g_marcas = Marcas::poner();

  if (!solo_primera) canal_de_datos(mib * 1024 * 1024);
  consentimiento_a_imagen("1920x1080", 7);
  if (!solo_primera) agente_entero();
  if (entorno.pantalla("3840x2160x24")) consentimiento_a_imagen("3840x2160", 5);

  std::printf("== cifras ==\n");
  for (auto& c : g_cifras) std::printf("%s\n", c.c_str());
  return 0;
}
