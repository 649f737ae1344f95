// The direct session with the viewer over GStreamer's webrtcbin: the answer to its offer,
// ICE server settings, the peer-connection handlers (connection state, RTCP and DTLS
// watchers, the control channel), the pipeline, the sample writer and the session itself.
// Beside it: the SDP touch-up and fingerprints (medios_sdp.cpp), the data-channel adapter
// (medios_canal.cpp), the log bridge (medios_registro.cpp), the video thread and key-frame
// requests (medios_video.cpp).
#include "medios_interno.hpp"

#include <gst/app/gstappsrc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "entrada.hpp"
#include "intercambio.hpp"
#include "registro.hpp"
#include "x11.hpp"

namespace medios {

std::string error_glib(GError* e, const char* si_no) {
  std::string s = e && e->message ? e->message : si_no;
  if (e) g_error_free(e);
  return s;
}

namespace {

// ---- small RAII helpers ----

struct Suelta {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Suelta>;

struct SueltaSdp {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using Descripcion = std::unique_ptr<GstWebRTCSessionDescription, SueltaSdp>;

// Emits an action signal that takes a promise and waits for its reply, at most `plazo`: a
// stack that never replies must not hold up whoever waits. The reply structure stays owned
// by the promise, which the caller keeps alive; a promise given up on is interrupted, and a
// late reply to it is dropped by GStreamer.
struct Espera {
  struct Aviso {
    std::mutex m;
    std::condition_variable cv;
    bool listo = false;
  };
  std::shared_ptr<Aviso> aviso = std::make_shared<Aviso>();
  bool vencida = false;  // given up on
  GstPromise* p = gst_promise_new_with_change_func(
      +[](GstPromise*, gpointer d) {
        registro::desde_c(kObjetivo, "GstPromise", [&] {
          auto& a = *static_cast<std::shared_ptr<Aviso>*>(d);
          {
            std::lock_guard<std::mutex> g(a->m);
            a->listo = true;
          }
          a->cv.notify_all();
        });
      },
      new std::shared_ptr<Aviso>(aviso), +[](gpointer d) { delete static_cast<std::shared_ptr<Aviso>*>(d); });
  ~Espera() { gst_promise_unref(p); }
  // The reply, or the error the stack put in it, or a failure once `plazo` has passed.
  comun::Resultado<const GstStructure*> esperar(const char* que, std::chrono::milliseconds plazo) {
    bool a_tiempo = false;
    {
      std::unique_lock<std::mutex> g(aviso->m);
      a_tiempo = aviso->cv.wait_for(g, plazo, [&] { return aviso->listo; });
    }
    if (!a_tiempo) {
      vencida = true;
      gst_promise_interrupt(p);
      return comun::Fallo("webrtcbin no contesto a tiempo (" + std::string(que) + ", " + std::to_string(plazo.count()) +
                          " ms)");
    }
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return comun::Fallo(std::string(que) + ": sin respuesta");
    const GstStructure* r = gst_promise_get_reply(p);
    if (!r) return static_cast<const GstStructure*>(nullptr);
    if (gst_structure_has_field(r, "error")) {
      GError* e = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
      return comun::Fallo(error_glib(e, que));
    }
    return r;
  }
};

// webrtcbin's offer ("create-offer") or answer ("create-answer"), as SDP text.
comun::Resultado<std::string> describir(GstElement* webrtc, const char* que,
                                        std::chrono::milliseconds plazo = kPlazoPila) {
  const bool oferta = std::strcmp(que, "create-offer") == 0;
  Espera e;
  g_signal_emit_by_name(webrtc, que, nullptr, e.p);
  auto r = e.esperar(que, plazo);
  if (!r) return r.error();
  GstWebRTCSessionDescription* hecha = nullptr;
  if (!*r || !gst_structure_get(*r, oferta ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &hecha, nullptr) ||
      !hecha)
    return comun::Fallo(oferta ? "no se pudo hacer la oferta" : "no se pudo hacer la respuesta");
  Descripcion d(hecha);
  return texto_sdp(d->sdp);
}

const char* nombre_tipo(GstWebRTCKind k) {
  switch (k) {
    case GST_WEBRTC_KIND_AUDIO: return "Audio";
    case GST_WEBRTC_KIND_VIDEO: return "Video";
    default: return "Unspecified";
  }
}

const char* nombre_direccion(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return "Sendrecv";
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return "Sendonly";
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return "Recvonly";
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return "Inactive";
    default: return "Unspecified";
  }
}

bool es_sin_reserva(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "host[:port]" of an ICE URL with its scheme taken off; the port defaults to `defecto`.
comun::Resultado<std::string> anfitrion_y_puerto(std::string_view resto, int defecto) {
  std::string host;
  std::string_view puerto;
  if (!resto.empty() && resto.front() == '[') {
    const auto fin = resto.find(']');
    if (fin == std::string_view::npos) return comun::Fallo("direccion IPv6 sin cerrar");
    host = std::string(resto.substr(0, fin + 1));
    resto.remove_prefix(fin + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return comun::Fallo("basura tras la direccion");
      puerto = resto.substr(1);
    }
  } else {
    const auto dos = resto.find(':');
    host = std::string(resto.substr(0, dos));
    if (dos != std::string_view::npos) puerto = resto.substr(dos + 1);
  }
  if (host.empty()) return comun::Fallo("sin anfitrion");
  for (unsigned char c : host)
    if (!(es_sin_reserva(c) || c == '[' || c == ']' || c == ':')) return comun::Fallo("anfitrion invalido");
  int p = defecto;
  if (!puerto.empty() || (resto.size() && resto.back() == ':')) {
    if (puerto.empty() || puerto.size() > 5) return comun::Fallo("puerto invalido");
    p = 0;
    for (char c : puerto) {
      if (c < '0' || c > '9') return comun::Fallo("puerto invalido");
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return comun::Fallo("puerto fuera de rango");
  }
  return host + ":" + std::to_string(p);
}

// True when no interface but loopback has an address: a machine (or a network namespace)
// with loopback alone.
bool solo_bucle() {
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return false;
  bool otra = false;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) otra = true;
  }
  freeifaddrs(lista);
  return !otra;
}

// libnice leaves loopback out of its host candidates, so with loopback alone there would be
// none at all: give it 127.0.0.1 by hand. libnice is already loaded by the nice plugin.
void usar_bucle(GObject* agente) {
  void* lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) {
    log()->warn("Solo hay loopback y no se encontro libnice para usarlo");
    return;
  }
  using Nueva = void* (*)();
  using Fijar = gboolean (*)(void*, const gchar*);
  using Agregar = gboolean (*)(GObject*, const void*);
  using Soltar = void (*)(void*);
  auto nueva = reinterpret_cast<Nueva>(dlsym(lib, "nice_address_new"));
  auto fijar = reinterpret_cast<Fijar>(dlsym(lib, "nice_address_set_from_string"));
  auto agregar = reinterpret_cast<Agregar>(dlsym(lib, "nice_agent_add_local_address"));
  auto soltar = reinterpret_cast<Soltar>(dlsym(lib, "nice_address_free"));
  if (nueva && fijar && agregar && soltar) {
    void* dir = nueva();
    if (fijar(dir, "127.0.0.1") && agregar(agente, dir)) log()->debug("Solo hay loopback: ICE usa 127.0.0.1");
    soltar(dir);
  }
  dlclose(lib);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure pieces
// ---------------------------------------------------------------------------

Capacidad capacidad_h264() {
  Capacidad c;
  c.tipo_mime = "video/H264";
  c.reloj = 90000;
  c.canales = 0;
  c.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  return c;
}

bool pide_imagen_clave(unsigned tipo, unsigned formato) {
  // Payload-specific feedback: picture loss (RFC 4585) or full intra request (RFC 5104).
  return tipo == 206 && (formato == 1 || formato == 4);
}

bool es_imagen_clave(const std::uint8_t* p, std::size_t n) {
  // Annex B: look for a NAL unit of type 5 (IDR slice) after any start code.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if ((p[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

void Escritor::tomar(std::vector<std::vector<std::uint8_t>> lote) {
  if (terminado_ || lote.empty()) return;
  if (!enlazado_->load()) {
    tirados_ += lote.size();
    esperar_clave_ = true;
    return;
  }
  std::size_t desde = 0;
  if (lote.size() > kMaxEnCola) {
    // Behind: keep only what follows the newest IDR, or nothing and ask for one.
    desde = lote.size();
    for (std::size_t i = lote.size(); i-- > 0;) {
      if (es_imagen_clave(lote[i].data(), lote[i].size())) {
        desde = i;
        break;
      }
    }
    if (lote.size() - desde > kMaxEnCola) desde = lote.size();
    tirados_ += desde;
    if (desde == lote.size()) saltar_a_clave();
  }
  for (std::size_t i = desde; i < lote.size() && !terminado_; ++i) escribir(std::move(lote[i]));
}

void Escritor::saltar_a_clave() {
  esperar_clave_ = true;
  pedir_->pedir(PedidoDeClave::Origen::Agente);
}

void Escritor::escribir(std::vector<std::uint8_t> cuadro) {
  if (esperar_clave_) {
    if (!es_imagen_clave(cuadro.data(), cuadro.size())) {
      ++tirados_;
      pedir_->pedir(PedidoDeClave::Origen::Agente);
      return;
    }
    esperar_clave_ = false;
  }
  if (pila_.en_espera() >= kMaxEnPila) {
    // The stack is not taking pictures as fast as they come: skip to the next IDR.
    ++tirados_;
    saltar_a_clave();
    return;
  }
  const std::size_t largo = cuadro.size();
  switch (pila_.empujar(std::move(cuadro))) {
    case Pila::Empuje::Callado: return;
    case Pila::Empuje::Fallo: terminar(); return;
    case Pila::Empuje::Hecho: break;
  }
  ++entregados_;
  if (otra_clave_.exchange(false)) pedir_->pedir(PedidoDeClave::Origen::Agente);
  if (entregados_ == 1 || entregados_ % 150 == 0)
    log()->info("video: {} cuadros entregados a la pista ({} bytes)", entregados_, largo);
}

void Escritor::terminar() {
  if (terminado_) return;
  terminado_ = true;
  log()->warn("video: la pista dejo de recibir tras {} cuadros", entregados_);
  if (tirados_) log()->debug("video: {} cuadros no salieron (sin enlace o atrasados)", tirados_);
}

std::uint64_t PilaAppsrc::en_espera() {
  guint64 n = 0;
  g_object_get(fuente_, "current-level-buffers", &n, nullptr);
  return n;
}

PilaAppsrc::Empuje PilaAppsrc::empujar(std::vector<std::uint8_t> cuadro) {
  const std::size_t largo = cuadro.size();
  auto* dueno = new std::vector<std::uint8_t>(std::move(cuadro));
  GstBuffer* b = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, dueno->data(), largo, 0, largo, dueno,
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  // Now on the pipeline's clock (nothing before it runs: then just after the last one).
  std::uint64_t sello = gst_element_get_current_running_time(fuente_);
  if (sello == GST_CLOCK_TIME_NONE) sello = ultimo_ ? *ultimo_ + 1 : 0;
  if (ultimo_ && sello <= *ultimo_) sello = *ultimo_ + 1;
  ultimo_ = sello;
  GST_BUFFER_PTS(b) = sello;
  GST_BUFFER_DTS(b) = sello;
  const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(fuente_), b);
  if (r == GST_FLOW_OK) return Empuje::Hecho;
  if ((r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS) && cerrando_.load()) return Empuje::Callado;
  log()->warn("No se pudo mandar un cuadro: {}", gst_flow_get_name(r));
  return Empuje::Fallo;
}

const char* texto_de_estado(EstadoConexion estado) {
  switch (estado) {
    case EstadoConexion::New: return "new";
    case EstadoConexion::Connecting: return "connecting";
    case EstadoConexion::Connected: return "connected";
    case EstadoConexion::Disconnected: return "disconnected";
    case EstadoConexion::Failed: return "failed";
    case EstadoConexion::Closed: return "closed";
    case EstadoConexion::Unspecified: break;
  }
  return "Unspecified";
}

EstadoConexion estado_de_gst(int valor) {
  switch (valor) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return EstadoConexion::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return EstadoConexion::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return EstadoConexion::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return EstadoConexion::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return EstadoConexion::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return EstadoConexion::Closed;
    default: return EstadoConexion::Unspecified;
  }
}

std::string por_ciento(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (es_sin_reserva(c)) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

comun::Resultado<AjustesIce> ajustes_ice(const std::vector<senal::IceWebrtc>& servidores) {
  AjustesIce a;
  for (const auto& s : servidores) {
    for (const auto& url : s.urls) {
      std::string_view u = url;
      const auto dos = u.find(':');
      if (dos == std::string_view::npos) return comun::Fallo("URL de ICE sin esquema");
      std::string esquema(u.substr(0, dos));
      for (auto& c : esquema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view resto = u.substr(dos + 1);
      if (resto.substr(0, 2) == "//") resto.remove_prefix(2);
      std::string_view consulta;
      if (const auto q = resto.find('?'); q != std::string_view::npos) {
        consulta = resto.substr(q + 1);
        resto = resto.substr(0, q);
      }
      if (esquema == "stun") {
        if (!consulta.empty()) return comun::Fallo("URL STUN con consulta");
        auto hp = anfitrion_y_puerto(resto, 3478);
        if (!hp) return hp.error();
        if (a.stun.empty())
          a.stun = "stun://" + *hp;
        else
          a.stun_sin_usar.push_back(url);
      } else if (esquema == "turn" || esquema == "turns") {
        auto hp = anfitrion_y_puerto(resto, esquema == "turn" ? 3478 : 5349);
        if (!hp) return hp.error();
        std::string t = esquema + "://" + por_ciento(s.usuario) + ":" + por_ciento(s.credencial) + "@" + *hp;
        if (!consulta.empty()) {
          if (consulta != "transport=udp" && consulta != "transport=tcp") return comun::Fallo("transporte TURN desconocido");
          t += "?" + std::string(consulta);
        }
        if (a.turn.size() == kMaxTurn) {
          ++a.turn_de_mas;
          continue;
        }
        a.turn.push_back(std::move(t));
        for (const std::string* x : {&s.usuario, &s.credencial}) {
          if (x->empty()) continue;
          a.secretos.push_back(*x);
          if (por_ciento(*x) != *x) a.secretos.push_back(por_ciento(*x));
        }
      } else {
        return comun::Fallo("esquema de ICE que no se puede usar: " + comun::citar(esquema));
      }
    }
  }
  return a;
}

// ---------------------------------------------------------------------------
// One direct session
// ---------------------------------------------------------------------------

namespace {

// Local candidates wait until the answer is on its way: a viewer cannot use a candidate
// before it has the answer.
class CandidatosRetenidos {
 public:
  // Keeps the candidate while the answer has not left; false when it may leave at once.
  bool retener(const std::string& linea) {
    std::lock_guard<std::mutex> g(m_);
    if (suelto_) return false;
    retenidos_.push_back(linea);
    return true;
  }
  // The answer left: the ones kept, in order; from now on none is kept.
  std::vector<std::string> soltar() {
    std::lock_guard<std::mutex> g(m_);
    suelto_ = true;
    return std::exchange(retenidos_, {});
  }

 private:
  std::mutex m_;
  bool suelto_ = false;
  std::vector<std::string> retenidos_;
};

// Every signal handler connected for a session, with a reference of ours on its object: all
// are disconnected when the session closes, so that no closure of a closed session runs or
// keeps anything alive.
class Senales {
 public:
  // Keeps a handler connected on `objeto` to disconnect it at the close; one connected after
  // the close is disconnected at once.
  void anotar(gpointer objeto, gulong id) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!suelto_) {
        todas_.emplace_back(G_OBJECT(g_object_ref(objeto)), id);
        return;
      }
    }
    g_signal_handler_disconnect(objeto, id);
  }
  void soltar() {
    std::vector<std::pair<GObject*, gulong>> todas;
    {
      std::lock_guard<std::mutex> g(m_);
      suelto_ = true;
      todas.swap(todas_);
    }
    for (auto [objeto, id] : todas) {
      g_signal_handler_disconnect(objeto, id);
      g_object_unref(objeto);
    }
  }

 private:
  std::mutex m_;
  bool suelto_ = false;
  std::vector<std::pair<GObject*, gulong>> todas_;
};

// A viewer that vanishes without a word stops sending its RTCP reports (about one a second):
// that is noticed well before ICE's own checks give up (about 50 s). The clock starts when
// the connection is up, so a viewer that vanishes before its first report is noticed too. It
// runs only in a session that sends video: without video the viewer sends no reports at all,
// and there ICE's keep-alive checks notice a vanished viewer (about 50 s) and the DTLS
// transport's closing one that closes its connection.
struct SilencioRtcp {
  using Reloj = std::chrono::steady_clock;
  std::chrono::milliseconds limite{kSilencioRtcp};
  // A report came.
  void oir() { ultimo_.store(Reloj::now().time_since_epoch().count()); }
  // Starts the clock; false when it runs already.
  bool empezar() {
    if (corriendo_.exchange(true)) return false;
    oir();
    return true;
  }
  // How often it is looked at.
  std::chrono::milliseconds paso() const { return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limite / 4); }
  // No report for longer than the limit.
  bool pasado() const { return Reloj::now() - Reloj::time_point(Reloj::duration(ultimo_.load())) > limite; }

