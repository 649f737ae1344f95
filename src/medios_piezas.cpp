// The platform pieces a direct session is made of (PiezasDelSistema: X11 capture and input,
// the answer over webrtcbin) and what they get ready ahead of a session: GStreamer's first
// use paid once at the ready screen (calentar, which rehearses one offer and answer), the
// encoder for the screen and the capture's first block made while the user reads the
// consent screen and let go at the end.
#include "medios_interno.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "captura.hpp"
#include "comun.hpp"
#include "entrada.hpp"
#include "x11.hpp"

namespace medios {

namespace {

// One offer and answer between two webrtcbin elements of this process, the agent's side built
// as contestar builds it. Neither side sets a local description, so nothing gathers
// candidates, opens a socket or sends a packet.
comun::Hecho ensayar_respuesta() {
  std::optional<EnsayoCallado> callado;  // outlives both pipelines
  auto t = armar_tubo();
  if (!t) return t.error();
  comun::AlSalir suelta_tubo([&] { soltar_tubo(t->tubo, kPlazoPila); });
  GstElement* visor = gst_pipeline_new(nullptr);
  GstElement* w_visor = hacer("webrtcbin");
  if (!w_visor) {
    gst_object_unref(visor);
    return comun::Fallo("falta webrtcbin");
  }
  gst_bin_add(GST_BIN(visor), w_visor);
  comun::AlSalir suelta_visor([&] { soltar_tubo(visor, kPlazoPila); });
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
  // The offer applied and the answer made as negociar does them; no local description is set.
  auto oferta = describir(w_visor, "create-offer");
  if (!oferta) return oferta.error();
  if (auto r = aplicar_oferta(t->webrtc, *oferta, kPlazoPila); !r) return r.error();
  if (auto r = hacer_respuesta(t->webrtc, *oferta, ssrc, kPlazoPila); !r) return r.error();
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

// ---------------------------------------------------------------------------
// The real pieces
// ---------------------------------------------------------------------------

namespace {

class PiezasDelSistema final : public Piezas {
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
  explicit PiezasDelSistema(std::chrono::milliseconds silencio_rtcp) : silencio_rtcp_(silencio_rtcp) {}
  comun::Resultado<std::unique_ptr<Directo>> directo(Contestacion c) override {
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

std::shared_ptr<Piezas> piezas_del_sistema(std::chrono::milliseconds silencio_rtcp) {
  preparar_gstreamer();
  return std::make_shared<PiezasDelSistema>(silencio_rtcp);
}

}  // namespace medios
