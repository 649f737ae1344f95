// Retransmissions held within the link: the rules (`LimiteDeReenvios`) and where they act
// on webrtcbin's retransmission sender (`rtprtxsend`): the video packets it takes in feed the
// history and the budget, the viewer's requests reach it as upstream events and the ones the
// rules refuse are dropped there, and the round trip comes from the RTP session's reports.
#include "medios_interno.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace medios {

// ---------------------------------------------------------------------------
// The rules
// ---------------------------------------------------------------------------

void LimiteDeReenvios::olvidar_viejos(Reloj::time_point ahora) {
  while (!ventana_.empty() && ahora - ventana_.front().first >= kVentana) {
    en_ventana_ -= ventana_.front().second;
    ventana_.pop_front();
  }
  fichas_ = std::min(fichas_, en_ventana_);
}

void LimiteDeReenvios::salio(std::uint16_t seq, std::size_t bytes, Reloj::time_point ahora) {
  Paquete& p = historia_[seq % kHistoria];
  p = Paquete{true, seq, bytes, std::nullopt};
  ventana_.emplace_back(ahora, bytes);
  en_ventana_ += bytes;
  fichas_ += bytes;
  olvidar_viejos(ahora);
}

std::size_t LimiteDeReenvios::presupuesto(Reloj::time_point ahora) {
  olvidar_viejos(ahora);
  return fichas_;
}

LimiteDeReenvios::Decision LimiteDeReenvios::pedir(std::uint16_t seq, Reloj::time_point ahora) {
  Paquete& p = historia_[seq % kHistoria];
  if (!p.visto || p.seq != seq) return Decision::Desconocido;
  if (p.reenviado && ahora - *p.reenviado < ida_y_vuelta()) return Decision::Reciente;
  const std::size_t costo = p.bytes + kCabezaReenvio;
  if (presupuesto(ahora) < costo) return Decision::SinPresupuesto;
  fichas_ -= costo;
  p.reenviado = ahora;
  return Decision::Reenviar;
}

// ---------------------------------------------------------------------------
// On webrtcbin's retransmission sender
// ---------------------------------------------------------------------------

namespace {

using Reloj = std::chrono::steady_clock;

// The RTP header's sequence number and ssrc.
bool cabecera_rtp(GstBuffer* b, std::uint16_t& seq, std::uint32_t& ssrc) {
  std::uint8_t c[12];
  if (gst_buffer_extract(b, 0, c, sizeof c) != sizeof c || (c[0] >> 6) != 2) return false;
  seq = static_cast<std::uint16_t>(c[2] << 8 | c[3]);
  ssrc = static_cast<std::uint32_t>(c[8]) << 24 | static_cast<std::uint32_t>(c[9]) << 16 |
         static_cast<std::uint32_t>(c[10]) << 8 | c[11];
  return true;
}

template <typename F>
void cada_buffer(GstPadProbeInfo* info, F&& f) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) f(b);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    if (GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info))
      for (guint i = 0; i < gst_buffer_list_length(l); ++i) f(gst_buffer_list_get(l, i));
  }
}

}  // namespace

Reenvios::~Reenvios() {
  std::lock_guard<std::mutex> g(m_);
  if (pedidos_ == 0) return;
  log()->info("video: {} pedidos de reenvio, {} reenviados, {} tirados por repetidos, {} por el tope, {} fuera de la "
              "historia; {} bytes reenviados por {} de video",
              pedidos_, reenviados_, recientes_, sin_presupuesto_, desconocidos_, bytes_reenvio_, bytes_video_);
}

void Reenvios::video(std::uint16_t seq, std::size_t bytes) {
  std::lock_guard<std::mutex> g(m_);
  limite_.salio(seq, bytes, Reloj::now());
  bytes_video_ += bytes;
}

bool Reenvios::pedido(std::uint16_t seq) {
  LimiteDeReenvios::Decision d;
  {
    std::lock_guard<std::mutex> g(m_);
    ++pedidos_;
    d = limite_.pedir(seq, Reloj::now());
    switch (d) {
      case LimiteDeReenvios::Decision::Reenviar: ++reenviados_; break;
      case LimiteDeReenvios::Decision::Reciente: ++recientes_; break;
      case LimiteDeReenvios::Decision::SinPresupuesto: ++sin_presupuesto_; break;
      case LimiteDeReenvios::Decision::Desconocido: ++desconocidos_; break;
    }
  }
  if (d == LimiteDeReenvios::Decision::Reenviar) return true;
  tirados_.uno();
  return false;
}

void Reenvios::reenvio(std::size_t bytes) {
  std::lock_guard<std::mutex> g(m_);
  bytes_reenvio_ += bytes;
}

void Reenvios::ida_y_vuelta(std::chrono::milliseconds rtt) {
  std::lock_guard<std::mutex> g(m_);
  limite_.ida_y_vuelta(rtt);
}