 private:
  std::atomic<Reloj::rep> ultimo_{0};
  std::atomic<bool> corriendo_{false};
};

// What the handlers and the sample writer of one direct session share.
struct Sesion : std::enable_shared_from_this<Sesion> {
  std::string id;
  std::uint64_t numero = 0;
  comun::Emisor<senal::Saliente> salida;
  comun::Emisor<Rota> rotas;
  boost::asio::any_io_executor trabajo;
  std::shared_ptr<comun::Envenenable<std::unique_ptr<entrada::Teclado>>> teclado;
  std::shared_ptr<Medidas> medidas;
  std::shared_ptr<PedidoDeClave> pedir_imagen_clave = std::make_shared<PedidoDeClave>();
  GstElement* fuente = nullptr;  // appsrc, a reference of our own: the writer may outlive the pipeline
  GstElement* tubo = nullptr;    // the pipeline, owned by the Directo
  std::chrono::milliseconds plazo_parada{kPlazoPila};  // how long its stop is waited for
  std::atomic<bool> cerrada{false};
  std::atomic<bool> rota{false};
  std::atomic<bool> rtcp_visto{false};  // the viewer's first RTCP came in
  // The answer sends video (false once the negotiation found no H.264 the agent can send).
  std::atomic<bool> con_video{true};
  SilencioRtcp silencio;
  CandidatosRetenidos candidatos;
  // The viewer's DTLS certificate against its offer: until it has been found to be the one
  // the offer names, no picture leaves, no input event is applied and the data channels are
  // not handed on (what waits for it is in pendientes_).
  std::vector<Huella> huellas;
  static constexpr std::size_t kMaxPendientes = 8;
  std::mutex m_verificacion;
  bool verificado_ = false;
  bool conectado_ = false;  // connection-state "connected"
  std::vector<std::function<void()>> pendientes_;

