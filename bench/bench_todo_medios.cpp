// Figures of the direct session on loopback, in a private network namespace with Xvfb at
// 1920x1080 (run as root: scripts/banco_medios.sh):
//  1. a file each way over the "datos" channel (s, MB/s), next to the raw throughput of the
//     same kind of channel, no protocol, measured in the same run;
//  2. time from the user's consent to the first picture decoded by the viewer;
//  3. the agent's CPU and resident memory during a 1920x1080 session with a changing screen.
// The viewer is the independent aiortc one (tests/visor.py); its Python SCTP stack is part of
// every data-channel figure.
#include <X11/Xlib.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../tests/ayuda_todo.hpp"
#include "entrada.hpp"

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

long rss_kib(const char* clave) {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(clave, 0) == 0) return std::atol(l.c_str() + std::strlen(clave));
  return -1;
}

double cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class PantallaQuieta : public captura::Pantalla {
 public:
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds) override { return std::nullopt; }
  std::uint32_t ancho() const override { return 1920; }
  std::uint32_t alto() const override { return 1080; }
};

// ---- 1. The data channel ----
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
  auto d = medios::contestar(std::move(c), [](medios::Video v) {
    while (v.seguir->load()) std::this_thread::sleep_for(50ms);
  });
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
    // Raw, agent to viewer.
    std::vector<std::uint8_t> trozo(16384, 7);
    auto t0 = Reloj::now();
    for (std::size_t n = 0; n < bytes; n += trozo.size()) {
      while (canal->pendiente() > intercambio::kUmbralPendiente) std::this_thread::sleep_for(200us);
      if (!canal->mandar_binario(trozo.data(), trozo.size())) break;
    }
    // Asked seldom: every question is work for the viewer's one event loop.
    while (segundos(t0) < 600) {
      auto r = v.preguntar({{"t", "crudos"}});
      if (r && (*r)["bytes"].get<std::size_t>() >= bytes) break;
      std::this_thread::sleep_for(20ms);
    }
    const double crudo_sale = segundos(t0);
    // Raw, viewer to agent.
    auto r = v.preguntar({{"t", "rafaga"}, {"bytes", bytes}}, 600s);
    const double crudo_entra = r ? (*r)["s"].get<double>() : -1;
    // The exchange's file, agent to viewer.
    const fs::path sale = archivo("sale.bin", bytes);
    t0 = Reloj::now();
    (*d)->mandar_archivo(sale.string());
    auto rec = v.esperar("archivo-recibido", 600s);
    const double archivo_sale = rec ? segundos(t0) : -1;
    // The exchange's file, viewer to agent.
    const fs::path entra = archivo("entra.bin", bytes);
    v.mandar({{"t", "archivo"}, {"ruta", entra.string()}, {"id", "b1"}});
    ayuda_red::esperar([&] { return vista->con([](estado::Vista& x) { return x.oferta_archivo.has_value(); }).valor(); }, 30s);
    t0 = Reloj::now();
    (*d)->aceptar_archivo("b1");
    const bool ok = ayuda_red::esperar([&] {
      return vista->con([](estado::Vista& x) {
        for (auto& t : x.transferencias)
          if (t.entrante && t.estado == estado::EstadoTransferencia::Entregado) return true;
        return false;
      }).valor();
    }, 600s);
    const double archivo_entra = ok ? segundos(t0) : -1;
    cifra("datos agente->visor %.0f MB: archivo %.2f s (%.1f MB/s), crudo %.2f s (%.1f MB/s), razon %.2f", mb,
          archivo_sale, mb / archivo_sale, crudo_sale, mb / crudo_sale, crudo_sale / archivo_sale);
    cifra("datos visor->agente %.0f MB: archivo %.2f s (%.1f MB/s), crudo %.2f s (%.1f MB/s), razon %.2f", mb,
          archivo_entra, mb / archivo_entra, crudo_entra, mb / crudo_entra, crudo_entra / archivo_entra);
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

// ---- 2 and 3: whole sessions through the signalling loop ----
void sesiones() {
  ayuda_todo::Escena a(*g_entorno);
  if (!a.registrar()) return;
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    std::string id = "B";
    id += std::to_string(i);
    const auto ap = a.abrir_sesion(id);
    if (!ap.error.empty()) std::fprintf(stderr, "session %s: %s\n", id.c_str(), ap.error.c_str());
    std::fprintf(stderr, "consent -> first frame: %.0f ms\n", ap.ms());
    if (ap.error.empty()) t.push_back(ap.ms());
    if (i < 4) {
      a.ordenar(estado::orden::Cortar{id});
      a.registrar(10s);
      a.soltar_visor();
    }
  }
  if (!t.empty()) {
    std::sort(t.begin(), t.end());
    cifra("consentimiento -> primer cuadro decodificado: mediana %.0f ms, min %.0f ms, max %.0f ms (%zu sesiones)",
          t[t.size() / 2], t.front(), t.back(), t.size());
  }

  // 3. A changing 1920x1080 screen for 20 s: the agent's own CPU and memory.
  Display* d = XOpenDisplay(nullptr);
  std::atomic<bool> seguir{true};
  std::thread animar([&] {
    const Window raiz = DefaultRootWindow(d);
    GC gc = XCreateGC(d, raiz, 0, nullptr);
    for (int n = 0; seguir; ++n) {
      XSetForeground(d, gc, 0x203040 + static_cast<unsigned>(n % 64) * 0x010203);
      XFillRectangle(d, raiz, gc, (n * 37) % 1600, (n * 23) % 800, 320, 240);
      XSync(d, False);
      std::this_thread::sleep_for(33ms);
    }
    XFreeGC(d, gc);
  });
  std::this_thread::sleep_for(2s);
  const int antes = a.visor().preguntar({{"t", "estado"}})->at("cuadros").get<int>();
  const double c0 = cpu_s();
  const auto t0 = Reloj::now();
  while (segundos(t0) < 20) {
    a.bombear();
    std::this_thread::sleep_for(5ms);
  }
  const double cpu = (cpu_s() - c0) / segundos(t0);
  const int despues = a.visor().preguntar({{"t", "estado"}})->at("cuadros").get<int>();
  seguir = false;
  animar.join();
  XCloseDisplay(d);
  cifra("sesion 1920x1080 con pantalla cambiando, 20 s: CPU %.0f %% de un nucleo, RSS %ld MiB (pico %ld MiB), %.1f cuadros/s "
        "decodificados",
        cpu * 100, rss_kib("VmRSS:") / 1024, rss_kib("VmHWM:") / 1024, (despues - antes) / 20.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 200;
  if (argc > 1) mib = static_cast<std::size_t>(std::atol(argv[1]));
  ayuda_todo::Entorno entorno("banco", "1920x1080x24");
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  g_entorno = &entorno;

  canal_de_datos(mib * 1024 * 1024);
  sesiones();

  std::printf("\n");
  for (auto& c : g_cifras) std::printf("%s\n", c.c_str());
  return 0;
}
