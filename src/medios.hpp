// The direct session with the viewer: the answer to its offer, and the pieces a
// direct session is made of (screen source, input applier) behind one seam.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captura.hpp"
#include "comun.hpp"
#include "entrada.hpp"
#include "estado.hpp"
#include "intercambio.hpp"
#include "senal.hpp"

typedef struct _GstElement GstElement;

namespace medios {

// A broken direct connection: the session id and the number of the direct session
// that broke, so that a late report of an old direct session never ends a newer one
// with the same session id.
struct Rota {
  std::string sesion;
  std::uint64_t directo = 0;
};

// The longest remote candidate line taken: a real one is a few hundred bytes at most.
inline constexpr std::size_t kMaxCandidato = 1024;

// The handle of one open direct session.
class Directo {
 public:
  virtual ~Directo() = default;
  // Adds one remote candidate; failures are logged inside.
  virtual void agregar_candidato(const senal::CandidatoIce& candidato) = 0;
  // In this order: lets go of what the viewer holds down (key repeat restored), forgets the
  // exchange (a file being received is deleted), stops the video, and closes the connection.
  // Later input events find no applier at once; the first two steps (they wait on the X
  // server and on the disk) and the pipeline's stop run on the workers, so this never waits
  // on X, the disk or the stack. Dropping the handle does the same when cerrar was not called.
  virtual void cerrar() = 0;
  // After cerrar: waits at most `plazo` for what cerrar left to the workers and the end of the
  // process must see done (a file being received deleted); true when it is done.
  virtual bool esperar_cierre(std::chrono::milliseconds plazo) {
    (void)plazo;
    return true;
  }
  // The session's chat and file exchange; each returns when the operation is done.
  virtual void mandar_chat(std::string texto) = 0;
  virtual void mandar_archivo(std::string ruta) = 0;
  virtual void aceptar_archivo(std::string id) = 0;
  virtual void rechazar_archivo(std::string id) = 0;
};

// How long the viewer's RTCP reports may stop before a session that sends video counts as broken.
inline constexpr std::chrono::milliseconds kSilencioRtcp{std::chrono::seconds(10)};

// How long one step of the answer waits for the WebRTC stack (it takes milliseconds).
inline constexpr std::chrono::milliseconds kPlazoPila{std::chrono::seconds(5)};

// Everything an answer needs.
struct Contestacion {
  std::string sesion;
  std::string oferta;  // the viewer's SDP offer
  std::vector<senal::IceWebrtc> ice;
  std::unique_ptr<captura::Pantalla> pantalla;  // already capturing
  std::unique_ptr<entrada::Teclado> teclado;
  estado::VistaCompartida vista;
  comun::Emisor<senal::Saliente> salida;
  comun::Emisor<Rota> rotas;
  std::uint64_t numero = 0;                // this direct session's number, sent back in Rota
  boost::asio::any_io_executor trabajo;    // the run time's workers
  // A session that sends video counts as broken once the viewer's RTCP reports stop for this long.
  std::chrono::milliseconds silencio_rtcp{kSilencioRtcp};
  // How long each step of the answer may wait for webrtcbin's reply; past it the answer fails.
  std::chrono::milliseconds plazo_pila{kPlazoPila};
  // How long a stop of its pipeline is waited for; past it the stop is left to finish on a
  // thread of its own.
  std::chrono::milliseconds plazo_parada{kPlazoPila};
};

// The platform pieces the signalling loop opens a direct session with; held by a
// shared_ptr (the workers' tasks that use it keep it alive).
class Piezas : public std::enable_shared_from_this<Piezas> {
 public:
  virtual ~Piezas() = default;
  // A running screen source of the primary monitor, or the capture's error.
  virtual comun::Resultado<std::unique_ptr<captura::Pantalla>> pantalla() = 0;
  // The input applier, or the error "no se pudo tomar el raton: {}".
  virtual comun::Resultado<std::unique_ptr<entrada::Teclado>> teclado() = 0;
  // Answers the offer: the answer is on `salida` when this returns a Directo. It waits on the
  // stack (each step within Contestacion::plazo_pila): the signalling loop calls it on the
  // workers, never on its own thread.
  virtual comun::Resultado<std::unique_ptr<Directo>> directo(Contestacion c) = 0;
  // The agent is registered and waits for a request: what a direct session costs only the
  // first time in a process (GStreamer's first use) is paid now, on `trabajo` (the run
  // time's workers).
  virtual void registrado(boost::asio::any_io_executor trabajo) { (void)trabajo; }
  // A viewer asks for a session and the consent screen shows: what its video needs (the
  // encoder for the screen, the block of the capture's first grab) is made now, on
  // `trabajo`, while the user reads it.
  virtual void solicitado(boost::asio::any_io_executor trabajo) { (void)trabajo; }
  // The user let a viewer in: what the direct session will need is made now, on `trabajo`,
  // while the viewer makes its offer.
  virtual void consentido(boost::asio::any_io_executor trabajo) { (void)trabajo; }
  // The request or the session is over (refused, cut, ended): what was made for it goes, on
  // `trabajo`, after what solicitado and consentido started.
  virtual void terminada(boost::asio::any_io_executor trabajo) { (void)trabajo; }
};

// The size of the newest captured frame, for the control channel's pointer mapping.
struct Medidas {
  std::atomic<std::uint32_t> ancho{1};
  std::atomic<std::uint32_t> alto{1};
};

// When the agent makes a key frame, and why: every forced IDR picture of a direct session
// is asked for here and taken by its video thread.
// - Who asks: the viewer, whenever a picture is incomplete (picture loss, full intra
//   request); the link coming up (al_enlazar: at once, and again after kTrasEnlace, since a
//   viewer whose side of the link comes up a moment later loses the first one without a
//   word); the sample writer right behind the link's first picture (some viewers show a
//   picture only once the next one begins) and whenever it has to start again from a key
//   frame (pictures dropped); the viewer's first RTCP report (its side is up).
// - Requests merge: every request made until a forced key frame has been made is answered
//   by it.
// - The next forced one comes no sooner than kIntervalo after the one before, the link's
//   first two excepted: a forced IDR picture bypasses the encoder's frame skipping, so
//   answering a storm of requests on a busy screen at once would send a storm of pictures
//   far above the bit budget, every burst losing packets and asking again.
// Asking wakes the video thread when it is waiting for a frame.
class PedidoDeClave {
 public:
  using Reloj = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kIntervalo{300};
  static constexpr std::chrono::milliseconds kTrasEnlace[] = {std::chrono::milliseconds(120),
                                                              std::chrono::milliseconds(400)};
  enum class Origen { Visor, Agente };