  // The sample writer: its rules, the stack it pushes into (appsrc), and the channel it
  // drains on a strand of its own.
  PilaAppsrc pila{cerrada};
  Escritor escritor{pila, pedir_imagen_clave};
  comun::Receptor<std::vector<std::uint8_t>> codificados;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> hilera;
  std::atomic<bool> en_cola{false};

  std::function<void(GstWebRTCDataChannel*)> al_canal;

  // The video's retransmissions held within the link (medios_reenvio.cpp).
  std::shared_ptr<Reenvios> reenvios;
  // Control messages dropped for want of room, over every control channel of the session.
  Tirados control_tirado{"Mensajes de control tirados (el escritorio no da abasto)"};

  Senales senales;

  ~Sesion() {
    senales.soltar();
    if (fuente) gst_object_unref(fuente);
  }

  // The handle of this session inside a closure's data (see conectar_debil).
  static std::shared_ptr<Sesion> de(gpointer d) { return static_cast<std::weak_ptr<Sesion>*>(d)->lock(); }

  template <typename F>
  void escuchar(gpointer objeto, const char* senal, F funcion) {
    senales.anotar(objeto, conectar_debil(objeto, senal, weak_from_this(), funcion));
  }

  // What the viewer holds down is let go and key repeat comes back, now: the input applier's
  // destruction does it (later events find no applier).
  void soltar_teclado() { tomar_teclado().reset(); }
  // The input applier taken out (later events find none), for the caller to end where it
  // may wait on the X server.
  std::unique_ptr<entrada::Teclado> tomar_teclado() {
    std::unique_ptr<entrada::Teclado> fuera;
    if (teclado) (void)teclado->con([&](std::unique_ptr<entrada::Teclado>& t) { fuera = std::move(t); });
    return fuera;
  }

  // The end of the session, whatever ends it: the input applier goes first (see
  // soltar_teclado), no handler runs for it any more, the sample writer ends (its last line
  // is logged now: nothing else would wake it for a session that is gone), and the pipeline
  // stops on the workers: whoever closes never waits on the stack. Should that task never
  // run (the workers stopped first), dropping it stops the pipeline all the same.
  void cerrar() {
    cerrada.store(true);
    soltar_teclado();
    senales.soltar();
    {
      std::lock_guard<std::mutex> g(m_verificacion);
      pendientes_.clear();
    }
    if (hilera)
      boost::asio::post(*hilera, [yo = shared_from_this()] {
        yo->escritor.terminar();
        yo->codificados.cerrar();
      });
    struct Parada {
      GstElement* fuente;
      GstElement* tubo;
      std::chrono::milliseconds plazo;
      Parada(GstElement* f, GstElement* t, std::chrono::milliseconds p)
          : fuente(GST_ELEMENT(gst_object_ref(f))), tubo(GST_ELEMENT(gst_object_ref(t))), plazo(p) {}
      Parada(const Parada&) = delete;
      Parada& operator=(const Parada&) = delete;
      ~Parada() {
        gst_app_src_end_of_stream(GST_APP_SRC(fuente));
        (void)detener_tubo(tubo, plazo);
        gst_object_unref(fuente);
        gst_object_unref(tubo);
      }
    };
    auto parada = std::make_shared<Parada>(fuente, tubo, plazo_parada);
    boost::asio::post(trabajo, [parada]() mutable { parada.reset(); });
  }

  // The answer is on its way: the candidates held back leave now, in order, and later ones at once.
  void respuesta_salio() {
    for (const auto& l : candidatos.soltar()) mandar_candidato(l);
  }

  void mandar_candidato(const std::string& linea) {
    senal::CandidatoIce c;
    c.candidate = linea;
    c.sdp_mid = std::string();
    c.sdp_mline_index = 0;
    (void)salida.enviar(senal::saliente::Candidato{id, senal::a_json(c)});
  }

  void informar_rota(const char* por_que) {
    if (cerrada.load()) return;
    log()->info("Conexion directa rota: {}", por_que);
    (void)rotas.enviar(Rota{id, numero});
  }

  // The RTCP-silence clock, looked at on the workers until the session closes or breaks.
  void empezar_a_vigilar_rtcp() {
    if (silencio.empezar()) vigilar_rtcp();
  }
  void vigilar_rtcp() {
    auto t = std::make_shared<boost::asio::steady_timer>(trabajo, silencio.paso());
    t->async_wait([t, yo = weak_from_this()](const boost::system::error_code& e) {
      auto s = yo.lock();
      if (!s || e || s->cerrada.load() || s->rota.load()) return;
      if (s->silencio.pasado()) {
        if (!s->rota.exchange(true)) s->informar_rota("el visor dejo de mandar RTCP");
        return;
      }
      s->vigilar_rtcp();
    });
  }

