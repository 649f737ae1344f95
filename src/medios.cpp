// One direct session with the viewer over GStreamer's webrtcbin: the answer to its offer
// (contestar, in named steps), the session its handlers share (Sesion: local candidates held
// until the answer leaves, the connection state, the viewer's certificate, the RTCP and DTLS
// watchers, the control channel, the sample writer's strand), its handle (Directo) and its end.
// Beside it: the pipeline and the steps on webrtcbin (medios_tubo.cpp), the ICE servers
// (medios_ice.cpp), the sample writer (medios_escritor.cpp), the SDP touch-up and fingerprints
// (medios_sdp.cpp), the data-channel adapter (medios_canal.cpp), the log bridge
// (medios_registro.cpp), the retransmissions (medios_reenvio.cpp), the video thread and
// key-frame requests (medios_video.cpp), the platform pieces and the warm-up (medios_piezas.cpp).
#include "medios_interno.hpp"

#include <gst/app/gstappsrc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "entrada.hpp"
#include "intercambio.hpp"
#include "registro.hpp"

namespace medios {

std::string error_glib(GError* e, const char* si_no) {
  std::string s = e && e->message ? e->message : si_no;
  if (e) g_error_free(e);
  return s;
}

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
  std::atomic<bool> rota{false};  // found broken and reported (romper)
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
        soltar_tubo(tubo, plazo);
        gst_object_unref(fuente);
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

  // The session is broken, whichever handler found it: the first finding is reported on
  // `rotas`, once per session and not at all once it is closing; `por_que` goes in the line
  // "Conexion directa rota: {}" (null: the connection state's own line said it).
  void romper(const char* por_que) {
    if (rota.exchange(true) || cerrada.load()) return;
    if (por_que) log()->info("Conexion directa rota: {}", por_que);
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
        s->romper("el visor dejo de mandar RTCP");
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
      log()->warn("El visor no es el de la oferta: {}", r.error().mensaje());
      romper("certificado DTLS ajeno");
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
      romper(nullptr);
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
          s->romper("fallo el transporte de datos");
        });
        gst_message_unref(m);  // a sync handler that drops a message owns it
        return GST_BUS_DROP;
      },
      // Weak: the bus lives as long as the pipeline, and its handler is never taken off
      // while elements may still post on it.
      new std::weak_ptr<Sesion>(s), [](gpointer p) { delete static_cast<std::weak_ptr<Sesion>*>(p); });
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
  if (e == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || e == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    s.romper(e == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? "el visor cerro DTLS" : "fallo DTLS");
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
  comun::AlSalir suelta_tubo([&] { soltar_tubo(tubo, c.plazo_parada); });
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
}  // namespace medios
