// What the media module's own files share and nobody else uses: the log target, GLib's
// errors as text, an SDP message as text, signal connections that keep their owner, and the
// data-channel adapter (medios_canal.cpp). The module's public face is medios.hpp.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>

#include <initializer_list>
#include <memory>
#include <string>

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

// Webrtcbin's data channel as the exchange sees it; messages and notices are handed to the
// listener on a strand of `trabajo`.
std::shared_ptr<intercambio::CanalDatos> canal_de_gst(GstWebRTCDataChannel* canal, boost::asio::any_io_executor trabajo);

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