  // Runs `f` once the viewer's certificate has been checked (at once when it has); never
  // when the check failed.
  void cuando_verificado(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(m_verificacion);
      if (!verificado_) {
        if (pendientes_.size() < kMaxPendientes) pendientes_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

  // The DTLS transport is up: its peer must hold the certificate the offer names.
  void comprobar_visor(GObject* transporte) {
    gchar* pem = nullptr;
    g_object_get(transporte, "remote-certificate", &pem, nullptr);
    const std::string texto = pem ? pem : "";
    g_free(pem);
    auto r = comprobar_certificado(texto, huellas);
    if (!r) {
      {
        std::lock_guard<std::mutex> g(m_verificacion);
        pendientes_.clear();
      }
      if (rota.exchange(true) || cerrada.load()) return;
      log()->warn("El visor no es el de la oferta: {}", r.error().mensaje());
      informar_rota("certificado DTLS ajeno");
      return;
    }
    std::vector<std::function<void()>> listos;
    bool enlazar;
    {
      std::lock_guard<std::mutex> g(m_verificacion);
      if (verificado_) return;
      verificado_ = true;
      listos.swap(pendientes_);
      enlazar = conectado_;
    }
    log()->debug("El certificado del visor es el de su oferta");
    for (auto& f : listos) f();
    if (enlazar) enlace_arriba();
  }

  // The link is up and the viewer checked: from now on pictures leave, starting with a fresh IDR.
  void enlace_arriba() {
    if (!con_video.load()) return;
    escritor.enlazar(true);
    pedir_imagen_clave->al_enlazar(std::chrono::steady_clock::now());
    empezar_a_vigilar_rtcp();
  }

  void al_cambiar_estado(EstadoConexion estado) {
    log()->info("Conexion directa: {}", texto_de_estado(estado));
    if (estado == EstadoConexion::Connected) {
      bool verificado;
      {
        std::lock_guard<std::mutex> g(m_verificacion);
        conectado_ = true;
        verificado = verificado_;
      }
      if (verificado) enlace_arriba();
      // The transport's sinks joined after the pipeline started: hand them its latency,
      // or the RTP session cannot time its sender reports.
      if (tubo) {
        boost::asio::post(trabajo, [t = static_cast<GstElement*>(gst_object_ref(tubo))] {
          gst_bin_recalculate_latency(GST_BIN(t));
          gst_object_unref(t);
        });
      }
    }
    if (estado == EstadoConexion::Disconnected || estado == EstadoConexion::Failed ||
        estado == EstadoConexion::Closed) {
      {
        std::lock_guard<std::mutex> g(m_verificacion);
        conectado_ = false;
      }
      escritor.enlazar(false);
      (void)rotas.enviar(Rota{id, numero});
    }
  }

  // ---- sample writer ----
  void despertar_escritor() {
    if (en_cola.exchange(true)) return;
    boost::asio::post(*hilera, [yo = shared_from_this()] { yo->drenar(); });
  }

  void drenar() {
    en_cola.store(false);
    if (escritor.terminado()) return;
    std::vector<std::vector<std::uint8_t>> lote;
    while (auto p = codificados.probar()) lote.push_back(std::move(*p));
    // Closed: what is still queued has nowhere to go.
    if (!cerrada.load()) escritor.tomar(std::move(lote));
    if (!escritor.terminado() && codificados.agotado()) escritor.terminar();
    if (escritor.terminado()) codificados.cerrar();
  }
};

class DirectoGst final : public Directo {
 public:
  DirectoGst(GstElement* tubo, GstElement* webrtc, std::shared_ptr<Sesion> s,
             std::shared_ptr<intercambio::Intercambio> inter, std::shared_ptr<std::atomic<bool>> seguir)
      : tubo_(tubo), webrtc_(webrtc), sesion_(std::move(s)), intercambio_(std::move(inter)), seguir_(std::move(seguir)) {}
  // The one end path: a handle dropped without cerrar closes the same way.
  ~DirectoGst() override {
    cerrar();
    gst_object_unref(tubo_);
  }

  void agregar_candidato(const senal::CandidatoIce& c) override {
    if (c.candidate.empty()) return;  // the viewer's end of candidates: nothing to hand on
    if (c.candidate.rfind("candidate:", 0) != 0 && c.candidate.rfind("a=candidate:", 0) != 0) {
      log()->warn("Candidato que no se pudo usar: {}", "no es una linea de candidato");
      return;
    }
    if (c.candidate.size() > kMaxCandidato) {
      log()->warn("Candidato que no se pudo usar: {}", "mas largo que cualquier candidato real");
      return;
    }
    const guint indice = c.sdp_mline_index.value_or(0);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", indice, c.candidate.c_str());
  }

  void cerrar() override {
    if (cerrado_) return;
    cerrado_ = true;
    // Letting go of what the viewer holds down waits on the X server, and a worker writing a
    // piece to disk holds the received file for as long as the disk takes: both run on the
    // workers, in this order, never on the caller; later input events find no applier.
    std::shared_ptr<entrada::Teclado> teclado = sesion_->tomar_teclado();
    auto hecho = std::make_shared<std::promise<void>>();
    cierre_ = hecho->get_future().share();
    boost::asio::post(sesion_->trabajo, [teclado = std::move(teclado), i = intercambio_, hecho]() mutable {
      teclado.reset();  // keys and buttons let go, key repeat restored
      if (i) i->olvidar();  // a file being received deleted
      hecho->set_value();
    });
    if (seguir_) seguir_->store(false);
    sesion_->cerrar();
    log()->debug("Se dejo de escuchar el RTCP del emisor");
  }
  bool esperar_cierre(std::chrono::milliseconds plazo) override {
    // A task that never ran (the workers stopped) leaves the future broken, hence ready.
    return !cierre_.valid() || cierre_.wait_for(plazo) == std::future_status::ready;
  }

  void mandar_chat(std::string texto) override {
    if (intercambio_) intercambio_->mandar_chat(std::move(texto));
  }
  void mandar_archivo(std::string ruta) override {
    if (intercambio_) intercambio_->mandar_archivo(std::move(ruta));
  }
  void aceptar_archivo(std::string id) override {
    if (intercambio_) intercambio_->aceptar_archivo(std::move(id));
  }
  void rechazar_archivo(std::string id) override {
    if (intercambio_) intercambio_->rechazar_archivo(std::move(id));
  }
  std::shared_ptr<intercambio::Intercambio> intercambio() const { return intercambio_; }

 private:
  GstElement* tubo_;
  GstElement* webrtc_;
  std::shared_ptr<Sesion> sesion_;
  std::shared_ptr<intercambio::Intercambio> intercambio_;
  std::shared_ptr<std::atomic<bool>> seguir_;
  bool cerrado_ = false;
  std::shared_future<void> cierre_;  // the exchange's end on the workers
};

GstElement* hacer(const char* fabrica) {
  GstElement* e = gst_element_factory_make(fabrica, nullptr);
  if (!e) log()->error("Falta el elemento de GStreamer {}", fabrica);
  return e;
}

// The control channel: each message one input event, applied in arrival order; at most
// kMaxControlEnEspera wait to be applied, further ones are dropped and counted.
void escuchar_control(GstWebRTCDataChannel* canal, const std::shared_ptr<Sesion>& sesion) {
  struct Control {
    std::weak_ptr<Sesion> sesion;
    boost::asio::strand<boost::asio::any_io_executor> hilera;
    std::shared_ptr<std::atomic<std::size_t>> en_espera = std::make_shared<std::atomic<std::size_t>>(0);
    void llega(std::vector<std::uint8_t> bytes) {
      if (en_espera->fetch_add(1) >= kMaxControlEnEspera) {
        en_espera->fetch_sub(1);
        if (auto s = sesion.lock()) s->control_tirado.uno();
        return;
      }
      boost::asio::post(hilera, [ws = sesion, espera = en_espera, bytes = std::move(bytes)] {
        espera->fetch_sub(1);
        auto s = ws.lock();
        if (!s) return;
        auto ev = entrada::leer_evento(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!ev) {
          log()->debug("Evento de control ilegible: {}", comun::citar(ev.error().mensaje()));
          return;
        }
        const std::uint32_t ancho = s->medidas->ancho.load();
        const std::uint32_t alto = s->medidas->alto.load();
        (void)s->teclado->con([&](std::unique_ptr<entrada::Teclado>& t) {
          if (t) t->aplicar(*ev, ancho, alto);
        });
      });
    }
  };
  auto c = std::make_shared<Control>(Control{sesion, boost::asio::make_strand(sesion->trabajo)});
  sesion->senales.anotar(canal, conectar(
                                    canal, "on-message-string", c, +[](GstWebRTCDataChannel*, gchar* t, gpointer d) {
                                      registro::desde_c(kObjetivo, "on-message-string", [&] {
                                        std::vector<std::uint8_t> b;
                                        if (t) b.assign(t, t + std::strlen(t));
                                        (*static_cast<std::shared_ptr<Control>*>(d))->llega(std::move(b));
                                      });
                                    }));
  sesion->senales.anotar(canal, conectar(
                                    canal, "on-message-data", c, +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
                                      registro::desde_c(kObjetivo, "on-message-data", [&] {
                                        std::vector<std::uint8_t> b;
                                        if (bytes) {
                                          gsize n = 0;
                                          auto p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
                                          if (p) b.assign(p, p + n);
                                        }
                                        (*static_cast<std::shared_ptr<Control>*>(d))->llega(std::move(b));
                                      });
                                    }));
}

}  // namespace

std::shared_ptr<intercambio::CanalDatos> canal_de_datos(Directo& d) {
  auto* g = dynamic_cast<DirectoGst*>(&d);
  if (!g || !g->intercambio()) return nullptr;
  return g->intercambio()->canal();
}

namespace {

// The elements of one session's pipeline: appsrc -> rtph264pay -> webrtcbin.
struct Tubo {
  GstElement* tubo = nullptr;
  GstElement* fuente = nullptr;
  GstElement* empaque = nullptr;
  GstElement* webrtc = nullptr;
};

// Makes the pipeline and its elements; from then on the pipeline owns them.
comun::Resultado<Tubo> armar_tubo() {
  Tubo t;
  t.tubo = gst_pipeline_new(nullptr);
  t.fuente = hacer("appsrc");
  t.empaque = hacer("rtph264pay");
  t.webrtc = hacer("webrtcbin");
  if (!t.fuente || !t.empaque || !t.webrtc) {
    for (GstElement* e : {t.fuente, t.empaque, t.webrtc})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_object_unref(t.tubo);
    return comun::Error("faltan elementos de GStreamer").con_contexto("no se pudo crear la conexion");
  }
  gst_bin_add_many(GST_BIN(t.tubo), t.fuente, t.empaque, t.webrtc, nullptr);
  return t;
}

// The ICE servers, and the ICE agent's own settings.
comun::Hecho configurar_ice(GstElement* webrtc, const AjustesIce& ajustes) {
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (!ajustes.stun.empty()) g_object_set(webrtc, "stun-server", ajustes.stun.c_str(), nullptr);
  for (const auto& t : ajustes.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    if (!ok) return comun::Error("servidor TURN rechazado").con_contexto("no se pudo crear la conexion");
  }
  // The ICE agent: a viewer that vanishes is noticed only if ICE keeps checking the pair.
  {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agente = nullptr;
        g_object_get(ice, "agent", &agente, nullptr);
        if (agente) {
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(agente), "keepalive-conncheck"))
            g_object_set(agente, "keepalive-conncheck", TRUE, nullptr);
          // Nobody asked for a router to open ports: no UPnP search, no port mapping.
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(agente), "upnp"))
            g_object_set(agente, "upnp", FALSE, nullptr);
          if (solo_bucle()) usar_bucle(agente);
          g_object_unref(agente);
        }
      }
      g_object_unref(ice);
    }
  }
  return {};
}