  void pedir(Origen quien);
  // The link came up: a key frame at once and the later ones of kTrasEnlace.
  void al_enlazar(Reloj::time_point ahora);
  // A request waits, due or not.
  bool pedido() const;
  // One of the link's first two forced key frames is still to be made: they go out back to
  // back, since a viewer that shows a picture only once the next one begins shows the
  // link's first picture only when the second arrives.
  bool del_enlace() const;
  // For the video thread: how long until a request is due (zero when it is due now), or
  // nothing when none waits.
  std::optional<Reloj::duration> falta(Reloj::time_point ahora) const;
  // Takes the due request (then force a key frame, and call hecha once it is made);
  // nothing when none is due. Who asked: the viewer when any of the merged requests was his.
  std::optional<Origen> tomar(Reloj::time_point ahora);
  void hecha();
  // What asking runs (the video thread waking its screen source), from the asking thread;
  // an empty function stops it. Returns once no older one is running.
  void al_pedir(std::function<void()> despertar);
  // Wakes the video thread without asking for anything (something it waits for changed).
  void despertar();

 private:
  std::optional<Reloj::time_point> vence(Reloj::time_point ahora) const;  // under m_

  mutable std::mutex m_;
  bool pedido_ = false;
  bool del_visor_ = false;
  bool en_camino_ = false;  // taken, not yet made: requests now are answered by it
  std::optional<Reloj::time_point> ultima_;
  int libres_ = 0;  // forced ones still free of the interval (the link's first two)
  std::vector<Reloj::time_point> programados_;
  std::mutex m_despertar_;
  std::function<void()> despertar_;
};

// What the video thread of one direct session owns.
struct Video {
  std::shared_ptr<std::atomic<bool>> seguir;              // cleared by Directo::cerrar
  std::unique_ptr<captura::Pantalla> pantalla;            // the thread is its only user
  std::shared_ptr<Medidas> medidas;                       // the thread is its only writer
  std::shared_ptr<PedidoDeClave> pedir_imagen_clave;      // asked by the session, taken here
  comun::Emisor<std::vector<std::uint8_t>> codificados;   // one Annex B picture per item
  // The link is up (set by the connection handler; null: always). While it is down frames
  // are converted, so the newest is ready, and only the link's first picture is encoded.
  std::shared_ptr<const std::atomic<bool>> enlazado{};
};

// The body of the video thread: capture, convert, encode, hand on; ends when `seguir` is
// cleared, the encoder cannot be made, or the receiver of `codificados` is gone. The encoder
// for the screen's size is taken (the one made ready) or made when the thread starts, and
// goes when it ends. Dropping the screen source at the end stops the capture.
void hilo_de_video(Video v);

// The encoder for a screen of ancho x alto, made and initialised now on the calling thread
// (one screen-like picture encoded and dropped, so that the first one of the session costs
// what later ones do) and kept for the next video thread that starts with a screen of that
// size (nothing when one of that size is ready or being made, or when a video thread took
// one since the last soltar_codificador: its session has it).
void preparar_codificador(std::uint32_t ancho, std::uint32_t alto);
// The session is over: the encoder kept ready goes, and the memory it held goes back to the
// system; the next preparar_codificador makes one again.
void soltar_codificador();
// Whether an encoder of that size is kept ready.
bool codificador_listo(std::uint32_t ancho, std::uint32_t alto);

// What the first direct session of a process would otherwise pay for GStreamer's first use:
// the process's DTLS certificate (made once and used for every session), the DTLS elements,
// webrtcbin's first offer and answer. Once per process; later calls return at once. Opens
// no socket and leaves no thread behind (its pipelines stop as a session's do: one whose
// stop takes longer than kPlazoPila is left to finish on a thread of its own).
void calentar();

// The real pieces: X11 capture and input, WebRTC over GStreamer; every answer with the
// given RTCP silence.
std::shared_ptr<Piezas> piezas_del_sistema(std::chrono::milliseconds silencio_rtcp = kSilencioRtcp);

// ---- The WebRTC side, over GStreamer's webrtcbin ----

// The H.264 capability the video track offers (a new record each call).
struct Capacidad {
  std::string tipo_mime;
  std::uint32_t reloj = 0;
  std::uint16_t canales = 0;
  std::string fmtp;
  std::vector<std::string> rtcp_fb;
};
Capacidad capacidad_h264();

// How the ICE servers reach webrtcbin: one STUN server, up to kMaxTurn TURN servers
// ("turn(s)://user:credential@host:port", user and credential percent-encoded) and the
// secrets in them (user names and credentials, as given and percent-encoded). Further STUN
// URLs cannot be used and are only listed; further TURN URLs are only counted. Fails on a
// URL it cannot take.
inline constexpr std::size_t kMaxTurn = 8;  // what the ICE agent holds per component
struct AjustesIce {
  std::string stun;
  std::vector<std::string> turn;
  std::vector<std::string> stun_sin_usar;
  std::size_t turn_de_mas = 0;
  std::vector<std::string> secretos;
};
comun::Resultado<AjustesIce> ajustes_ice(const std::vector<senal::IceWebrtc>& servidores);
// Percent-encoding of everything but RFC 3986's unreserved characters.
std::string por_ciento(std::string_view s);
// From now on, the records of GStreamer and GLib that the log takes in carry none of these
// texts (TURN user names and credentials).
void ocultar_en_registros(const std::vector<std::string>& secretos);
// A library's record as the log takes it in: senal::sin_credenciales, then every text given
// to ocultar_en_registros replaced by "***".
std::string sin_secretos(std::string_view texto);

// Whether an RTCP feedback packet (its packet type and feedback format) asks for a key
// frame: picture loss (206/1) and full intra request (206/4) do.
bool pide_imagen_clave(unsigned tipo, unsigned formato);
// Whether an Annex B picture holds an IDR slice.
bool es_imagen_clave(const std::uint8_t* datos, std::size_t n);
// A peer connection's state, as webrtcbin reports it.
enum class EstadoConexion { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// The printed name of a connection state: "Unspecified", "new", "connecting", "connected",
// "disconnected", "failed", "closed".
const char* texto_de_estado(EstadoConexion estado);
// Webrtcbin's connection-state value (a GstWebRTCPeerConnectionState) as a state; one it does
// not have is Unspecified.
EstadoConexion estado_de_gst(int valor);
// The most control messages that wait to be applied, and the most messages a data channel
// keeps before anyone listens; further ones are dropped (and counted in the log).
inline constexpr std::size_t kMaxControlEnEspera = 256;
inline constexpr std::size_t kMaxPrevios = 256;
// The largest data-channel message the stack hands over whole (GStreamer's SCTP receive
// path splits longer ones); the answer states it as a=max-message-size.
inline constexpr std::size_t kMaxMensaje = 65536;
// The payload type of the H.264 video the answer sends, or nothing when its video sends
// nothing (the offer had no H.264 the agent can send: inactive, refused or another codec).
std::optional<unsigned> video_que_sale(const std::string& respuesta);
// The answer as webrtcbin makes it, with the offer's profile-level-id on the H.264 line that
// sends, the fixed ssrc and the msid "tolmira pantalla" there, and a=max-message-size on the
// data line.
comun::Resultado<std::string> retocar_respuesta(const std::string& respuesta, const std::string& oferta,
                                                std::uint32_t ssrc);

// A DTLS certificate fingerprint as an offer's a=fingerprint gives it: the hash's name
// ("sha-256"), its value (colon-separated hex) and the m-line it names the certificate of.
struct Huella {
  std::string algoritmo;
  std::string valor;
  std::size_t linea = 0;
};
// The offer's a=fingerprint for each m-line: the m-line's own, or, for one without any, the
// session-level ones.
std::vector<Huella> huellas_de_oferta(const std::string& oferta);
// Whether the peer's certificate (PEM) is the one the offer named, for every m-line: of the
// m-line's fingerprints whose hash the agent knows (sha-512, sha-384, sha-256, sha-224, sha-1;
// names and hex compared ignoring case; other names passed over), those of the most preferred
// one are taken, and the certificate must match one of them. Fails with the reason when not,
// when one of those is malformed, when an m-line has none the agent knows, or when there is
// no fingerprint at all.
comun::Hecho comprobar_certificado(std::string_view pem, const std::vector<Huella>& huellas);

// Stops a pipeline (its state to NULL) on a thread of its own and waits at most `plazo` for
// it: a stop that takes longer is left to finish there (one WARN says so), so that neither a
// worker nor a later answer waits behind it. True when it stopped within `plazo`; a stop
// that failed logs "La conexion no cerro limpio: {}".
bool detener_tubo(GstElement* tubo, std::chrono::milliseconds plazo);

// GStreamer's init and its and GLib's log output through registro::puente (once per process;
// the environment's GST_DEBUG is not followed).
void preparar_gstreamer();

// The sample writer's rules, apart from the stack. Pictures leave only while the link is
// up, the first one after a gap being an IDR picture (earlier ones would reach the viewer as
// a stale burst, or undecodable); right behind the first one after the link came up another
// is asked for (see enlazar). A writer that falls behind (more than kMaxEnCola pictures
// waiting for it, or kMaxEnPila inside the stack) skips to the newest IDR picture or asks
// for one. A push the stack refuses ends the writer.
class Escritor {
 public:
  class Pila {
   public:
    enum class Empuje { Hecho, Callado /* the session is closing: not sent, no error */, Fallo };
    virtual ~Pila() = default;
    // Pictures handed to the stack and not yet sent on.
    virtual std::uint64_t en_espera() = 0;
    // Hands one picture on; a failure is logged inside.
    virtual Empuje empujar(std::vector<std::uint8_t> cuadro) = 0;
  };
  static constexpr std::size_t kMaxEnCola = 3;
  static constexpr std::uint64_t kMaxEnPila = 3;

