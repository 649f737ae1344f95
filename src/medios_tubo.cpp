// The pipeline of a direct session and the steps on webrtcbin that the session (medios.cpp)
// and the warm-up (medios_piezas.cpp) share: its elements and video track, webrtcbin's
// replies waited for within a limit, the offer applied and the answer made (negociar), what
// was negotiated for the log, and the pipeline's stop (detener_tubo, soltar_tubo).
#include "medios_interno.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "comun.hpp"

namespace medios {

namespace {

// Deleter for the unique_ptr below. A null pointer is skipped. Because a session description owns
// the SDP message it was made with, freeing it also frees that message.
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
  // Wakeup state shared by the Espera and the promise's change function. Each side holds its own
  // shared_ptr, so the state lives until both are done with it.
  struct Aviso {
    std::mutex m;
    std::condition_variable cv;
    bool listo = false;
  };
  std::shared_ptr<Aviso> aviso = std::make_shared<Aviso>();
  bool vencida = false;  // given up on
  // The user data is a heap copy of the shared_ptr. The destroy notify deletes it when the promise
  // itself is finalised, not when the Espera goes.
  GstPromise* p = gst_promise_new_with_change_func(
      +[](GstPromise*, gpointer d) {
        registro::desde_c(kObjetivo, "GstPromise", [&] {
          auto& a = *static_cast<std::shared_ptr<Aviso>*>(d);
          {
            std::lock_guard<std::mutex> g(a->m);
            // The flag is set under the lock, so the wait below cannot miss a reply that arrives
            // before it starts waiting.
            a->listo = true;
          }
          a->cv.notify_all();
        });
      },
      new std::shared_ptr<Aviso>(aviso), +[](gpointer d) { delete static_cast<std::shared_ptr<Aviso>*>(d); });
  // The reply returned by esperar belongs to the promise. It is only valid while this Espera is
  // alive.
  ~Espera() { gst_promise_unref(p); }
  // The reply, or the error the stack put in it, or a failure once `plazo` has passed.
  comun::Resultado<const GstStructure*> esperar(const char* que, std::chrono::milliseconds plazo) {
    bool a_tiempo = false;
    {
      std::unique_lock<std::mutex> g(aviso->m);
      // The predicate covers spurious wakeups and a reply that came before the wait began.
      a_tiempo = aviso->cv.wait_for(g, plazo, [&] { return aviso->listo; });
    }
    if (!a_tiempo) {
      // Marks the timeout, so aplicar_oferta can return this message without adding its own
      // context.
      vencida = true;
      gst_promise_interrupt(p);
      return comun::Fallo("webrtcbin no contesto a tiempo (" + std::string(que) + ", " + std::to_string(plazo.count()) +
                          " ms)");
    }
    // Once the change function has fired, this returns at once. An interrupted or expired promise
    // counts as no reply.
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return comun::Fallo(std::string(que) + ": sin respuesta");
    const GstStructure* r = gst_promise_get_reply(p);
    // A reply without a structure is a success holding null. describir turns it into a failure;
    // aplicar_oferta accepts it.
    if (!r) return static_cast<const GstStructure*>(nullptr);
    if (gst_structure_has_field(r, "error")) {
      GError* e = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
      return comun::Fallo(error_glib(e, que));
    }
    return r;
  }
};

// Names of a transceiver's kind and direction, for the log.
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

}  // namespace

// Emits create-offer or create-answer and returns the SDP text. Only the exact name "create-offer"
// reads the "offer" field; any other `que` reads "answer".
comun::Resultado<std::string> describir(GstElement* webrtc, const char* que, std::chrono::milliseconds plazo) {
  const bool oferta = std::strcmp(que, "create-offer") == 0;
  Espera e;
  g_signal_emit_by_name(webrtc, que, nullptr, e.p);
  auto r = e.esperar(que, plazo);
  if (!r) return r.error();
  GstWebRTCSessionDescription* hecha = nullptr;
  // A null reply, a missing field or a null description all give the same failure.
  if (!*r || !gst_structure_get(*r, oferta ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &hecha, nullptr) ||
      !hecha)
    return comun::Fallo(oferta ? "no se pudo hacer la oferta" : "no se pudo hacer la respuesta");
  // Frees the description once its SDP has been turned into text.
  Descripcion d(hecha);
  return texto_sdp(d->sdp);
}