// The RTP ssrc of the video, fixed for the session (never 0).
std::uint32_t ssrc_nuevo() {
  std::uint32_t ssrc = 0;
  {
    std::random_device rd;
    while (ssrc == 0) ssrc = rd();
  }
  return ssrc;
}

// The video track: appsrc into the payloader, the payloader on webrtcbin's request pad, and
// that pad's transceiver set up to send H.264.
comun::Resultado<Ref<GstWebRTCRTPTransceiver>> armar_pista(const Tubo& t, std::uint32_t ssrc) {
  GstCaps* caps_fuente = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
  g_object_set(t.fuente, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps_fuente,
               nullptr);
  gst_caps_unref(caps_fuente);
  g_object_set(t.empaque, "config-interval", -1, "mtu", 1200u, "ssrc", ssrc, nullptr);
  gst_util_set_object_arg(G_OBJECT(t.empaque), "aggregate-mode", "zero-latency");
  if (!gst_element_link(t.fuente, t.empaque))
    return comun::Error("appsrc y rtph264pay no enlazan").con_contexto("no se pudo crear la conexion");

  Ref<GstPad> entrada_webrtc(gst_element_request_pad_simple(t.webrtc, "sink_%u"));
  Ref<GstPad> salida_empaque(gst_element_get_static_pad(t.empaque, "src"));
  if (!entrada_webrtc || gst_pad_link(salida_empaque.get(), entrada_webrtc.get()) != GST_PAD_LINK_OK)
    return comun::Fallo("no se pudo agregar la pista de video");
  GstWebRTCRTPTransceiver* transceptor = nullptr;
  g_object_get(entrada_webrtc.get(), "transceiver", &transceptor, nullptr);
  if (!transceptor) return comun::Fallo("no se pudo agregar la pista de video");
  Ref<GstWebRTCRTPTransceiver> suyo(transceptor);
  {
    const std::string preferencias =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,packetization-mode=(string)1,"
        "profile=(string)constrained-baseline,ssrc=(uint)" +
        std::to_string(ssrc);
    GstCaps* pref = gst_caps_from_string(preferencias.c_str());
    g_object_set(transceptor, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", pref,
                 "do-nack", TRUE, nullptr);
    gst_caps_unref(pref);
  }
  return suyo;
}

// Local candidates and the connection state.
void escuchar_conexion(const std::shared_ptr<Sesion>& s, GstElement* webrtc) {
  s->escuchar(
      webrtc, "on-ice-candidate", +[](GstElement*, guint, gchar* linea, gpointer d) {
        registro::desde_c(kObjetivo, "on-ice-candidate", [&] {
          auto s = Sesion::de(d);
          if (!s || !linea || !*linea) return;  // end of gathering: nothing marks it
          std::string l = linea;
          if (l.rfind("a=", 0) == 0) l.erase(0, 2);
          if (l.rfind("candidate:", 0) != 0) {
            log()->warn("Candidato ilegible: {}", comun::citar(l));
            return;
          }
          if (s->candidatos.retener(l)) return;
          s->mandar_candidato(l);
        });
      });
  s->escuchar(
      webrtc, "notify::connection-state", +[](GstElement* w, GParamSpec*, gpointer d) {
        registro::desde_c(kObjetivo, "notify::connection-state", [&] {
          auto s = Sesion::de(d);
          if (!s) return;
          GstWebRTCPeerConnectionState e = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
          g_object_get(w, "connection-state", &e, nullptr);
          s->al_cambiar_estado(estado_de_gst(e));
        });
      });
}

// The input applier, the frame size, the exchange, and the handler of the viewer's channels.
std::shared_ptr<intercambio::Intercambio> escuchar_canales(const std::shared_ptr<Sesion>& s, GstElement* webrtc,
                                                           std::unique_ptr<entrada::Teclado> teclado,
                                                           const captura::Pantalla* pantalla,
                                                           estado::VistaCompartida vista) {
  s->teclado = std::make_shared<comun::Envenenable<std::unique_ptr<entrada::Teclado>>>(std::move(teclado));
  s->medidas = std::make_shared<Medidas>();
  // Pointer events before the first frame map onto the monitor, not onto a 1 x 1 picture.
  if (pantalla && pantalla->ancho() > 0 && pantalla->alto() > 0) {
    s->medidas->ancho.store(pantalla->ancho());
    s->medidas->alto.store(pantalla->alto());
  }
  std::shared_ptr<intercambio::Intercambio> inter = intercambio::Intercambio::nuevo(vista, s->trabajo);
  {
    std::weak_ptr<intercambio::Intercambio> debil = inter;
    s->al_canal = [debil, trabajo = s->trabajo, ws = std::weak_ptr<Sesion>(s)](GstWebRTCDataChannel* canal) {
      gchar* etiqueta = nullptr;
      g_object_get(canal, "label", &etiqueta, nullptr);
      const std::string e = etiqueta ? etiqueta : "";
      g_free(etiqueta);
      auto s = ws.lock();
      if (!s) return;
      Ref<GstWebRTCDataChannel> suyo(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(canal)));
      // Shared: the closure may be copied while it waits.
      std::shared_ptr<GstWebRTCDataChannel> c(suyo.release(), [](GstWebRTCDataChannel* p) { gst_object_unref(p); });
      if (e == "datos") {
        log()->info("Canal de chat y archivos abierto");
        s->cuando_verificado([debil, trabajo, c] {
          if (auto i = debil.lock()) i->enlazar(canal_de_gst(c.get(), trabajo));
        });
      } else {
        log()->info("Canal de control abierto: {}", comun::citar(e));
        s->cuando_verificado([ws, c] {
          if (auto s = ws.lock()) escuchar_control(c.get(), s);
        });
      }
    };
  }
  s->escuchar(
      webrtc, "on-data-channel", +[](GstElement*, GstWebRTCDataChannel* canal, gpointer d) {
        registro::desde_c(kObjetivo, "on-data-channel", [&] {
          auto s = Sesion::de(d);
          if (s && s->al_canal) s->al_canal(canal);
        });
      });
  return inter;
}