  Escritor(Pila& pila, std::shared_ptr<PedidoDeClave> pedir_imagen_clave)
      : pila_(pila), pedir_(std::move(pedir_imagen_clave)) {}
  // The connection came up (true) or broke (false); may be called from any thread. The
  // first picture after the link came up may be lost on a viewer whose side is not ready
  // yet, and some viewers show a picture only once the next one begins: the writer asks for
  // another key frame as soon as that first one is in the stack.
  void enlazar(bool arriba) {
    if (!arriba) otra_clave_.store(true);
    enlazado_->store(arriba);
  }
  // The same state for the video thread (Video::enlazado).
  std::shared_ptr<const std::atomic<bool>> enlace() const { return enlazado_; }
  // The pictures that were waiting, oldest first, all taken at once.
  void tomar(std::vector<std::vector<std::uint8_t>> lote);
  // Logs the end (once); later pictures are dropped.
  void terminar();
  // Ends without a word: the session sends no video, so no track ever received.
  void callar() { terminado_ = true; }
  bool terminado() const { return terminado_; }
  std::uint64_t entregados() const { return entregados_; }
  std::uint64_t tirados() const { return tirados_; }

 private:
  void escribir(std::vector<std::uint8_t> cuadro);
  void saltar_a_clave();

  Pila& pila_;
  std::shared_ptr<PedidoDeClave> pedir_;
  std::shared_ptr<std::atomic<bool>> enlazado_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> otra_clave_{true};  // the next picture pushed is the link's first
  bool esperar_clave_ = true;
  bool terminado_ = false;
  std::uint64_t entregados_ = 0;
  std::uint64_t tirados_ = 0;
};

// Retransmissions held within the link. The viewer asks for every packet it lost (NACK), and
// again each round trip while it is still missing; resending each one every time it is asked
// fills a narrow path's queue, which loses more, which is asked for again. So:
// - a packet is resent again only once a round trip has passed since its last resend (the
//   round trip the RTCP reports measure; kIdaYVueltaSupuesta while none is known);
// - the retransmissions' bytes are bounded by the video's own: every byte of video sent puts
//   one in the budget, which never holds more than the video sent over the last kVentana, and
//   each resend takes its packet's bytes out; a request over the budget is dropped, never
//   queued;
// - a packet no longer in the history (kHistoria packets) is not resent.
class LimiteDeReenvios {
 public:
  using Reloj = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kIdaYVueltaSupuesta{100};
  static constexpr std::chrono::milliseconds kVentana{1000};
  static constexpr std::size_t kHistoria = 2048;
  // What a resend adds to the packet (RFC 4588's original sequence number).
  static constexpr std::size_t kCabezaReenvio = 2;
  enum class Decision { Reenviar, Reciente, SinPresupuesto, Desconocido };

