// Whole sessions on one machine, for the end-to-end tests and the session benchmarks:
//
//   ayuda_todo::Entorno entorno("todo");        // first thing in main, before any thread
//   if (!entorno.listo()) ... entorno.error() ...
//   ayuda_todo::Escena e(entorno);               // the agent's loop + the signalling server
//   e.registrar();
//   auto a = e.abrir_sesion("S1");               // a fresh viewer up to its first decoded picture
//   if (!a.error.empty()) ...
//
// The environment is a private network namespace with only loopback (so nothing else is in
// the way, and the agent's ICE sees one address), a private Xvfb, and a scratch folder that
// holds the download folder and the viewer's files. The viewer is the independent aiortc one
// (tests/visor.py); the signalling server is the scripted one (tests/senal_servidor.py), and
// the scene carries the signalling between them as a real server would.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ayuda_red.hpp"
#include "ayuda_xvfb.hpp"
#include "estado.hpp"
#include "identidad.hpp"
#include "medios.hpp"
#include "red.hpp"
#include "registro.hpp"
#include "visor.hpp"
#include "x11.hpp"

namespace ayuda_todo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Brings the loopback interface of the current network namespace up.
inline bool subir_lo() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// A file of `bytes` pseudo-random bytes (the same for the same size).
inline fs::path archivo_al_azar(const fs::path& ruta, std::size_t bytes) {
  fs::create_directories(ruta.parent_path());
  std::mt19937_64 g(bytes);
  std::vector<std::uint64_t> b(1 << 17);
  std::ofstream f(ruta, std::ios::binary);
  for (std::size_t hecho = 0; hecho < bytes;) {
    for (auto& v : b) v = g();
    const std::size_t n = std::min(b.size() * 8, bytes - hecho);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
    hecho += n;
  }
  return ruta;
}