void Reenvios::enganchar(GstElement* rtx) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (enganchado_) return;
    enganchado_ = true;
  }
  GstPad* entrada = gst_element_get_static_pad(rtx, "sink");
  GstPad* salida = gst_element_get_static_pad(rtx, "src");
  auto datos = [this] { return new std::weak_ptr<Reenvios>(weak_from_this()); };
  auto soltar = [](gpointer p) { delete static_cast<std::weak_ptr<Reenvios>*>(p); };
  // The video as it leaves (its packets' numbers and sizes, on the sink pad) and what is
  // resent (on the retransmissions' own ssrc, on the src pad), for the account.
  for (GstPad* pad : {entrada, salida}) {
    if (!pad) continue;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad* pad, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          registro::desde_c(kObjetivo, "rtprtxsend", [&] {
            auto r = static_cast<std::weak_ptr<Reenvios>*>(d)->lock();
            if (!r) return;
            const bool de_video = GST_PAD_DIRECTION(pad) == GST_PAD_SINK;
            cada_buffer(info, [&](GstBuffer* b) {
              std::uint16_t seq;
              std::uint32_t ssrc;
              if (!cabecera_rtp(b, seq, ssrc)) return;
              if (de_video && ssrc == r->ssrc_)
                r->video(seq, gst_buffer_get_size(b));
              else if (!de_video && ssrc != r->ssrc_)
                r->reenvio(gst_buffer_get_size(b));
            });
          });
          return GST_PAD_PROBE_OK;
        },
        datos(), soltar);
  }
  if (salida) {
    // The viewer's requests: the ones the rules refuse stop here.
    gst_pad_add_probe(
        salida, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        +[](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          return registro::desde_c(kObjetivo, "rtprtxsend src", GST_PAD_PROBE_OK, [&] {
            GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info);
            if (!e || GST_EVENT_TYPE(e) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
            const GstStructure* s = gst_event_get_structure(e);
            if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
            auto r = static_cast<std::weak_ptr<Reenvios>*>(d)->lock();
            guint seq = 0, ssrc = 0;
            if (!r || !gst_structure_get_uint(s, "seqnum", &seq) || !gst_structure_get_uint(s, "ssrc", &ssrc) ||
                ssrc != r->ssrc_)
              return GST_PAD_PROBE_OK;
            return r->pedido(static_cast<std::uint16_t>(seq)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
          });
        },
        datos(), soltar);
  }
  if (entrada) gst_object_unref(entrada);
  if (salida) gst_object_unref(salida);
}

bool Reenvios::es_reenviador(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f && std::strcmp(GST_OBJECT_NAME(f), "rtprtxsend") == 0;
}

gulong Reenvios::vigilar(GstElement* webrtc) {
  // webrtcbin makes its retransmission sender deep inside (rtpbin's auxiliary sender) when
  // the description is set; one made already is taken at once.
  const gulong id = conectar_debil(
      webrtc, "deep-element-added", weak_from_this(), +[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        registro::desde_c(kObjetivo, "deep-element-added", [&] {
          if (auto r = static_cast<std::weak_ptr<Reenvios>*>(d)->lock()) r->buscar(e);
        });
      });
  buscar(webrtc);
  return id;
}

void Reenvios::buscar(GstElement* e) {
  if (es_reenviador(e)) {
    enganchar(e);
    return;
  }
  if (!GST_IS_BIN(e)) return;
  // A bin added whole (rtpbin's auxiliary sender) brings its children with it.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(e));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* hijo = GST_ELEMENT(g_value_get_object(&v));
    if (es_reenviador(hijo)) enganchar(hijo);
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

void Reenvios::oir_rtcp(GObject* sesion_rtp, boost::asio::any_io_executor trabajo) {
  // Read on the workers (the RTP session's lock is not ours to take on its own thread), at
  // most twice a second: the viewer's requests come as RTCP too.
  const auto ahora = Reloj::now().time_since_epoch().count();
  auto antes = ultima_lectura_.load();
  if (ahora - antes < std::chrono::duration_cast<Reloj::duration>(std::chrono::milliseconds(500)).count() ||
      !ultima_lectura_.compare_exchange_strong(antes, ahora))
    return;
  std::shared_ptr<GObject> s(G_OBJECT(g_object_ref(sesion_rtp)), [](GObject* o) { g_object_unref(o); });
  boost::asio::post(trabajo, [yo = weak_from_this(), s] {
    if (auto r = yo.lock()) r->leer_ida_y_vuelta(s.get());
  });
}

void Reenvios::leer_ida_y_vuelta(GObject* sesion_rtp) {
  // The viewer's report blocks about our video are kept on the viewer's own sources.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* fuentes = nullptr;
  g_object_get(sesion_rtp, "sources", &fuentes, nullptr);
  if (!fuentes) return;
  guint mayor = 0;
  for (guint i = 0; i < fuentes->n_values; ++i) {
    GObject* f = G_OBJECT(g_value_get_object(g_value_array_get_nth(fuentes, i)));
    if (!f) continue;
    GstStructure* st = nullptr;
    g_object_get(f, "stats", &st, nullptr);
    if (!st) continue;
    gboolean interna = TRUE, con_informe = FALSE;
    guint rtt = 0;
    gst_structure_get_boolean(st, "internal", &interna);
    gst_structure_get_boolean(st, "have-rb", &con_informe);
    if (!interna && con_informe && gst_structure_get_uint(st, "rb-round-trip", &rtt)) mayor = std::max(mayor, rtt);
    gst_structure_free(st);
  }
  g_value_array_free(fuentes);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // In 1/65536 s; none measured yet while it is 0.
  if (mayor > 0) ida_y_vuelta(std::chrono::milliseconds(std::max<std::uint64_t>(1, (std::uint64_t{mayor} * 1000) >> 16)));
}

}  // namespace medios
