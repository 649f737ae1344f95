// Figures of the direct session on loopback, in a private network namespace with Xvfb at
// 1920x1080 (run as root: scripts/banco_medios.sh):
//  1. a file each way over the agent's "datos" channel (s, MB/s), in rounds in turn with the
//     same bytes over a plain channel of a bare webrtcbin peer (par_webrtc.hpp) that sends the
//     same pieces as fast as its buffered amount allows; both clocks stop when the last byte
//     is at the receiver;
//  2. from the user's consent (a click on the built agent's window) to the first picture the
//     viewer decodes, beside consent to connected, with a scene on the screen and the viewer
//     started and answering before the request, its offer made after the consent, the click
//     1 s after the consent screen shows (and, apart, at once): each agent
//     started fresh, its first session apart from the later ones; each step of the first
//     picture from the agent's own log and the viewer's; the agent's resident memory idle,
//     in each session and after each of the first agent's ten sessions; at 1920x1080 and
//     3840x2160, with the aiortc viewer and with headless Chromium (tests/visor_chromium.py)
//     where it is installed;
//  3. the whole agent (the built executable, window included) during a session with the
//     light and the heavy scene: its CPU and memory beside the pictures the viewer decodes;
//     a session whose viewer decodes nothing is an error, not a figure.
// Otherwise the viewer is the independent aiortc one (tests/visor.py); its Python SCTP stack
// is part of every data-channel figure.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "../tests/ayuda_agente.hpp"
#include "../tests/ayuda_todo.hpp"
#include "entrada.hpp"
#include "escenas.hpp"
#include "par_webrtc.hpp"
#include "proc.hpp"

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

// "median [min-max]" of the non-negative values, with the format of one value.
std::string resumen(std::vector<double> v, const char* formato) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto uno = [formato](double x) {
    char b[32];
    std::snprintf(b, sizeof b, formato, x);
    return std::string(b);
  };
  return uno(mediana(v)) + " [" + uno(v.front()) + "-" + uno(v.back()) + "]";
}

// The agent's direct session, answered in this process over the agent's own code, with a
// still screen: the agent's side of the file figures.
class SesionDelAgente {
 public:
  SesionDelAgente() : guardia_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) obreros_.emplace_back([this] { io_.run(); });
  }
  ~SesionDelAgente() {
    if (d_) {
      d_->cerrar();
      d_.reset();
    }
    parar_ = true;
    if (cartero_.joinable()) cartero_.join();
    guardia_.reset();
    io_.stop();
    for (auto& t : obreros_) t.join();
  }
  // The session with viewer `v` up to an open "datos" channel.
  bool abrir(pruebas::Visor& v) {
    auto [stx, srx] = comun::Canal<senal::Saliente>::nuevo();
    auto [rtx, rrx] = comun::Canal<medios::Rota>::nuevo();
    rotas_ = std::move(rrx);
    auto oferta = v.esperar("oferta", 30s);
    if (!oferta) return false;
    medios::Contestacion c;
    c.sesion = "banco";
    c.oferta = (*oferta)["sdp"];
    c.pantalla = std::make_unique<PantallaQuieta>();
    c.teclado = std::make_unique<entrada::TecladoFalso>();
    c.vista = vista;
    c.salida = std::move(stx);
    c.rotas = std::move(rtx);
    c.trabajo = io_.get_executor();
    auto d = medios::contestar(std::move(c));
    if (!d) {
      std::fprintf(stderr, "contestar: %s\n", d.error().descripcion().c_str());
      return false;
    }
    d_ = std::move(*d);
    cartero_ = std::thread([this, &v, srx = std::move(srx)]() mutable {
      while (!parar_) {
        auto m = srx.recibir_por(20ms);
        if (!m) continue;
        if (auto* r = std::get_if<senal::saliente::Respuesta>(&*m)) v.mandar({{"t", "respuesta"}, {"sdp", r->sdp}});
        if (auto* k = std::get_if<senal::saliente::Candidato>(&*m))
          v.mandar({{"t", "candidato"}, {"candidato", k->candidato}});
      }
    });
    while (auto k = v.esperar("candidato", 1s))
      if (auto l = senal::leer_candidato((*k)["candidato"])) d_->agregar_candidato(*l);
    std::shared_ptr<intercambio::CanalDatos> canal;
    return ayuda_red::esperar([&] { return (canal = medios::canal_de_datos(*d_)) && canal->abierto(); }, 30s);
  }
  medios::Directo& directo() { return *d_; }

  estado::VistaCompartida vista = estado::nueva_vista(estado::Vista{});

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guardia_;
  std::vector<std::thread> obreros_;
  comun::Receptor<medios::Rota> rotas_;
  std::unique_ptr<medios::Directo> d_;
  std::atomic<bool> parar_{false};
  std::thread cartero_;
};

