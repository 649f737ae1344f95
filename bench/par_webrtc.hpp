// A bare webrtcbin peer for the benchmarks: it answers a viewer's offer with nothing of the
// agent's, takes the viewer's "datos" channel and moves plain bytes over it, so that the
// agent's file exchange can be set beside the channel's own speed on the same stack.
//
//   ParCrudo par;
//   auto respuesta = par.contestar(oferta_sdp);      // then relay candidates both ways
//   par.esperar_canal(30s);
//   par.enviar(bytes);                               // pieces as fast as the buffered amount allows
//   par.esperar_recibidos(n, 600s);                  // n bytes have come in, all told
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace par_webrtc {

class ParCrudo {
 public:
  // No piece is sent while more than kLimite waits in the channel; sending resumes when
  // the channel reports that less than kBajo is left (a browser's file sender's rule; a
  // deeper queue only swamps the Python viewer's SCTP receiver).
  static constexpr std::uint64_t kLimite = 1u << 20;
  static constexpr std::uint64_t kBajo = 256u << 10;

  explicit ParCrudo(std::size_t trozo = 16384) : trozo_(trozo, 7) {
    gst_init(nullptr, nullptr);
    tuberia_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!tuberia_ || !webrtc_) return;
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(tuberia_), webrtc_);
    solo_bucle();
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&ParCrudo::al_candidato), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&ParCrudo::al_canal), this);
    gst_element_set_state(tuberia_, GST_STATE_PLAYING);
  }
  ~ParCrudo() {
    if (canal_) {
      g_signal_handlers_disconnect_by_data(canal_, this);
      g_object_unref(canal_);
    }
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (tuberia_) {
      gst_element_set_state(tuberia_, GST_STATE_NULL);
      gst_object_unref(tuberia_);
    }
  }
  ParCrudo(const ParCrudo&) = delete;
  ParCrudo& operator=(const ParCrudo&) = delete;

  // The answer to the viewer's offer, already set as the local description.
  std::optional<std::string> contestar(const std::string& oferta) {
    if (!webrtc_) return std::nullopt;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(oferta.c_str(), &sdp) != GST_SDP_OK) return std::nullopt;
    GstWebRTCSessionDescription* remota = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    esperar_promesa("set-remote-description", remota);
    gst_webrtc_session_description_free(remota);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* respuesta = nullptr;
    if (const GstStructure* r = gst_promise_get_reply(p))
      gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &respuesta, nullptr);
    gst_promise_unref(p);
    if (!respuesta) return std::nullopt;
    esperar_promesa("set-local-description", respuesta);
    gchar* texto = gst_sdp_message_as_text(respuesta->sdp);
    std::string r = texto ? texto : "";
    g_free(texto);
    gst_webrtc_session_description_free(respuesta);
    return r;
  }

  // The viewer's candidate ("candidate:..." of m-line `linea`).
  void agregar_candidato(unsigned linea, const std::string& candidato) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", linea, candidato.c_str());
  }
  // This peer's candidates gathered so far and not yet taken: (m-line, "candidate:...").
  std::vector<std::pair<unsigned, std::string>> candidatos() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::pair<unsigned, std::string>> r(candidatos_.begin(), candidatos_.end());
    candidatos_.clear();
    return r;
  }

  bool esperar_canal(std::chrono::milliseconds espera) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, espera, [&] { return canal_ != nullptr; });
  }

  // `bytes` in pieces of the given size, each sent as soon as the channel holds less than
  // kLimite; returns once the last one is in the channel (false when a send failed).
  bool enviar(std::size_t bytes) {
    GBytes* pieza = g_bytes_new_static(trozo_.data(), trozo_.size());
    bool bien = true;
    for (std::size_t hecho = 0; hecho < bytes && bien;) {
      // The low-amount signal wakes the wait; the timeout only covers a signal that came
      // between the reading and the wait. The amount is read without m_ held (the channel
      // takes its own lock for it).
      while (pendiente() > kLimite) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(20));
      }
      const std::size_t n = std::min(trozo_.size(), bytes - hecho);
      GBytes* b = n == trozo_.size() ? g_bytes_ref(pieza) : g_bytes_new_static(trozo_.data(), n);
      GError* error = nullptr;
      bien = gst_webrtc_data_channel_send_data_full(canal_, b, &error);
      if (error) g_error_free(error);
      g_bytes_unref(b);
      hecho += n;
    }
    g_bytes_unref(pieza);
    return bien;
  }

  // Waits until `total` bytes have come in on the channel since it opened.
  bool esperar_recibidos(std::uint64_t total, std::chrono::milliseconds espera) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, espera, [&] { return recibidos_ >= total; });
  }

 private:
  // The benchmark's namespace has loopback alone, which libnice leaves out of its host
  // candidates: its ICE agent is given 127.0.0.1 (libnice has no development package here,
  // so its two calls are looked up in the library the nice plugin loaded). No UPnP either.
  void solo_bucle() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agente = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agente, nullptr);
    g_object_unref(ice);
    if (!agente) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agente), "upnp")) g_object_set(agente, "upnp", FALSE, nullptr);
    if (void* nice = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD)) {
      struct Direccion {  // NiceAddress, opaque here: only its size matters (a sockaddr_in6 union, with room)
        alignas(8) unsigned char b[128];
      } dir{};
      using Iniciar = void (*)(void*);
      using Fijar = gboolean (*)(void*, const gchar*);
      using Agregar = gboolean (*)(GObject*, const void*);
      auto iniciar = reinterpret_cast<Iniciar>(dlsym(nice, "nice_address_init"));
      auto fijar = reinterpret_cast<Fijar>(dlsym(nice, "nice_address_set_from_string"));
      auto agregar = reinterpret_cast<Agregar>(dlsym(nice, "nice_agent_add_local_address"));
      if (iniciar && fijar && agregar) {
        iniciar(&dir);
        if (fijar(&dir, "127.0.0.1")) agregar(agente, &dir);
      }
      dlclose(nice);
    }
    g_object_unref(agente);
  }

  std::uint64_t pendiente() const {
    guint64 n = 0;
    g_object_get(canal_, "buffered-amount", &n, nullptr);
    return n;
  }

  void esperar_promesa(const char* senal, GstWebRTCSessionDescription* d) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, senal, d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
  }

  static void al_candidato(GstElement*, guint linea, gchar* candidato, gpointer yo) {
    auto* p = static_cast<ParCrudo*>(yo);
    if (!candidato || !*candidato) return;
    std::lock_guard<std::mutex> g(p->m_);
    p->candidatos_.emplace_back(linea, candidato);
  }
  static void al_canal(GstElement*, GstWebRTCDataChannel* canal, gpointer yo) {
    auto* p = static_cast<ParCrudo*>(yo);
    gchar* etiqueta = nullptr;
    g_object_get(canal, "label", &etiqueta, nullptr);
    const bool datos = etiqueta && std::string(etiqueta) == "datos";
    g_free(etiqueta);
    if (!datos) return;
    g_object_set(canal, "buffered-amount-low-threshold", static_cast<guint64>(kBajo), nullptr);
    g_signal_connect(canal, "on-message-data", G_CALLBACK(&ParCrudo::al_mensaje), yo);
    g_signal_connect(canal, "on-buffered-amount-low", G_CALLBACK(&ParCrudo::al_vaciarse), yo);
    {
      std::lock_guard<std::mutex> g(p->m_);
      p->canal_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(canal));
    }
    p->cv_.notify_all();
  }
  static void al_mensaje(GstWebRTCDataChannel*, GBytes* datos, gpointer yo) {
    auto* p = static_cast<ParCrudo*>(yo);
    {
      std::lock_guard<std::mutex> g(p->m_);
      p->recibidos_ += datos ? g_bytes_get_size(datos) : 0;
    }
    p->cv_.notify_all();
  }
  static void al_vaciarse(GstWebRTCDataChannel*, gpointer yo) { static_cast<ParCrudo*>(yo)->cv_.notify_all(); }

  std::vector<std::uint8_t> trozo_;
  GstElement* tuberia_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* canal_ = nullptr;  // set once, under m_
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<unsigned, std::string>> candidatos_;
  std::uint64_t recibidos_ = 0;
};

}  // namespace par_webrtc