// Returns null (and logs the factory name) when the element cannot be made.
GstElement* hacer(const char* fabrica) {
  GstElement* e = gst_element_factory_make(fabrica, nullptr);
  if (!e) log()->error("Falta el elemento de GStreamer {}", fabrica);
  return e;
}

// Creates the pipeline and adds appsrc, rtph264pay and webrtcbin to it, without linking them or
// setting any property. If any element is missing, nothing is kept and an error is returned.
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
  // The bin takes the floating references. From here on, the pipeline owns the three elements.
  gst_bin_add_many(GST_BIN(t.tubo), t.fuente, t.empaque, t.webrtc, nullptr);
  return t;
}

// Draws from random_device until the value is non-zero, so 0 is never returned.
std::uint32_t ssrc_nuevo() {
  std::uint32_t ssrc = 0;
  {
    std::random_device rd;
    while (ssrc == 0) ssrc = rd();
  }
  return ssrc;
}

// Configures appsrc for live H.264 access units with time-format buffers. It links appsrc to the
// payloader and the payloader to a new webrtcbin sink pad, then sets up that pad's transceiver as
// send-only.
comun::Resultado<Ref<GstWebRTCRTPTransceiver>> armar_pista(const Tubo& t, std::uint32_t ssrc) {
  GstCaps* caps_fuente = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
  g_object_set(t.fuente, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps_fuente,
               nullptr);
  gst_caps_unref(caps_fuente);
  // config-interval -1 makes the payloader send SPS/PPS with every IDR. The ssrc here matches the
  // one written into the codec preferences below.
  g_object_set(t.empaque, "config-interval", -1, "mtu", 1200u, "ssrc", ssrc, nullptr);
  gst_util_set_object_arg(G_OBJECT(t.empaque), "aggregate-mode", "zero-latency");
  if (!gst_element_link(t.fuente, t.empaque))
    return comun::Error("appsrc y rtph264pay no enlazan").con_contexto("no se pudo crear la conexion");

  // Requesting a sink pad is what makes webrtcbin create the transceiver read from it next.
  Ref<GstPad> entrada_webrtc(gst_element_request_pad_simple(t.webrtc, "sink_%u"));
  Ref<GstPad> salida_empaque(gst_element_get_static_pad(t.empaque, "src"));
  if (!entrada_webrtc || gst_pad_link(salida_empaque.get(), entrada_webrtc.get()) != GST_PAD_LINK_OK)
    return comun::Fallo("no se pudo agregar la pista de video");
  GstWebRTCRTPTransceiver* transceptor = nullptr;
  // g_object_get hands back a reference of its own to the transceiver, and suyo holds it.
  g_object_get(entrada_webrtc.get(), "transceiver", &transceptor, nullptr);
  if (!transceptor) return comun::Fallo("no se pudo agregar la pista de video");
  Ref<GstWebRTCRTPTransceiver> suyo(transceptor);
  {
    // The preferences limit negotiation to H264 with packetization-mode 1, constrained-baseline,
    // and the payloader's ssrc. For example, with ssrc 1234 the caps end in "ssrc=(uint)1234".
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

// Rejects text that does not start with "v=" before parsing it. An offer with leading whitespace
// therefore fails here, and so does one with no m= lines.
comun::Hecho aplicar_oferta(GstElement* webrtc, const std::string& oferta, std::chrono::milliseconds plazo) {
  if (oferta.rfind("v=", 0) != 0) return comun::Fallo("la oferta no es SDP: falta la linea v=");
  GstSDPMessage* sdp_oferta = nullptr;
  if (gst_sdp_message_new_from_text(oferta.c_str(), &sdp_oferta) != GST_SDP_OK || !sdp_oferta)
    return comun::Fallo("la oferta no es SDP");
  if (gst_sdp_message_medias_len(sdp_oferta) == 0) {
    gst_sdp_message_free(sdp_oferta);
    return comun::Fallo("la oferta no es SDP: no tiene lineas m=");
  }
  // The description takes ownership of sdp_oferta, so remota frees it.
  Descripcion remota(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp_oferta));
  Espera e;
  g_signal_emit_by_name(webrtc, "set-remote-description", remota.get(), e.p);
  auto r = e.esperar("set-remote-description", plazo);
  // A timeout is returned as it is; any other failure gets the viewer-offer context added.
  if (!r) return e.vencida ? r.error() : r.error().con_contexto("la oferta del visor no se pudo usar");
  return {};
}

// The raw answer from webrtcbin goes through retocar_respuesta, together with the offer and ssrc,
// and that result is what gets returned.
comun::Resultado<std::string> hacer_respuesta(GstElement* webrtc, const std::string& oferta, std::uint32_t ssrc,
                                              std::chrono::milliseconds plazo) {
  auto hecha = describir(webrtc, "create-answer", plazo);
  if (!hecha) return hecha.error();
  return retocar_respuesta(*hecha, oferta, ssrc);
}

// Steps run in a fixed order. The remote offer is set first, because the answer is made against
// it. The touched-up answer then becomes the local description. Only after that succeeds does the
// payloader get the negotiated payload type.
comun::Resultado<std::string> negociar(GstElement* webrtc, GstElement* empaque, const std::string& oferta,
                                       std::uint32_t ssrc, std::chrono::milliseconds plazo) {
  if (auto r = aplicar_oferta(webrtc, oferta, plazo); !r) return r.error();
  // The answer, touched up, as the local description.
  auto respuesta = hacer_respuesta(webrtc, oferta, ssrc, plazo);
  if (!respuesta) return respuesta.error();
  const std::optional<unsigned> carga = video_que_sale(*respuesta);
  {
    GstSDPMessage* sdp = nullptr;
    // The parse result is not checked here. The description takes the message, and local frees it.
    gst_sdp_message_new_from_text(respuesta->c_str(), &sdp);
    Descripcion local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp));
    Espera e;
    g_signal_emit_by_name(webrtc, "set-local-description", local.get(), e.p);
    auto r = e.esperar("set-local-description", plazo);
    if (!r) return r.error();
  }
  // When video_que_sale finds no payload type, the payloader keeps the one it had.
  if (carga) g_object_set(empaque, "pt", static_cast<guint>(*carga), nullptr);
  return respuesta;
}