// The bare peer with viewer `v` up to an open "datos" channel; `relevo` carries the
// candidates both ways until `parar`.
bool abrir_par(par_webrtc::ParCrudo& par, pruebas::Visor& v, std::thread& relevo, std::atomic<bool>& parar) {
  auto oferta = v.esperar("oferta", 30s);
  if (!oferta) return false;
  auto respuesta = par.contestar((*oferta)["sdp"]);
  if (!respuesta) return false;
  v.mandar({{"t", "respuesta"}, {"sdp", *respuesta}});
  relevo = std::thread([&] {
    while (!parar) {
      for (auto& [linea, c] : par.candidatos())
        v.mandar({{"t", "candidato"}, {"candidato", {{"candidate", c}, {"sdpMLineIndex", linea}}}});
      if (auto k = v.esperar("candidato", 20ms)) {
        const json& c = (*k)["candidato"];
        if (c.is_object() && c.value("candidate", "") != "")
          par.agregar_candidato(c.value("sdpMLineIndex", 0u), c["candidate"].get<std::string>());
      }
    }
  });
  return par.esperar_canal(30s);
}

void canal_de_datos(std::size_t bytes) {
  const fs::path carpeta_visor = g_entorno->carpeta() / "visor";
  pruebas::Visor va({"--tubo", "--carpeta", carpeta_visor.string()});
  pruebas::Visor vb({"--tubo", "--carpeta", carpeta_visor.string()});
  SesionDelAgente agente;
  par_webrtc::ParCrudo par(intercambio::kTrozo);
  std::atomic<bool> parar{false};
  std::thread relevo;
  const bool listo_agente = agente.abrir(va);
  const bool listo_par = abrir_par(par, vb, relevo, parar);
  const double mb = static_cast<double>(bytes) / 1e6;
  if (!listo_agente || !listo_par) {
    cifra("datos: error: %s did not open its channel", listo_agente ? "the bare peer" : "the agent");
  } else {
    const fs::path sale = archivo("sale.bin", bytes);
    const fs::path entra = archivo("entra.bin", bytes);
    std::uint64_t al_visor = 0, al_par = 0;
    // Plain, peer to viewer: from the first piece to the viewer's count of the last byte.
    auto crudo_sale = [&] {
      al_visor += bytes;
      vb.mandar({{"t", "crudos"}, {"hasta", al_visor}});
      const auto t0 = Reloj::now();
      if (!par.enviar(bytes)) return -1.0;
      return vb.esperar("crudos", 600s) ? segundos(t0) : -1.0;
    };
    // Plain, viewer to peer: from the command to the last byte at the peer.
    auto crudo_entra = [&] {
      al_par += bytes;
      const auto t0 = Reloj::now();
      vb.mandar({{"t", "rafaga"}, {"bytes", bytes}});
      return par.esperar_recibidos(al_par, 600s) ? segundos(t0) : -1.0;
    };
    // The exchange's file, agent to viewer: from the send to the file in the viewer's folder.
    auto archivo_sale = [&] {
      const auto t0 = Reloj::now();
      agente.directo().mandar_archivo(sale.string());
      return va.esperar("archivo-recibido", 600s) ? segundos(t0) : -1.0;
    };
    // The exchange's file, viewer to agent, from the user's acceptance to the file in place.
    int recibidos = 0;
    auto archivo_entra = [&] {
      const std::string id = "b" + std::to_string(++recibidos);
      va.mandar({{"t", "archivo"}, {"ruta", entra.string()}, {"id", id}});
      ayuda_red::esperar(
          [&] { return agente.vista->con([](estado::Vista& x) { return x.oferta_archivo.has_value(); }).valor(); }, 30s);
      const auto t0 = Reloj::now();
      agente.directo().aceptar_archivo(id);
      const bool ok = ayuda_red::esperar(
          [&] {
            return agente.vista->con([&](estado::Vista& x) {
              int n = 0;
              for (auto& t : x.transferencias) n += t.entrante && t.estado == estado::EstadoTransferencia::Entregado;
              return n >= recibidos;
            }).valor();
          },
          600s);
      std::error_code ec;
      fs::remove_all(g_entorno->carpeta() / "descargas" / "Tolmira", ec);
      return ok ? segundos(t0) : -1.0;
    };
    // Rounds, each way in turn and the two alternating which goes first, so that the
    // machine's ups and downs fall on both alike.
    // A first round, not counted, warms up both SCTP associations and the viewer.
    constexpr int kRondas = 5;  // a transfer takes about a second; the viewer's speed varies twofold
    std::vector<double> cs, ce, as, ae, rs, re;
    for (double s : {archivo_sale(), crudo_sale(), archivo_entra(), crudo_entra()})
      if (s < 0) std::fprintf(stderr, "data warm-up: a transfer did not finish\n");
    for (int r = 0; r < kRondas; ++r) {
      if (r % 2 == 0) {
        as.push_back(archivo_sale());
        cs.push_back(crudo_sale());
        ae.push_back(archivo_entra());
        ce.push_back(crudo_entra());
      } else {
        cs.push_back(crudo_sale());
        as.push_back(archivo_sale());
        ce.push_back(crudo_entra());
        ae.push_back(archivo_entra());
      }
      rs.push_back(as.back() > 0 && cs.back() > 0 ? cs.back() / as.back() : -1);
      re.push_back(ae.back() > 0 && ce.back() > 0 ? ce.back() / ae.back() : -1);
      std::fprintf(stderr, "data round %d: file out %.2f s, plain out %.2f s, file in %.2f s, plain in %.2f s\n", r + 1,
                   as.back(), cs.back(), ae.back(), ce.back());
    }
    auto velocidad = [mb](std::vector<double> s) {
      for (double& x : s) x = x > 0 ? mb / x : -1;
      return s;
    };
    for (int sentido = 0; sentido < 2; ++sentido) {
      const auto& a = sentido ? ae : as;
      const auto& c = sentido ? ce : cs;
      const bool error = std::any_of(a.begin(), a.end(), [](double x) { return x < 0; }) ||
                         std::any_of(c.begin(), c.end(), [](double x) { return x < 0; });
      cifra("datos %s %.0f MB, mediana [rango] de %d%s: archivo %s MB/s, canal simple %s MB/s, archivo / simple %s",
            sentido ? "visor->agente" : "agente->visor", mb, kRondas, error ? " (ERROR: a transfer did not finish)" : "",
            resumen(velocidad(a), "%.1f").c_str(), resumen(velocidad(c), "%.1f").c_str(),
            resumen(sentido ? re : rs, "%.2f").c_str());
    }
    std::error_code ec;
    fs::remove(sale, ec);
    fs::remove(entra, ec);
    for (const auto& x : fs::directory_iterator(carpeta_visor, ec)) fs::remove_all(x.path(), ec);
    fs::remove_all(g_entorno->carpeta() / "descargas" / "Tolmira", ec);
  }
  parar = true;
  if (relevo.joinable()) relevo.join();
}