// The process's environment for whole sessions. Build it first thing in main: the network
// namespace can only be entered while the process has one thread.
class Entorno {
 public:
  explicit Entorno(const std::string& nombre, const std::string& geometria = "1280x720x24",
                   std::vector<std::string> extra = {})
      : extra_(std::move(extra)) {
    if (::unshare(CLONE_NEWNET) != 0 || !subir_lo()) {
      error_ = std::string("no private network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    if (!pantalla(geometria)) return;
    ayuda_red::preparar_entorno();
    carpeta_ = ayuda_red::carpeta() / nombre;
    fs::create_directories(carpeta_ / "descargas");
    fs::create_directories(carpeta_ / "config");
    fs::create_directories(carpeta_ / "visor");
    std::ofstream(carpeta_ / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (carpeta_ / "descargas").string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", (carpeta_ / "config").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    x11::preparar();
    (void)registro::instalar();
  }

  // Replaces the X server by a new one of the given geometry (DISPLAY follows it). Only
  // between sessions: the agent opens the display anew for every capture.
  bool pantalla(const std::string& geometria) {
    xvfb_.reset();
    ayuda_xvfb::Opciones o;
    o.geometria = geometria;
    o.extra = extra_;
    xvfb_ = std::make_unique<ayuda_xvfb::Xvfb>(o);
    if (!xvfb_->arrancado()) error_ = "Xvfb did not start";
    return xvfb_->arrancado();
  }

  bool listo() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The scratch folder: "descargas" (the agent's download folder), "visor" (the viewer's).
  const fs::path& carpeta() const { return carpeta_; }
  const std::string& display() const { return xvfb_->pantalla(); }

 private:
  std::vector<std::string> extra_;
  std::string error_;
  fs::path carpeta_;
  std::unique_ptr<ayuda_xvfb::Xvfb> xvfb_;
};

// A time the viewer reported ("reloj": the monotonic clock, which steady_clock reads too).
inline std::optional<Reloj::time_point> reloj_de(const json& informe, const char* clave = "reloj") {
  if (!informe.contains(clave) || !informe[clave].is_number()) return std::nullopt;
  return Reloj::time_point(std::chrono::duration_cast<Reloj::duration>(std::chrono::duration<double>(informe[clave].get<double>())));
}

// When the steps of opening a session happened, on the steady clock.
struct Apertura {
  std::string error;                  // empty when the session opened
  Reloj::time_point consentimiento;   // the user's acceptance was sent
  Reloj::time_point oferta;           // the viewer's offer was relayed to the agent
  Reloj::time_point hecho;            // the viewer's report that ended the opening (its first picture)
  // From the first picture's report: the first video packet came, the first frame was whole.
  std::optional<Reloj::time_point> primer_paquete, entero;
  double ms() const { return std::chrono::duration<double, std::milli>(hecho - consentimiento).count(); }
};

// The signalling server and the viewer of the current session, carrying the signalling
// between them. The agent is whatever registers with the server: the loop of this process
// (Escena) or the built executable (a benchmark).
class Puente {
 public:
  explicit Puente(const Entorno& entorno) : entorno_(entorno) {}
  virtual ~Puente() { visor_.reset(); }
  Puente(const Puente&) = delete;
  Puente& operator=(const Puente&) = delete;

  ayuda_red::ServidorSenal& servidor() { return servidor_; }
  pruebas::Visor& visor() { return *visor_; }
  bool hay_visor() const { return visor_ != nullptr; }
  const std::string& sesion() const { return sesion_; }
  void soltar_visor() { visor_.reset(); }

  // Carries the signalling between the server and the viewer; other frames are kept.
  void bombear(std::chrono::milliseconds espera = 10ms) {
    if (visor_ && oferta_enviada_) {
      while (auto c = visor_->esperar("candidato", 0ms))
        servidor_.mandar({{"tipo", "candidato"}, {"sesion", sesion_}, {"candidato", (*c)["candidato"]}});
    }
    auto t = servidor_.trama(espera);
    if (!t || !t->is_object()) return;
    const std::string tipo = t->value("tipo", "");
    if (visor_ && tipo == "respuesta") {
      respuestas_++;
      visor_->mandar({{"t", "respuesta"}, {"sdp", (*t)["sdp"]}});
    } else if (visor_ && tipo == "candidato") {
      if (respuestas_ == 0) candidato_antes_ = true;
      visor_->mandar({{"t", "candidato"}, {"candidato", (*t)["candidato"]}});
    } else {
      tramas_.push_back(*t);
    }
  }
  // Pumps until f() holds or the time is up; true when it held.
  bool hasta(const std::function<bool()>& f, std::chrono::milliseconds espera = 20s) {
    const auto fin = Reloj::now() + espera;
    while (Reloj::now() < fin) {
      if (f()) return true;
      bombear();
    }
    return f();
  }
  // The first frame of that type the server got and no one took yet.
  std::optional<json> trama(const std::string& tipo, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta(
        [&] {
          for (auto it = tramas_.begin(); it != tramas_.end(); ++it) {
            if (it->value("tipo", "") == tipo) {
              r = *it;
              tramas_.erase(it);
              return true;
            }
          }
          return false;
        },
        espera);
    return r;
  }
  // The viewer's state, polled while the signalling keeps flowing.
  std::optional<json> estado_visor(const std::function<bool(const json&)>& f, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta(
        [&] {
          auto e = visor_->preguntar({{"t", "estado"}}, 5s);
          if (e && f(*e)) r = e;
          return r.has_value();
        },
        espera);
    return r;
  }
  // A report of the viewer of that type, while the signalling keeps flowing.
  std::optional<json> informe(const std::string& t, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta([&] { return (r = visor_->esperar(t, 0ms)).has_value(); }, espera);
    return r;
  }

  // Registration: the first "registrar" (or the next one) answered.
  std::optional<json> registrar(std::chrono::milliseconds espera = 20s) {
    auto r = trama("registrar", espera);
    if (r) servidor_.mandar({{"tipo", "registrado"}, {"id", "123456789"}, {"ice", json::array()}});
    return r;
  }

  // A report of the viewer that ends the opening of a session.
  using Informe = std::function<bool(const json&)>;
  static bool primer_cuadro(const json& j) { return j.value("t", "") == "primer-cuadro"; }
  static bool conectado(const json& j) { return j.value("t", "") == "conexion" && j.value("estado", "") == "connected"; }

  // A session up to the first decoded picture (or up to the report `hecho`): a fresh viewer
  // makes its offer, the request goes out, `consentir` gives the user's consent once `pedida`
  // holds, the offer follows the acceptance (as the server relays it), then answer and
  // candidates. With `ofrecer_tras_consentir` the viewer makes its offer only once the
  // acceptance has come, as a helper's viewer that waits for it does; it is started and
  // answering before the request goes out, so that its own start-up is not timed.
  Apertura abrir(const std::string& sesion, const std::function<bool()>& pedida, const std::function<bool()>& consentir,
                 const Informe& hecho = primer_cuadro, bool ofrecer_tras_consentir = false) {
    Apertura a;
    const auto fallo = [&a](const char* m) {
      a.error = m;
      return a;
    };
    sesion_ = sesion;
    oferta_enviada_ = false;
    respuestas_ = 0;
    candidato_antes_ = false;
    std::vector<std::string> args{"--tubo", "--carpeta", (entorno_.carpeta() / "visor").string()};
    if (ofrecer_tras_consentir) args.push_back("--ofrecer-a-pedido");
    args.insert(args.end(), opciones_visor_.begin(), opciones_visor_.end());
    visor_ = std::make_unique<pruebas::Visor>(args, guion_visor_);
    std::optional<json> oferta;
    if (!ofrecer_tras_consentir && !(oferta = visor_->esperar("oferta", 30s))) return fallo("the viewer made no offer");
    if (ofrecer_tras_consentir && !visor_->preguntar({{"t", "estado"}}, 30s)) return fallo("the viewer did not start");
    if (!servidor_.mandar({{"tipo", "solicitud-sesion"}, {"sesion", sesion}, {"ice", json::array()}}))
      return fallo("the server did not send the request");
    if (!hasta(pedida)) return fallo("the request never reached the window");
    if (!consentir()) return fallo("no consent");
    a.consentimiento = Reloj::now();
    auto acepta = trama("respuesta-sesion");
    if (!acepta || (*acepta)["acepta"] != true) return fallo("no acceptance reached the server");
    if (ofrecer_tras_consentir) {
      visor_->mandar({{"t", "ofrecer"}});
      if (!(oferta = visor_->esperar("oferta", 30s))) return fallo("the viewer made no offer");
    }
    if (!servidor_.mandar({{"tipo", "oferta"}, {"sesion", sesion}, {"sdp", (*oferta)["sdp"]}}))
      return fallo("the server did not send the offer");
    a.oferta = Reloj::now();
    oferta_enviada_ = true;
    std::optional<json> fin;
    if (!hasta([&] { return (fin = visor_->esperar(hecho, 0ms)).has_value(); }, 30s))
      return fallo("the session did not open (no decoded video)");
    a.hecho = reloj_de(*fin).value_or(Reloj::now());
    a.primer_paquete = reloj_de(*fin, "reloj_paquete");
    a.entero = reloj_de(*fin, "reloj_entero");
    return a;
  }
  // Further options for the viewers of the sessions opened from now on (tests/visor.py's).
  void opciones_del_visor(std::vector<std::string> opciones) { opciones_visor_ = std::move(opciones); }
  // The viewer of the sessions opened from now on: a script in tests/ (tests/visor.py's
  // aiortc viewer unless told; tests/visor_chromium.py is headless Chromium).
  void guion_del_visor(std::string guion) { guion_visor_ = std::move(guion); }
  int respuestas() const { return respuestas_; }
  bool candidato_antes_de_la_respuesta() const { return candidato_antes_; }

 private:
  const Entorno& entorno_;
  ayuda_red::ServidorSenal servidor_{ayuda_red::Tls::Valido};
  std::unique_ptr<pruebas::Visor> visor_;
  std::vector<std::string> opciones_visor_;
  std::string guion_visor_ = "visor.py";
  std::deque<json> tramas_;
  std::string sesion_;
  int respuestas_ = 0;
  bool candidato_antes_ = false;
  bool oferta_enviada_ = false;
};

// The agent's signalling loop on a thread of this process, its view state and its window
// commands standing in for the window; a session that sends video counts as broken after
// `silencio_rtcp` without the viewer's reports.
class Escena : public Puente {
 public:
  explicit Escena(const Entorno& entorno, std::chrono::milliseconds silencio_rtcp = medios::kSilencioRtcp)
      : Puente(entorno) {
    auto [otx, orx] = comun::Canal<estado::Orden>::nuevo();
    ordenes_ = std::move(otx);
    vista_ = estado::nueva_vista(estado::Vista{});
    red::Arranque a;
    a.direccion = servidor().url();
    a.identidad = identidad::Identidad::cargar();
    a.equipo = "equipo-de-prueba";
    a.sistema = "Debian de prueba";
    a.vista = vista_;
    a.ordenes = std::move(orx);
    a.piezas = medios::piezas_del_sistema(silencio_rtcp);
    apagado_ = a.apagado;
    hilo_ = std::thread(red::hilo, std::move(a));
  }
  ~Escena() override {
    soltar_visor();
    ordenes_ = {};  // the window is gone: the network thread leaves
    servidor().soltar();
    if (hilo_.joinable()) hilo_.join();
  }

  bool ordenar(estado::Orden o) { return ordenes_.enviar(std::move(o)); }
  // The end of the process asked, as a signal asks it.
  red::Apagado& apagado() { return *apagado_; }
  template <typename F>
  auto ver(F&& f) {
    return vista_->con(std::forward<F>(f)).valor();
  }

  // The window shows the request, the user accepts.
  Apertura abrir_sesion(const std::string& sesion, const Informe& hecho = primer_cuadro) {
    return abrir(
        sesion,
        [&] {
          return ver([&](estado::Vista& v) {
            auto* s = std::get_if<estado::Solicitud>(&v.estado);
            return s && s->sesion == sesion;
          });
        },
        [&] { return ordenar(estado::orden::Aceptar{sesion}); }, hecho);
  }

 private:
  comun::Emisor<estado::Orden> ordenes_;
  estado::VistaCompartida vista_;
  std::shared_ptr<red::Apagado> apagado_;
  std::thread hilo_;
};

}  // namespace ayuda_todo