// Errors on the pipeline's bus: the data association failing is a broken link.
void escuchar_bus(const std::shared_ptr<Sesion>& s, GstElement* tubo) {
  Ref<GstBus> bus(gst_element_get_bus(tubo));
  gst_bus_set_sync_handler(
      bus.get(),
      +[](GstBus*, GstMessage* m, gpointer d) -> GstBusSyncReply {
        registro::desde_c(kObjetivo, "bus", [&] {
          auto s = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? Sesion::de(d) : nullptr;
          if (!s) return;
          GError* e = nullptr;
          gst_message_parse_error(m, &e, nullptr);
          const std::string texto = error_glib(e, "error");
          const char* quien = GST_MESSAGE_SRC_NAME(m) ? GST_MESSAGE_SRC_NAME(m) : "?";
          log()->warn("Error en la conexion directa ({}): {}", comun::citar(quien), comun::citar(texto));
          if (!s->rota.exchange(true)) s->informar_rota("fallo el transporte de datos");
        });
        gst_message_unref(m);  // a sync handler that drops a message owns it
        return GST_BUS_DROP;
      },
      // Weak: the bus lives as long as the pipeline, and its handler is never taken off
      // while elements may still post on it.
      new std::weak_ptr<Sesion>(s), [](gpointer p) { delete static_cast<std::weak_ptr<Sesion>*>(p); });
}

// Applies the viewer's offer and sets the answer, touched up, as the local description
// (gathering starts there); the payloader takes the answer's H.264 payload type, when its
// video sends. Returns the answer.
comun::Resultado<std::string> negociar(GstElement* webrtc, GstElement* empaque, const std::string& oferta,
                                       std::uint32_t ssrc, std::chrono::milliseconds plazo) {
  if (oferta.rfind("v=", 0) != 0) return comun::Fallo("la oferta no es SDP: falta la linea v=");
  GstSDPMessage* sdp_oferta = nullptr;
  if (gst_sdp_message_new_from_text(oferta.c_str(), &sdp_oferta) != GST_SDP_OK || !sdp_oferta)
    return comun::Fallo("la oferta no es SDP");
  if (gst_sdp_message_medias_len(sdp_oferta) == 0) {
    gst_sdp_message_free(sdp_oferta);
    return comun::Fallo("la oferta no es SDP: no tiene lineas m=");
  }
  {
    Descripcion remota(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp_oferta));
    Espera e;
    g_signal_emit_by_name(webrtc, "set-remote-description", remota.get(), e.p);
    auto r = e.esperar("set-remote-description", plazo);
    if (!r) return e.vencida ? r.error() : r.error().con_contexto("la oferta del visor no se pudo usar");
  }

  // The answer, touched up, as the local description.
  std::string respuesta;
  {
    auto hecha = describir(webrtc, "create-answer", plazo);
    if (!hecha) return hecha.error();
    auto t = retocar_respuesta(*hecha, oferta, ssrc);
    if (!t) return t.error();
    respuesta = std::move(*t);
  }
  const std::optional<unsigned> carga = video_que_sale(respuesta);
  {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(respuesta.c_str(), &sdp);
    Descripcion local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp));
    Espera e;
    g_signal_emit_by_name(webrtc, "set-local-description", local.get(), e.p);
    auto r = e.esperar("set-local-description", plazo);
    if (!r) return r.error();
  }
  if (carga) g_object_set(empaque, "pt", static_cast<guint>(*carga), nullptr);
  return respuesta;
}

// For the log: what was negotiated.
void anotar_negociado(GstElement* webrtc, GstWebRTCRTPTransceiver* transceptor, const std::string& respuesta,
                      bool con_video) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(respuesta.c_str(), &sdp);
  GArray* lista = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &lista);
  for (guint i = 0; lista && i < lista->len; ++i) {
    auto* t = g_array_index(lista, GstWebRTCRTPTransceiver*, i);
    guint linea = G_MAXUINT;
    g_object_get(t, "mlineindex", &linea, nullptr);
    if (t != transceptor) {
      // Without video the other one is webrtcbin's own, made to receive the viewer's line.
      if (con_video) log()->warn("video: hay un emisor SIN pista");
      continue;
    }
    if (linea < gst_sdp_message_medias_len(sdp)) {
      const GstSDPMedia* m = gst_sdp_message_get_media(sdp, linea);
      for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
        const std::string pt = gst_sdp_media_get_format(m, f);
        std::string fmtp;
        for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
          const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
          if (std::strcmp(a->key, "fmtp") == 0 && a->value && std::string_view(a->value).rfind(pt + " ", 0) == 0)
            fmtp = a->value + pt.size() + 1;
        }
        // This payload's own "a=rtpmap:<pt> <name>/<clock>[/<channels>]".
        std::string mime = "video/H264";
        std::string reloj = "90000";
        for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
          const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
          if (std::strcmp(a->key, "rtpmap") != 0 || !a->value) continue;
          std::string_view v = a->value;
          if (v.rfind(pt + " ", 0) != 0) continue;
          v.remove_prefix(pt.size() + 1);
          const auto barra = v.find('/');
          mime = "video/" + std::string(v.substr(0, barra));
          if (barra != std::string_view::npos) {
            const std::string_view r = v.substr(barra + 1);
            reloj = std::string(r.substr(0, r.find('/')));
          }
        }
        log()->info("video: negociado {} carga {} reloj {} fmtp [{}]", mime, pt, reloj, fmtp);
      }
    }
  }
  for (guint i = 0; lista && i < lista->len; ++i) {
    auto* t = g_array_index(lista, GstWebRTCRTPTransceiver*, i);
    GstWebRTCKind k = GST_WEBRTC_KIND_UNKNOWN;
    GstWebRTCRTPTransceiverDirection dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(t, "kind", &k, "direction", &dir, nullptr);
    log()->info("transceptor {} direccion {}", nombre_tipo(k), nombre_direccion(dir));
  }
  if (lista) g_array_unref(lista);
  gst_sdp_message_free(sdp);
}

// Key-frame requests and the RTCP-silence clock from the viewer's RTCP.
void escuchar_rtcp(const std::shared_ptr<Sesion>& s, GstElement* webrtc) {
  Ref<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  GObject* sesion_rtp = nullptr;
  if (rtpbin) g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &sesion_rtp);
  if (sesion_rtp) {
    s->escuchar(
        sesion_rtp, "on-feedback-rtcp", +[](GObject*, guint tipo, guint formato, guint, guint, GstBuffer*, gpointer d) {
          registro::desde_c(kObjetivo, "on-feedback-rtcp", [&] {
            auto s = Sesion::de(d);
            if (s && pide_imagen_clave(tipo, formato)) s->pedir_imagen_clave->pedir(PedidoDeClave::Origen::Visor);
          });
        });
    if (g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(sesion_rtp)))
      s->escuchar(
          sesion_rtp, "on-receiving-rtcp", +[](GObject* rtp, GstBuffer*, gpointer d) {
            registro::desde_c(kObjetivo, "on-receiving-rtcp", [&] {
              auto s = Sesion::de(d);
              if (!s) return;
              s->silencio.oir();
              if (s->reenvios) s->reenvios->oir_rtcp(rtp, s->trabajo);
              // The viewer's side is up: a key frame now cannot be lost on its way in.
              if (!s->rtcp_visto.exchange(true)) s->pedir_imagen_clave->pedir(PedidoDeClave::Origen::Agente);
            });
          });
    g_object_unref(sesion_rtp);
  } else {
    log()->warn("Sin sesion RTP: no se veran los pedidos de imagen clave");
  }
}