// ---- 3. The whole agent, window included, during a session ----

// Where the whole agent's own log goes.
std::string registro_del_agente() { return std::string(TOLMIRA_BINARIOS_DIR) + "/agente_entero.log"; }

// The built agent with its log where the benchmark reads it; the viewer makes its offer
// after the consent, as a helper's viewer that waits for it does; the user clicks `lectura`
// after the consent screen shows (a person reads it for a second or more; the encoder for
// the screen is made meanwhile).
class AgenteEntero : public ayuda_agente::AgenteEntero {
 public:
  explicit AgenteEntero(const ayuda_todo::Entorno& e, std::chrono::milliseconds lectura = 1s)
      : ayuda_agente::AgenteEntero(
            e, {.registro = registro_del_agente(), .gracia = 5s, .ofrecer_tras_consentir = true, .lectura = lectura}) {}
  long rss_mib() const { return proc::memoria_de(pid(), "VmRSS:") / 1024; }
};

int cuadros_decodificados(ayuda_todo::Puente& a) {
  auto e = a.visor().preguntar({{"t", "estado"}});
  return e ? (*e)["cuadros"].get<int>() : -1;
}

// A session's end as the viewer's side asks for it, and the agent back at its ready screen.
void cortar(AgenteEntero& a, const std::string& id) {
  a.servidor().mandar({{"tipo", "cortar"}, {"sesion", id}, {"porQuien", "visor"}});
  a.registrar(30s);
  a.soltar_visor();
  std::this_thread::sleep_for(1s);
}