// Logs, for the given transceiver's m-line in the answer, each payload's name, clock and fmtp,
// then the kind and direction of every transceiver.
void anotar_negociado(GstElement* webrtc, GstWebRTCRTPTransceiver* transceptor, const std::string& respuesta,
                      bool con_video) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(respuesta.c_str(), &sdp);
  GArray* lista = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &lista);
  for (guint i = 0; lista && i < lista->len; ++i) {
    auto* t = g_array_index(lista, GstWebRTCRTPTransceiver*, i);
    // If mlineindex is never set, G_MAXUINT fails the bound check below, so nothing is logged for
    // that transceiver.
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
          // If several fmtp lines start with "<pt> ", the last one wins. The value kept is the
          // text after that prefix.
          if (std::strcmp(a->key, "fmtp") == 0 && a->value && std::string_view(a->value).rfind(pt + " ", 0) == 0)
            fmtp = a->value + pt.size() + 1;
        }
        // This payload's own "a=rtpmap:<pt> <name>/<clock>[/<channels>]".
        std::string mime = "video/H264";
        std::string reloj = "90000";
        for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
          const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
          if (std::strcmp(a->key, "rtpmap") != 0 || !a->value) continue;
          // Example: with pt "96" and "96 H264/90000", the prefix leaves "H264/90000", barra is 4,
          // mime becomes "video/H264" and reloj "90000". For "111 opus/48000/2" the clock is
          // "48000".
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
  // The array from get-transceivers belongs to the caller.
  if (lista) g_array_unref(lista);
  gst_sdp_message_free(sdp);
}

// Sets the pipeline to NULL on a thread of its own, so a hung state change holds the caller for at
// most `plazo`. The result is true only if the change returned without failure within that time.
bool detener_tubo(GstElement* tubo, std::chrono::milliseconds plazo) {
  struct Parada {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> bien;  // set once the stop has returned
  };
  auto p = std::make_shared<Parada>();
  // The lambda holds its own reference to the pipeline, and p keeps the shared state alive. Both
  // stay valid if the thread is detached and the caller drops the pipeline.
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
    // Here the stop has already run, so `bien` is set.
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
  // The thread finishes on its own. The result is false even if the stop later succeeds.
  hilo.detach();
  log()->warn("El tubo no se detuvo en {} s; se deja terminar aparte", std::chrono::duration<double>(plazo).count());
  return false;
}

// The caller's reference is dropped even after a timeout. A stop still running keeps its own
// reference until it returns.
void soltar_tubo(GstElement* tubo, std::chrono::milliseconds plazo) {
  (void)detener_tubo(tubo, plazo);
  gst_object_unref(tubo);
}

}  // namespace medios