  // A video packet left: its sequence number and its size in bytes.
  void salio(std::uint16_t seq, std::size_t bytes, Reloj::time_point ahora);
  // The round trip measured from the viewer's reports.
  void ida_y_vuelta(std::chrono::milliseconds rtt) { rtt_ = rtt; }
  std::chrono::milliseconds ida_y_vuelta() const { return rtt_.value_or(kIdaYVueltaSupuesta); }
  // The viewer asks for `seq` again: Reenviar when it may go (its bytes then leave the budget).
  Decision pedir(std::uint16_t seq, Reloj::time_point ahora);
  // The bytes a resend may take now.
  std::size_t presupuesto(Reloj::time_point ahora);

 private:
  struct Paquete {
    bool visto = false;
    std::uint16_t seq = 0;
    std::size_t bytes = 0;
    std::optional<Reloj::time_point> reenviado;
  };
  void olvidar_viejos(Reloj::time_point ahora);

  std::vector<Paquete> historia_ = std::vector<Paquete>(kHistoria);
  std::deque<std::pair<Reloj::time_point, std::size_t>> ventana_;  // video sent over the last kVentana
  std::size_t en_ventana_ = 0;
  std::size_t fichas_ = 0;
  std::optional<std::chrono::milliseconds> rtt_;
};

// The sample writer's stack over an appsrc: each picture is stamped with the pipeline's
// running time when it is pushed (a peer reads RTP time stamps as the instants pictures were
// taken), each stamp later than the one before.
class PilaAppsrc final : public Escritor::Pila {
 public:
  // `cerrando`: set once the session closes, when a refused push is no failure.
  explicit PilaAppsrc(const std::atomic<bool>& cerrando) : cerrando_(cerrando) {}
  // The appsrc pushed into (not owned: its owner keeps it for as long as this is used).
  void usar(GstElement* fuente) { fuente_ = fuente; }
  std::uint64_t en_espera() override;
  Empuje empujar(std::vector<std::uint8_t> cuadro) override;

 private:
  GstElement* fuente_ = nullptr;
  const std::atomic<bool>& cerrando_;
  std::optional<std::uint64_t> ultimo_;  // the last picture's stamp, in ns
};

// Answers the viewer's offer over webrtcbin. `hilo` is the body of the video thread
// (the real one unless a test feeds its own pictures).
using HiloDeVideo = std::function<void(Video)>;
comun::Resultado<std::unique_ptr<Directo>> contestar(Contestacion c, HiloDeVideo hilo = {});

// The bound "datos" channel of a direct session made by contestar (nothing before the
// viewer opened it), for measuring the channel itself.
std::shared_ptr<intercambio::CanalDatos> canal_de_datos(Directo& d);

}  // namespace medios