// ---- 2. Consent to the first decoded picture, and the agent's memory ----

// The moments the agent's own log gives (the time at the start of each line, UTC, to the
// microsecond), as steady-clock times.
std::optional<Reloj::time_point> en_el_registro(const std::string& marca, Reloj::time_point desde) {
  std::ifstream f(registro_del_agente());
  const auto desfase = std::chrono::system_clock::now().time_since_epoch() - Reloj::now().time_since_epoch();
  std::string l;
  while (std::getline(f, l)) {
    if (l.find(marca) == std::string::npos) continue;
    std::tm t{};
    int us = 0;
    if (std::sscanf(l.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &us) != 7)
      continue;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const auto sis = std::chrono::seconds(timegm(&t)) + std::chrono::microseconds(us);
    const Reloj::time_point cuando(std::chrono::duration_cast<Reloj::duration>(sis - desfase));
    if (cuando >= desde) return cuando;
  }
  return std::nullopt;
}

// The steps between the user's consent and the first picture the viewer decodes, from the
// agent's own log (the first line of each mark after the consent), the offer's relay from
// this side, and from the viewer its first video packet, its first whole frame and the decode.
struct Paso {
  const char* nombre;
  const char* linea;  // the agent's log line that marks it; null: this side or the viewer tells
};
constexpr Paso kPasos[] = {
    {"oferta entregada", nullptr},
    {"captura arrancada", "Capturando "},

    {"respuesta hecha", "video: negociado "},
    {"IDR hecha a la espera del enlace", "video: imagen clave hecha a la espera del enlace"},
    {"enlace arriba (ICE+DTLS)", "Conexion directa: connected"},
    {"imagen clave tomada", "video: imagen clave pedida por el agente"},
    {"primera imagen a la pista", "video: cuadro 1 de "},
    {"primera imagen enviada", "video: 1 cuadros entregados"},
    {"primer paquete en el visor", nullptr},
    {"cuadro entero en el visor", nullptr},
    {"primera imagen decodificada", nullptr},
};
constexpr std::size_t kNumPasos = sizeof kPasos / sizeof kPasos[0];
constexpr std::size_t kEnlace = 4;  // the link up: what "connected" means below
using Fila = std::array<double, kNumPasos>;  // ms after consent; negative when not seen

double ms_entre(Reloj::time_point a, std::optional<Reloj::time_point> b) {
  return b ? std::chrono::duration<double, std::milli>(*b - a).count() : -1;
}

Fila pasos(const ayuda_todo::Apertura& ap) {
  Fila f{};
  f[0] = ms_entre(ap.consentimiento, ap.oferta);
  // The link's own marks are looked for from the link on (the key frame taken after it).
  for (std::size_t i = 1; i + 1 < kNumPasos; ++i) {
    if (!kPasos[i].linea) continue;
    auto desde = ap.consentimiento;
    if (i > kEnlace && f[kEnlace] >= 0)
      desde += std::chrono::duration_cast<Reloj::duration>(std::chrono::duration<double, std::milli>(f[kEnlace]));
    f[i] = ms_entre(ap.consentimiento, en_el_registro(kPasos[i].linea, desde));
  }
  f[kNumPasos - 3] = ms_entre(ap.consentimiento, ap.primer_paquete);
  f[kNumPasos - 2] = ms_entre(ap.consentimiento, ap.entero);
  f[kNumPasos - 1] = ap.ms();
  return f;
}

std::string lista(const std::vector<long>& v) {
  std::string r;
  for (long k : v) r += (r.empty() ? "" : " ") + std::to_string(k);
  return r;
}

// The viewers the first picture is timed with: the project's aiortc viewer, and headless
// Chromium where it is installed.
struct VisorDePrueba {
  const char* nombre;
  const char* guion;  // in tests/
};
constexpr VisorDePrueba kAiortc{"aiortc", "visor.py"}, kChromium{"Chromium", "visor_chromium.py"};

