// The bridge of GStreamer's and GLib's own log records into the agent's log: their levels
// mapped and passed through the same filter, TURN user names and credentials taken out
// (`sin_secretos`, `ocultar_en_registros`), then escaped and cut as every outside text; and
// GStreamer's set-up once per process, which puts that bridge in place.
#include "medios_interno.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace medios {

namespace {

// ---- GStreamer's and GLib's own log output, through the project's filter ----

spdlog::level::level_enum nivel_de_gst(GstDebugLevel n) {
  switch (n) {
    case GST_LEVEL_ERROR: return spdlog::level::err;
    case GST_LEVEL_WARNING: return spdlog::level::warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

// A library's record as a log line takes it: TURN secrets out first (a cut could leave part
// of one), then escaped and cut as every outside text is, since the stack quotes what the
// viewer sent (candidates, SDP values).
std::string texto_de_biblioteca(std::string_view texto) { return comun::citar(sin_secretos(texto)); }

// The src pads of the warm-up's ICE sources (EnsayoCallado); only compared, never used.
std::mutex m_ensayo;
std::set<const void*> pads_del_ensayo;

bool del_ensayo(const GObject* objeto) {
  std::lock_guard<std::mutex> g(m_ensayo);
  return objeto && pads_del_ensayo.count(objeto) > 0;
}

void registro_gst(GstDebugCategory* categoria, GstDebugLevel nivel, const gchar*, const gchar*, gint, GObject* objeto,
                  GstDebugMessage* mensaje, gpointer) {
  registro::desde_c(kObjetivo, "registro_gst", [&] {
    if (nivel == GST_LEVEL_NONE) return;
    const char* nombre = gst_debug_category_get_name(categoria);
    std::string objetivo = std::string("gstreamer::") + nombre;
    auto n = nivel_de_gst(nivel);
    if (nivel == GST_LEVEL_WARNING && std::strcmp(nombre, "GST_PADS") == 0 && del_ensayo(objeto))
      n = spdlog::level::debug;
    if (n < registro::nivel_para(objetivo)) return;
    const gchar* texto = gst_debug_message_get(mensaje);
    registro::puente(objetivo, n, texto_de_biblioteca(texto ? texto : ""));
  });
}

GLogWriterOutput registro_glib(GLogLevelFlags nivel, const GLogField* campos, gsize n, gpointer) {
  return registro::desde_c(kObjetivo, "registro_glib", G_LOG_WRITER_HANDLED, [&] {
    std::string dominio = "glib";
    std::string_view texto;
    for (gsize i = 0; i < n; ++i) {
      if (std::strcmp(campos[i].key, "GLIB_DOMAIN") == 0 && campos[i].value)
        dominio = std::string("glib::") + static_cast<const char*>(campos[i].value);
      else if (std::strcmp(campos[i].key, "MESSAGE") == 0 && campos[i].value)
        texto = campos[i].length < 0 ? std::string_view(static_cast<const char*>(campos[i].value))
                                     : std::string_view(static_cast<const char*>(campos[i].value), campos[i].length);
    }
    spdlog::level::level_enum l = spdlog::level::trace;
    if (nivel & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) l = spdlog::level::err;
    else if (nivel & G_LOG_LEVEL_WARNING) l = spdlog::level::warn;
    else if (nivel & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) l = spdlog::level::debug;
    if (l >= registro::nivel_para(dominio)) registro::puente(dominio, l, texto_de_biblioteca(texto));
    return G_LOG_WRITER_HANDLED;
  });
}

GstDebugLevel umbral_gst() {
  switch (registro::nivel_para("gstreamer")) {
    case spdlog::level::trace: return GST_LEVEL_MEMDUMP;
    case spdlog::level::debug: return GST_LEVEL_INFO;
    case spdlog::level::warn: return GST_LEVEL_WARNING;
    case spdlog::level::err:
    case spdlog::level::critical: return GST_LEVEL_ERROR;
    case spdlog::level::off: return GST_LEVEL_NONE;
    default: return GST_LEVEL_WARNING;
  }
}

}  // namespace

namespace {
// The secrets kept out of the libraries' records; the newest kMaxSecretos.
constexpr std::size_t kMaxSecretos = 256;
std::mutex m_secretos;
std::deque<std::string> secretos;
}  // namespace

void ocultar_en_registros(const std::vector<std::string>& nuevos) {
  std::lock_guard<std::mutex> g(m_secretos);
  for (const auto& x : nuevos) {
    if (x.empty() || std::find(secretos.begin(), secretos.end(), x) != secretos.end()) continue;
    secretos.push_back(x);
    if (secretos.size() > kMaxSecretos) secretos.pop_front();
  }
}

std::string sin_secretos(std::string_view texto) {
  std::string r = senal::sin_credenciales(texto);
  std::lock_guard<std::mutex> g(m_secretos);
  for (const auto& x : secretos)
    for (std::size_t i = r.find(x); i != std::string::npos; i = r.find(x, i + 3)) r.replace(i, x.size(), "***");
  return r;
}

EnsayoCallado::EnsayoCallado(std::initializer_list<GstElement*> tubos) {
  for (GstElement* t : tubos)
    g_signal_connect(t, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer) {
                       registro::desde_c(kObjetivo, "deep-element-added", [&] {
                         GstElementFactory* f = gst_element_get_factory(e);
                         if (!f || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "nicesrc") != 0) return;
                         GstPad* p = gst_element_get_static_pad(e, "src");
                         if (!p) return;
                         {
                           std::lock_guard<std::mutex> g(m_ensayo);
                           pads_del_ensayo.insert(p);
                         }
                         gst_object_unref(p);
                       });
                     }),
                     nullptr);
}

EnsayoCallado::~EnsayoCallado() {
  std::lock_guard<std::mutex> g(m_ensayo);
  pads_del_ensayo.clear();
}

// ---------------------------------------------------------------------------
// GStreamer set-up, once per process
// ---------------------------------------------------------------------------

void preparar_gstreamer() {
  static std::once_flag una;
  std::call_once(una, [] {
    g_log_set_writer_func(registro_glib, nullptr, nullptr);
    // The environment's GST_DEBUG is not ours to follow: gst_init would read it and print
    // straight to standard error before any log function of ours is in place. This runs
    // once, from piezas_del_sistema at start-up, before the other threads exist.
    unsetenv("GST_DEBUG");
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(registro_gst, nullptr, nullptr);
    gst_debug_set_active(TRUE);
    gst_debug_set_colored(FALSE);
    gst_debug_set_default_threshold(umbral_gst());
  });
}

}  // namespace medios