// The session's DTLS transports (one with max-bundle): the transceivers' and the data
// channels'. A reference each.
std::vector<Ref<GObject>> transportes_dtls(GstElement* webrtc) {
  std::vector<Ref<GObject>> r;
  auto sumar = [&](GObject* t) {
    if (!t) return;
    for (const auto& x : r)
      if (x.get() == t) {
        g_object_unref(t);
        return;
      }
    r.emplace_back(t);
  };
  GArray* lista = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &lista);
  for (guint i = 0; lista && i < lista->len; ++i) {
    auto* t = g_array_index(lista, GstWebRTCRTPTransceiver*, i);
    for (const char* lado : {"sender", "receiver"}) {
      GObject* extremo = nullptr;
      g_object_get(t, lado, &extremo, nullptr);
      if (!extremo) continue;
      GObject* dtls = nullptr;
      g_object_get(extremo, "transport", &dtls, nullptr);
      sumar(dtls);
      g_object_unref(extremo);
    }
  }
  if (lista) g_array_unref(lista);
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    sumar(dtls);
    g_object_unref(sctp);
  }
  return r;
}

void estado_dtls(GObject* transporte, Sesion& s) {
  GstWebRTCDTLSTransportState e = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transporte, "state", &e, nullptr);
  if (e == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) s.comprobar_visor(transporte);
  if ((e == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || e == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) &&
      !s.rota.exchange(true))
    s.informar_rota(e == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? "el visor cerro DTLS" : "fallo DTLS");
}

// The DTLS transport: once it is up its peer's certificate is checked against the offer;
// a viewer that closes its peer connection shows only as it closing. Fails when there is no
// transport to watch (nothing could ever be checked).
comun::Hecho escuchar_dtls(const std::shared_ptr<Sesion>& s, GstElement* webrtc) {
  auto transportes = transportes_dtls(webrtc);
  if (transportes.empty()) return comun::Fallo("sin transporte DTLS");
  for (const auto& t : transportes) {
    s->escuchar(t.get(), "notify::state", +[](GObject* o, GParamSpec*, gpointer d) {
      registro::desde_c(kObjetivo, "notify::state (DTLS)", [&] {
        if (auto s = Sesion::de(d)) estado_dtls(o, *s);
      });
    });
    estado_dtls(t.get(), *s);  // up already before the handler was there
  }
  return {};
}

// The video thread and the sample writer; returns the thread's keep-running flag.
comun::Resultado<std::shared_ptr<std::atomic<bool>>> arrancar_video(const std::shared_ptr<Sesion>& s,
                                                                    std::unique_ptr<captura::Pantalla> pantalla,
                                                                    HiloDeVideo hilo) {
  auto seguir = std::make_shared<std::atomic<bool>>(true);
  auto [codificados_tx, codificados_rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
  s->codificados = std::move(codificados_rx);
  Video v;
  v.seguir = seguir;
  v.pantalla = std::move(pantalla);
  v.medidas = s->medidas;
  v.pedir_imagen_clave = s->pedir_imagen_clave;
  v.enlazado = s->escritor.enlace();
  v.codificados = std::move(codificados_tx);
  // The writer is wired only once the thread runs: a thread that could not start leaves
  // nothing behind that would wake the writer of a session that is gone.
  try {
    std::thread(hilo ? std::move(hilo) : HiloDeVideo(hilo_de_video), std::move(v)).detach();
  } catch (const std::system_error& e) {
    return comun::Fallo(std::string("no se pudo arrancar el hilo de video: ") + e.what());
  }
  s->hilera.emplace(boost::asio::make_strand(s->trabajo));
  {
    std::weak_ptr<Sesion> ws = s;
    s->codificados.avisar([ws] {
      if (auto s = ws.lock()) s->despertar_escritor();
    });
  }
  s->despertar_escritor();  // pictures sent before the writer was wired
  return seguir;
}

}  // namespace

