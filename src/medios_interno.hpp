// What the media module's own files share and nobody else uses: the log target, GLib's
// errors as text, an SDP message as text, signal connections that keep their owner, the
// count of what is dropped for want of room (Tirados), the retransmissions' watch
// (medios_reenvio.cpp), the data-channel adapter (medios_canal.cpp), the pipeline and the
// steps on webrtcbin that a session and the warm-up both take (medios_tubo.cpp,
// medios_ice.cpp) and the warm-up's quiet ICE sources (medios_registro.cpp). The module's
// public face is medios.hpp.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intercambio.hpp"
#include "medios.hpp"
#include "registro.hpp"

namespace medios {

inline constexpr const char* kObjetivo = "tolmira_agente::medios";
inline std::shared_ptr<spdlog::logger> log() { return registro::de(kObjetivo); }

// GLib's error message (or `si_no` without one); frees the error.
std::string error_glib(GError* e, const char* si_no);

// An SDP message as text.
std::string texto_sdp(const GstSDPMessage* m);

// Connects a signal whose handler keeps a share of `dueno` for as long as the object lives.
template <typename D, typename F>
gulong conectar(gpointer objeto, const char* senal, std::shared_ptr<D> dueno, F funcion) {
  return g_signal_connect_data(
      objeto, senal, G_CALLBACK(funcion), new std::shared_ptr<D>(std::move(dueno)),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<D>*>(p); }, GConnectFlags(0));
}
template <typename D, typename F>
gulong conectar_debil(gpointer objeto, const char* senal, std::weak_ptr<D> dueno, F funcion) {
  return g_signal_connect_data(
      objeto, senal, G_CALLBACK(funcion), new std::weak_ptr<D>(std::move(dueno)),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<D>*>(p); }, GConnectFlags(0));
}

// Items dropped for want of room, counted and told now and then rather than one line each:
// the first one at once, then at most one line per kCadaCuanto with how many went since the
// line before, and at the end those not yet told. From any thread.
class Tirados {
 public:
  static constexpr std::chrono::seconds kCadaCuanto{10};
  // `que`: what is dropped and why, the start of the line; `nivel`: the line's level.
  explicit Tirados(std::string que, spdlog::level::level_enum nivel = spdlog::level::warn)
      : que_(std::move(que)), nivel_(nivel) {}
  ~Tirados() {
    if (sin_contar_) log()->log(nivel_, "{}: {} ({} en total)", que_, sin_contar_, total_);
  }
  Tirados(const Tirados&) = delete;
  Tirados& operator=(const Tirados&) = delete;
  void uno() {
    std::uint64_t n = 0, total = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      ++total_;
      ++sin_contar_;
      const auto ahora = std::chrono::steady_clock::now();
      if (contado_ && ahora - *contado_ < kCadaCuanto) return;
      contado_ = ahora;
      n = std::exchange(sin_contar_, 0);
      total = total_;
    }
    log()->log(nivel_, "{}: {} ({} en total)", que_, n, total);
  }
  std::uint64_t total() const {
    std::lock_guard<std::mutex> g(m_);
    return total_;
  }

 private:
  const std::string que_;
  const spdlog::level::level_enum nivel_;
  mutable std::mutex m_;
  std::uint64_t total_ = 0;
  std::uint64_t sin_contar_ = 0;
  std::optional<std::chrono::steady_clock::time_point> contado_;
};

// The retransmissions of one session's video held within the link (LimiteDeReenvios, on
// webrtcbin's rtprtxsend; medios_reenvio.cpp). Its end logs what it did.
class Reenvios : public std::enable_shared_from_this<Reenvios> {
 public:
  // `ssrc`: the video's.
  explicit Reenvios(std::uint32_t ssrc) : ssrc_(ssrc) {}
  ~Reenvios();
  // Watches webrtcbin for its retransmission sender and applies the rules there; the
  // returned handler (on webrtc) is the caller's to disconnect.
  gulong vigilar(GstElement* webrtc);
  // The viewer sent RTCP on the internal RTP session `sesion_rtp`: the round trip is read
  // anew now and then, on `trabajo`.
  void oir_rtcp(GObject* sesion_rtp, boost::asio::any_io_executor trabajo);

 private:
  static bool es_reenviador(GstElement* e);
  void buscar(GstElement* e);  // e, or one inside it, is the retransmission sender
  void enganchar(GstElement* rtx);
  void video(std::uint16_t seq, std::size_t bytes);
  bool pedido(std::uint16_t seq);  // true: let it through
  void reenvio(std::size_t bytes);
  void ida_y_vuelta(std::chrono::milliseconds rtt);
  void leer_ida_y_vuelta(GObject* sesion_rtp);