bool hay_chromium() {
  if (const char* c = std::getenv("TOLMIRA_CHROMIUM"); c && *c) return access(c, X_OK) == 0;
  const char* ruta = std::getenv("PATH");
  std::string_view resto = ruta ? ruta : "";
  while (!resto.empty()) {
    const auto k = resto.find(':');
    const std::string dir(resto.substr(0, k));
    if (!dir.empty() && access((dir + "/chromium").c_str(), X_OK) == 0) return true;
    resto = k == std::string_view::npos ? std::string_view{} : resto.substr(k + 1);
  }
  return false;
}

// `agentes` fresh starts of the built agent on the current screen with the light scene on
// it, the first with `sesiones_primero` sessions one after another (its memory after each),
// the others with `sesiones` each; `visor` is the viewer of every session; the user clicks
// `lectura` after the consent screen shows.
void primera_imagen(const char* pantalla_, int agentes, int sesiones_primero, int sesiones, const VisorDePrueba& visor,
                    std::chrono::milliseconds lectura = 1s) {
  const std::string rotulo = std::string(pantalla_) + " visor " + visor.nombre + (lectura > 0ms ? "" : " clic al instante");
  const char* pantalla = rotulo.c_str();
  std::vector<Fila> primeras, siguientes;
  std::vector<long> reposo, en_sesion;
  std::vector<std::vector<long>> tras_sesion;
  int errores = 0, intentos = 0;
  for (int r = 0; r < agentes; ++r) {
    escenas::Escena escena("ligera");
    AgenteEntero a(*g_entorno, lectura);
    a.guion_del_visor(visor.guion);
    if (a.pid() <= 0 || !a.registrar(30s)) {
      cifra("%s: error: the agent did not start or register (see %s)", pantalla, registro_del_agente().c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    a.al_frente();
    reposo.push_back(a.rss_mib());
    tras_sesion.emplace_back();
    const int n = r == 0 ? sesiones_primero : sesiones;
    for (int i = 0; i < n; ++i) {
      ++intentos;
      const std::string id = "P" + std::to_string(r) + "-" + std::to_string(i);
      const auto ap = a.abrir_sesion(id);
      if (!ap.error.empty()) {
        ++errores;
        std::fprintf(stderr, "%s agent %d session %d: error: %s (%s)\n", pantalla, r + 1, i + 1, ap.error.c_str(),
                     a.visto().c_str());
        cortar(a, id);
        tras_sesion.back().push_back(a.rss_mib());
        continue;
      }
      const Fila f = pasos(ap);
      (i == 0 ? primeras : siguientes).push_back(f);
      std::fprintf(stderr, "%s agent %d session %d: consent -> connected %.0f ms, -> first decoded picture %.0f ms\n",
                   pantalla, r + 1, i + 1, f[kEnlace], ap.ms());
      a.hasta([] { return false; }, 2s);
      en_sesion.push_back(a.rss_mib());
      cortar(a, id);
      tras_sesion.back().push_back(a.rss_mib());
    }
  }
  auto columna = [](const std::vector<Fila>& filas, std::size_t p) {
    std::vector<double> v;
    for (const auto& f : filas) v.push_back(f[p]);
    return v;
  };
  auto cociente = [](const std::vector<Fila>& filas) {
    std::vector<double> v;
    for (const auto& f : filas) v.push_back(f[kEnlace] > 0 ? f[kNumPasos - 1] / f[kEnlace] : -1);
    return v;
  };
  auto detalle = [&](const std::vector<Fila>& filas) {
    std::string d;
    for (std::size_t p = 0; p + 1 < kNumPasos; ++p)
      d += std::string(p ? ", " : "") + kPasos[p].nombre + " " + resumen(columna(filas, p), "%.0f");
    return d;
  };
  if (errores) cifra("%s ERROR: %d of %d sessions did not reach a decoded picture", pantalla, errores, intentos);
  for (int cual = 0; cual < 2; ++cual) {
    const auto& filas = cual ? siguientes : primeras;
    cifra("%s %s (%zu): consentimiento -> primer cuadro decodificado %s ms, -> conectado %s ms, "
          "primer cuadro / conectado %s",
          pantalla, cual ? "siguientes sesiones" : "primera sesion de cada agente", filas.size(),
          resumen(columna(filas, kNumPasos - 1), "%.0f").c_str(), resumen(columna(filas, kEnlace), "%.0f").c_str(),
          resumen(cociente(filas), "%.2f").c_str());
    cifra("%s  pasos (ms tras consentir, mediana [rango]): %s", pantalla, detalle(filas).c_str());
  }
  cifra("%s  RSS del agente, MiB: en reposo %s; en sesion %s", pantalla, lista(reposo).c_str(), lista(en_sesion).c_str());
  for (std::size_t r = 0; r < tras_sesion.size(); ++r)
    cifra("%s  RSS del agente %zu tras cada sesion, MiB: %s", pantalla, r + 1, lista(tras_sesion[r]).c_str());
}

// ---- 3. The whole agent during a session ----

// One session per scene: the agent's CPU (all its threads, the window's drawing too) and
// memory while the scene runs, the pictures the viewer decodes, the memory after the session.
void agente_entero() {
  AgenteEntero a(*g_entorno);
  if (a.pid() <= 0 || !a.registrar(30s)) {
    cifra("agente entero: error: did not start or register (see %s)", registro_del_agente().c_str());
    return;
  }
  std::this_thread::sleep_for(2s);
  cifra("agente entero registrado, sin sesion: RSS %ld MiB", a.rss_mib());
  int n = 0;
  for (const char* cual : {"ligera", "pesada"}) {
    const std::string id = "E" + std::to_string(n++);
    const auto ap = a.abrir_sesion(id);
    if (!ap.error.empty()) {
      cifra("agente entero, escena %s: error: %s (%s)", cual, ap.error.c_str(), a.visto().c_str());
      cortar(a, id);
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
      const int c1 = cuadros_decodificados(a);
      cuadros = c0 < 0 || c1 < 0 ? -1 : c1 - c0;
      rss = a.rss_mib();
      pico = proc::memoria_de(a.pid(), "VmHWM:") / 1024;
    }
    cortar(a, id);
    if (cuadros <= 0) {
      cifra("agente entero 1920x1080, escena %s: ERROR: the viewer decoded no picture in %.0f s (CPU %.0f %% of a core)",
            cual, s, cpu * 100);
      continue;
    }
    cifra("agente entero 1920x1080, escena %s, %.0f s: CPU %.0f %% de un nucleo, RSS %ld MiB (pico %ld MiB), %.1f cuadros/s "
          "decodificados; RSS tras la sesion %ld MiB",
          cual, s, cpu * 100, rss, pico, cuadros / s, a.rss_mib());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 20;
  if (argc > 1) mib = static_cast<std::size_t>(std::atol(argv[1]));
  // After the size, "primera": only the consent-to-first-picture sessions; "datos": only the
  // data channel; "2160": only the consent-to-first-picture sessions at 3840x2160.
  const bool solo_2160 = argc > 2 && std::string_view(argv[2]) == "2160";
  const bool solo_primera = solo_2160 || (argc > 2 && std::string_view(argv[2]) == "primera");
  const bool solo_datos = argc > 2 && std::string_view(argv[2]) == "datos";
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  comun::devolver_bloques_grandes();  // as the agent does at start
  ayuda_todo::Entorno entorno("banco", "1920x1080x24", {"+extension", "GLX"});
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  g_entorno = &entorno;

  if (!solo_primera) canal_de_datos(mib * 1024 * 1024);
  if (!solo_datos) {
    const bool chromium = hay_chromium();
    if (!chromium) cifra("Chromium is not installed (bash scripts/instalar.sh banco): its first-picture rows are left out");
    if (!solo_2160) {
      primera_imagen("1920x1080", 5, 10, 2, kAiortc);
      if (chromium) primera_imagen("1920x1080", 5, 10, 2, kChromium);
      // What a click the moment the consent screen shows costs: the encoder is still being made.
      primera_imagen("1920x1080", 3, 2, 2, kAiortc, 0ms);
    }
    if (!solo_primera) agente_entero();
    if (entorno.pantalla("3840x2160x24")) {
      primera_imagen("3840x2160", 3, 3, 2, kAiortc);
      if (chromium) primera_imagen("3840x2160", 3, 3, 2, kChromium);
      primera_imagen("3840x2160", 3, 2, 2, kAiortc, 0ms);
    }
  }

  std::printf("== cifras ==\n");
  for (auto& c : g_cifras) std::printf("%s\n", c.c_str());
  return 0;
}