bool detener_tubo(GstElement* tubo, std::chrono::milliseconds plazo) {
  struct Parada {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> bien;  // set once the stop has returned
  };
  auto p = std::make_shared<Parada>();
  auto parar = [p, propio = GST_ELEMENT(gst_object_ref(tubo))] {
    const bool bien = gst_element_set_state(propio, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
    gst_object_unref(propio);
    if (!bien) log()->warn("La conexion no cerro limpio: {}", "el tubo no se pudo detener");
    {
      std::lock_guard<std::mutex> g(p->m);
      p->bien = bien;
    }
    p->cv.notify_all();
  };
  std::thread hilo;
  try {
    hilo = std::thread(parar);
  } catch (const std::system_error&) {
    parar();  // no thread to be had: the stop runs here
    return *p->bien;
  }
  std::unique_lock<std::mutex> g(p->m);
  if (p->cv.wait_for(g, plazo, [&] { return p->bien.has_value(); })) {
    const bool bien = *p->bien;
    g.unlock();
    hilo.join();
    return bien;
  }
  g.unlock();
  hilo.detach();
  log()->warn("El tubo no se detuvo en {} s; se deja terminar aparte", std::chrono::duration<double>(plazo).count());
  return false;
}

comun::Resultado<std::unique_ptr<Directo>> contestar(Contestacion c, HiloDeVideo hilo) {
  preparar_gstreamer();
  auto s = std::make_shared<Sesion>();
  s->id = c.sesion;
  s->numero = c.numero;
  s->salida = c.salida;
  s->rotas = c.rotas;
  s->trabajo = c.trabajo;

  s->silencio.limite = c.silencio_rtcp;
  s->huellas = huellas_de_oferta(c.oferta);

  auto ajustes = ajustes_ice(c.ice);
  if (!ajustes) return ajustes.error().con_contexto("no se pudo crear la conexion");
  for (const auto& u : ajustes->stun_sin_usar) log()->info("Servidor STUN sin usar (se usa solo el primero): {}", comun::citar(u));
  if (ajustes->turn_de_mas)
    log()->warn("Servidores TURN de mas: se usan los primeros {} y quedan fuera {}", kMaxTurn, ajustes->turn_de_mas);
  ocultar_en_registros(ajustes->secretos);

  auto t = armar_tubo();
  if (!t) return t.error();
  GstElement* tubo = t->tubo;
  // On any failure the pipeline goes, with its elements.
  comun::AlSalir suelta_tubo([&] {
    (void)detener_tubo(tubo, c.plazo_parada);
    gst_object_unref(tubo);
  });
  s->fuente = GST_ELEMENT(gst_object_ref(t->fuente));
  s->pila.usar(s->fuente);
  s->tubo = tubo;
  s->plazo_parada = c.plazo_parada;

  if (auto ice = configurar_ice(t->webrtc, *ajustes); !ice) return ice.error();
  const std::uint32_t ssrc = ssrc_nuevo();
  s->reenvios = std::make_shared<Reenvios>(ssrc);
  s->senales.anotar(t->webrtc, s->reenvios->vigilar(t->webrtc));
  auto transceptor = armar_pista(*t, ssrc);
  if (!transceptor) return transceptor.error();

  // Handlers, before the offer is applied.
  escuchar_conexion(s, t->webrtc);
  auto inter = escuchar_canales(s, t->webrtc, std::move(c.teclado), c.pantalla.get(), c.vista);
  escuchar_bus(s, tubo);
  // The video thread starts before the negotiation, so that the link's first picture is
  // made from the first frame while the answer is being made, ready when the link comes up.
  auto seguir = arrancar_video(s, std::move(c.pantalla), std::move(hilo));
  if (!seguir) return seguir.error();
  comun::AlSalir para_video([&] {
    (*seguir)->store(false);
    // A task of the writer may still hold the session for a moment: what it holds goes now.
    s->cerrada.store(true);
    if (s->teclado) (void)s->teclado->con([](std::unique_ptr<entrada::Teclado>& t) { t.reset(); });
  });
  if (gst_element_set_state(tubo, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return comun::Error("el tubo no arranco").con_contexto("no se pudo crear la conexion");

  auto respuesta = negociar(t->webrtc, t->empaque, c.oferta, ssrc, c.plazo_pila);
  if (!respuesta) return respuesta.error();
  if (!video_que_sale(*respuesta)) {
    // Nothing would take the pictures: no capture, no encoding; chat, files and input go on.
    log()->warn("video: la oferta del visor no trae H.264 que el agente pueda mandar (constrained baseline, "
                "packetization-mode 1): la sesion sigue sin video");
    s->con_video.store(false);
    (*seguir)->store(false);
    boost::asio::post(*s->hilera, [s] { s->escritor.callar(); });
  }
  // Watched before the answer leaves: the link can come up only once the viewer has it.
  if (auto d = escuchar_dtls(s, t->webrtc); !d) return d.error().con_contexto("no se pudo crear la conexion");
  if (!c.salida.enviar(senal::saliente::Respuesta{c.sesion, *respuesta})) return comun::Fallo("channel closed");
  s->respuesta_salio();

  anotar_negociado(t->webrtc, transceptor->get(), *respuesta, s->con_video.load());
  escuchar_rtcp(s, t->webrtc);

  para_video.olvidar();
  suelta_tubo.olvidar();
  return std::unique_ptr<Directo>(new DirectoGst(tubo, t->webrtc, s, std::move(inter), std::move(*seguir)));
}

namespace {

// One offer and answer between two webrtcbin elements of this process, the agent's side built
// as contestar builds it. Neither side sets a local description, so nothing gathers
// candidates, opens a socket or sends a packet.
comun::Hecho ensayar_respuesta() {
  std::optional<EnsayoCallado> callado;  // outlives both pipelines
  auto t = armar_tubo();
  if (!t) return t.error();
  comun::AlSalir suelta_tubo([&] {
    gst_element_set_state(t->tubo, GST_STATE_NULL);
    gst_object_unref(t->tubo);
  });
  GstElement* visor = gst_pipeline_new(nullptr);
  GstElement* w_visor = hacer("webrtcbin");
  if (!w_visor) {
    gst_object_unref(visor);
    return comun::Fallo("falta webrtcbin");
  }
  gst_bin_add(GST_BIN(visor), w_visor);
  comun::AlSalir suelta_visor([&] {
    gst_element_set_state(visor, GST_STATE_NULL);
    gst_object_unref(visor);
  });
  callado.emplace(std::initializer_list<GstElement*>{t->tubo, visor});
  if (auto r = configurar_ice(t->webrtc, AjustesIce{}); !r) return r.error();
  if (auto r = configurar_ice(w_visor, AjustesIce{}); !r) return r.error();
  const std::uint32_t ssrc = ssrc_nuevo();
  if (auto r = armar_pista(*t, ssrc); !r) return r.error();
  if (gst_element_set_state(t->tubo, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_set_state(visor, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return comun::Fallo("el tubo no arranco");

  // The viewer's side: H.264 to receive and a data channel, as a viewer offers them (with the
  // ssrc of its own reports, which webrtcbin states in an offer).
  {
    const std::string preferencias =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=108,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,ssrc=(uint)" +
        std::to_string(ssrc_nuevo());
    GstCaps* caps = gst_caps_from_string(preferencias.c_str());
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(w_visor, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &tr);
    gst_caps_unref(caps);
    if (tr) gst_object_unref(tr);
    GstWebRTCDataChannel* canal = nullptr;
    g_signal_emit_by_name(w_visor, "create-data-channel", "datos", nullptr, &canal);
    if (canal) g_object_unref(canal);
  }
  auto oferta = describir(w_visor, "create-offer");
  if (!oferta) return oferta.error();
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(oferta->c_str(), &sdp) != GST_SDP_OK || !sdp) return comun::Fallo("oferta ilegible");
  {
    Descripcion remota(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    Espera e;
    g_signal_emit_by_name(t->webrtc, "set-remote-description", remota.get(), e.p);
    if (auto r = e.esperar("set-remote-description", kPlazoPila); !r) return r.error();
  }
  auto respuesta = describir(t->webrtc, "create-answer");
  if (!respuesta) return respuesta.error();
  if (auto r = retocar_respuesta(*respuesta, *oferta, ssrc); !r) return r.error();
  return {};
}

}  // namespace

void calentar() {
  static std::once_flag una;
  std::call_once(una, [] {
    preparar_gstreamer();
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = ensayar_respuesta(); !r) {
      log()->warn("No se pudo preparar la conexion directa: {}", comun::citar(r.error().mensaje()));
      return;
    }
    log()->debug("Conexion directa preparada en {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  });
}

}  // namespace medios

// ---------------------------------------------------------------------------
// The real pieces
// ---------------------------------------------------------------------------

namespace medios {
namespace {

class EnlaceDelSistema final : public Enlace {
 public:
  comun::Resultado<std::unique_ptr<captura::Pantalla>> pantalla() override {
    auto p = captura::PantallaX11::nueva();
    if (!p) return p.error();
    return std::unique_ptr<captura::Pantalla>(std::move(*p));
  }
  comun::Resultado<std::unique_ptr<entrada::Teclado>> teclado() override {
    auto t = entrada::TecladoX11::nuevo();
    if (!t) return t.error();
    return std::unique_ptr<entrada::Teclado>(std::move(*t));
  }
  explicit EnlaceDelSistema(std::chrono::milliseconds silencio_rtcp) : silencio_rtcp_(silencio_rtcp) {}
  comun::Resultado<std::unique_ptr<Directo>> contestar(Contestacion c) override {
    c.silencio_rtcp = silencio_rtcp_;
    return medios::contestar(std::move(c));
  }
  void registrado(boost::asio::any_io_executor trabajo) override {
    // The first session of the process then starts as later ones do: GStreamer's first use paid.
    if (!calentado_.exchange(true)) boost::asio::post(trabajo, [] { calentar(); });
  }
  // The encoder for the screen (about 46 MiB at 1920x1080, 168 MiB at 3840x2160) and the
  // block of the capture's first grab (8 / 33 MiB) are held only from a request to the end of
  // its session: they are made while the user reads the consent screen.
  void solicitado(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(hilera(trabajo), [] {
      if (auto m = monitor()) {
        preparar_codificador(m->ancho, m->alto);
        captura::preparar_bloque_previo(m->ancho, m->alto);
      }
    });
  }
  void consentido(boost::asio::any_io_executor trabajo) override {
    // The monitor may have changed its size since: the encoder is made again for the new one.
    boost::asio::post(hilera(trabajo), [] {
      if (auto m = monitor()) preparar_codificador(m->ancho, m->alto);
    });
  }
  void terminada(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(hilera(trabajo), [] {
      soltar_codificador();
      captura::soltar_bloque_previo();
    });
  }

 private:
  // The encoder's tasks one after another, so that letting it go never comes before making it.
  // From the signalling loop's thread only.
  boost::asio::strand<boost::asio::any_io_executor>& hilera(const boost::asio::any_io_executor& trabajo) {
    if (!hilera_ || hilera_->get_inner_executor() != trabajo) hilera_.emplace(trabajo);
    return *hilera_;
  }

  // The primary monitor as the capture will find it; when it cannot be read, nothing is made
  // ahead and the session makes what it needs itself.
  static std::optional<x11::Monitor> monitor() {
    auto x = x11::Conexion::abrir();
    if (!x) return std::nullopt;
    auto m = x11::monitor_principal(x->get());
    if (!m) return std::nullopt;
    return *m;
  }

  std::chrono::milliseconds silencio_rtcp_;
  std::atomic<bool> calentado_{false};
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> hilera_;
};

}  // namespace

std::shared_ptr<Enlace> enlace_del_sistema(std::chrono::milliseconds silencio_rtcp) {
  preparar_gstreamer();
  return std::make_shared<EnlaceDelSistema>(silencio_rtcp);
}

}  // namespace medios