  const std::uint32_t ssrc_;
  std::mutex m_;
  bool enganchado_ = false;
  LimiteDeReenvios limite_;
  std::uint64_t pedidos_ = 0, reenviados_ = 0, recientes_ = 0, sin_presupuesto_ = 0, desconocidos_ = 0;
  std::uint64_t bytes_video_ = 0, bytes_reenvio_ = 0;
  std::atomic<std::chrono::steady_clock::rep> ultima_lectura_{0};
  Tirados tirados_{"video: pedidos de reenvio tirados (repetidos o sobre el tope)", spdlog::level::info};
};

// Webrtcbin's data channel as the exchange sees it; messages and notices are handed to the
// listener on a strand of `trabajo`.
std::shared_ptr<intercambio::CanalDatos> canal_de_gst(GstWebRTCDataChannel* canal, boost::asio::any_io_executor trabajo);

// ---- The pipeline and the steps on webrtcbin that the session and the warm-up share
// (medios_tubo.cpp, configurar_ice in medios_ice.cpp) ----

// A reference of ours on a GStreamer object, let go with its holder.
struct Suelta {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Suelta>;

// A new element of GStreamer's `fabrica`; null (and an ERROR line) when it is missing.
GstElement* hacer(const char* fabrica);

// The elements of one session's pipeline: appsrc -> rtph264pay -> webrtcbin.
struct Tubo {
  GstElement* tubo = nullptr;
  GstElement* fuente = nullptr;
  GstElement* empaque = nullptr;
  GstElement* webrtc = nullptr;
};
// Makes the pipeline and its elements; from then on the pipeline owns them.
comun::Resultado<Tubo> armar_tubo();
// The ICE servers, and the ICE agent's own settings.
comun::Hecho configurar_ice(GstElement* webrtc, const AjustesIce& ajustes);
// The RTP ssrc of the video, fixed for the session (never 0).
std::uint32_t ssrc_nuevo();
// The video track: appsrc into the payloader, the payloader on webrtcbin's request pad, and
// that pad's transceiver set up to send H.264.
comun::Resultado<Ref<GstWebRTCRTPTransceiver>> armar_pista(const Tubo& t, std::uint32_t ssrc);
// webrtcbin's offer ("create-offer") or answer ("create-answer"), as SDP text.
comun::Resultado<std::string> describir(GstElement* webrtc, const char* que,
                                        std::chrono::milliseconds plazo = kPlazoPila);
// The offer (SDP text with media lines) as webrtcbin's remote description. Each wait on
// webrtcbin here and below within `plazo`.
comun::Hecho aplicar_oferta(GstElement* webrtc, const std::string& oferta, std::chrono::milliseconds plazo);
// webrtcbin's answer to the offer it has, touched up for the video's `ssrc` (retocar_respuesta).
comun::Resultado<std::string> hacer_respuesta(GstElement* webrtc, const std::string& oferta, std::uint32_t ssrc,
                                              std::chrono::milliseconds plazo);
// The session's negotiation: applies the viewer's offer and sets the answer as the local
// description (gathering starts there); the payloader takes the answer's H.264 payload type,
// when its video sends. Returns the answer.
comun::Resultado<std::string> negociar(GstElement* webrtc, GstElement* empaque, const std::string& oferta,
                                       std::uint32_t ssrc, std::chrono::milliseconds plazo);
// Stops the pipeline (detener_tubo, waiting at most `plazo`) and lets go of the reference
// the caller held on it: the one way a pipeline of this module ends.
void soltar_tubo(GstElement* tubo, std::chrono::milliseconds plazo);
// For the log: what was negotiated.
void anotar_negociado(GstElement* webrtc, GstWebRTCRTPTransceiver* transceptor, const std::string& respuesta,
                      bool con_video);

// The warm-up's pipelines, for as long as this lives. Webrtcbin sets each ICE source
// (nicesrc) of a transport it makes to PLAYING before the elements behind it are active, so
// that the source's first turn may fail with GStreamer's "could not send sticky events"
// (nothing is lost: it streams once they are); that record of the warm-up's own sources is
// logged as DEBUG, not WARN. Every other pipeline's records, a session's too, are untouched.
class EnsayoCallado {
 public:
  explicit EnsayoCallado(std::initializer_list<GstElement*> tubos);
  ~EnsayoCallado();
  EnsayoCallado(const EnsayoCallado&) = delete;
  EnsayoCallado& operator=(const EnsayoCallado&) = delete;
};

}  // namespace medios
