// The data channel as the exchange sees it: `CanalGst` adapts webrtcbin's data channel to
// `intercambio::CanalDatos`; what arrives before anyone listens is kept (up to kMaxPrevios
// messages, further ones dropped and counted) and handed on first, and every notice reaches
// the listener on a strand, one at a time, in arrival order.
#include "medios_interno.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <deque>
#include <mutex>

namespace medios {

// ---------------------------------------------------------------------------
// The data channel as the exchange sees it
// ---------------------------------------------------------------------------

namespace {

// Constructed only through nuevo, because the signal connections need shared_from_this, which
// requires an existing shared_ptr owner.
class CanalGst final : public intercambio::CanalDatos, public std::enable_shared_from_this<CanalGst> {
 public:
  // The object is wrapped in a shared_ptr before conectar_senales runs; each handler holds only a
  // weak_ptr, so the GLib side never keeps the adapter alive.
  static std::shared_ptr<CanalGst> nuevo(GstWebRTCDataChannel* c, boost::asio::any_io_executor trabajo) {
    auto p = std::shared_ptr<CanalGst>(new CanalGst(c, std::move(trabajo)));
    p->conectar_senales();
    return p;
  }
  ~CanalGst() override {
    // Handlers are disconnected before the channel reference is dropped, so no signal can reach a
    // destroyed adapter.
    for (gulong id : senales_) g_signal_handler_disconnect(canal_, id);
    gst_object_unref(canal_);
  }

  void escuchar(Avisos avisos) override {
    std::deque<intercambio::Mensaje> previos;
    bool cerrado;
    {
      std::lock_guard<std::mutex> g(m_);
      // Avisos are held behind a shared_ptr so a task already posted keeps the callbacks it
      // copied, even if escuchar is called again and replaces them.
      avisos_ = std::make_shared<Avisos>(std::move(avisos));
      escuchando_ = true;
      // The swap empties previos_ under the lock, and delivery happens after the lock is released,
      // so callbacks never run while m_ is held.
      previos.swap(previos_);
      cerrado = cerrado_antes_;
    }
    // What came before anyone listened goes first, in order.
    for (auto& m : previos) entregar(std::move(m));
    // The close seen before listening is posted after the kept messages, so the listener receives
    // them before al_cerrar.
    if (cerrado) avisar_cierre();
  }

  comun::Hecho mandar_texto(const std::string& texto) override {
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(canal_, texto.c_str(), &e))
      return comun::Fallo(error_glib(e, "no se pudo mandar"));
    return {};
  }
  comun::Hecho mandar_binario(const std::uint8_t* datos, std::size_t n) override {
    // The bytes are copied into the GBytes, so the caller's buffer need only live for this call.
    GBytes* b = g_bytes_new(datos, n);
    GError* e = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(canal_, b, &e);
    g_bytes_unref(b);
    if (!ok) return comun::Fallo(error_glib(e, "no se pudo mandar"));
    return {};
  }
  std::uint64_t pendiente() const override {
    guint64 n = 0;
    g_object_get(canal_, "buffered-amount", &n, nullptr);
    return n;
  }
  bool abierto() const override {
    // If the property cannot be read, the default CLOSED makes the channel count as not open.
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(canal_, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

 private:
  CanalGst(GstWebRTCDataChannel* c, boost::asio::any_io_executor trabajo)
      : canal_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(c))), hilera_(boost::asio::make_strand(trabajo)) {}

  void conectar_senales() {
    std::weak_ptr<CanalGst> yo = shared_from_this();
    senales_.push_back(conectar_debil(
        canal_, "on-message-string", yo, +[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
          registro::desde_c(kObjetivo, "on-message-string", [&] {
            if (auto c = static_cast<std::weak_ptr<CanalGst>*>(d)->lock()) {
              intercambio::Mensaje m;
              // A null string yields an empty message; strlen stops at the first NUL.
              if (s) m.bytes.assign(s, s + std::strlen(s));
              c->llega(std::move(m));
            }
          });
        }));
    senales_.push_back(conectar_debil(
        canal_, "on-message-data", yo, +[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
          registro::desde_c(kObjetivo, "on-message-data", [&] {
            if (auto c = static_cast<std::weak_ptr<CanalGst>*>(d)->lock()) {
              intercambio::Mensaje m;
              m.binario = true;
              if (b) {
                gsize n = 0;
                auto p = static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n));
                if (p) m.bytes.assign(p, p + n);
              }
              c->llega(std::move(m));
            }
          });
        }));
    senales_.push_back(conectar_debil(
        canal_, "on-close", yo, +[](GstWebRTCDataChannel*, gpointer d) {
          registro::desde_c(kObjetivo, "on-close", [&] {
            // If the adapter is already gone, lock() fails and the event is ignored.
            if (auto c = static_cast<std::weak_ptr<CanalGst>*>(d)->lock()) c->se_cierra();
          });
        }));
    senales_.push_back(conectar_debil(
        canal_, "on-open", yo, +[](GstWebRTCDataChannel*, gpointer d) {
          registro::desde_c(kObjetivo, "on-open", [&] {
            // The open notice goes through avisar even before escuchar; with no listener yet,
            // avisos_ is null and the posted task does nothing.
            if (auto c = static_cast<std::weak_ptr<CanalGst>*>(d)->lock()) c->se_abre();
          });
        }));
  }

  // Outcomes: when listening, the message is delivered at once; when not, it is kept if fewer than
  // kMaxPrevios are waiting, and counted as dropped otherwise.
  void llega(intercambio::Mensaje m) {
    bool lleno = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!escuchando_) {
        if (previos_.size() < kMaxPrevios) {
          previos_.push_back(std::move(m));
          return;
        }
        lleno = true;
      }
    }
    if (lleno) {
      // Tirados has its own lock, so the count is updated outside m_.
      tirados_.uno();
      return;
    }
    entregar(std::move(m));
  }
  // One message at a time, in arrival order, on a worker: the strand serialises them.
  void entregar(intercambio::Mensaje m) {
    avisar([m = std::move(m)](Avisos& a) mutable {
      if (a.al_recibir) a.al_recibir(std::move(m));
    });
  }
  void se_cierra() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!escuchando_) {
        // Only recorded here; escuchar sends the close after the kept messages.
        cerrado_antes_ = true;
        return;
      }
    }
    avisar_cierre();
  }
  void avisar_cierre() {
    avisar([](Avisos& a) {
      if (a.al_cerrar) a.al_cerrar();
    });
  }
  void se_abre() {
    avisar([](Avisos& a) {
      if (a.al_abrir) a.al_abrir();
    });
  }
  // Every notice goes this way: on the strand, in order, with the listener's callbacks as they
  // are then (copied under the lock, called outside it).
  template <typename F>
  void avisar(F llamar) {
    // Capturing shared_from_this keeps the adapter alive until the strand runs the task.
    boost::asio::post(hilera_, [yo = shared_from_this(), llamar = std::move(llamar)]() mutable {
      std::shared_ptr<Avisos> a;
      {
        std::lock_guard<std::mutex> g(yo->m_);
        a = yo->avisos_;
      }
      if (a) llamar(*a);
    });
  }

  // One reference taken in the constructor and released in the destructor.
  GstWebRTCDataChannel* canal_;
  boost::asio::strand<boost::asio::any_io_executor> hilera_;
  // Handler ids from conectar_senales, disconnected in the destructor.
  std::vector<gulong> senales_;
  std::mutex m_;
  std::shared_ptr<Avisos> avisos_;
  bool escuchando_ = false;
  bool cerrado_antes_ = false;
  std::deque<intercambio::Mensaje> previos_;
  Tirados tirados_{"Mensajes del canal tirados antes de que lo escuchen"};
};

}  // namespace

// The adapter takes its own reference on canal, so the caller's reference is unaffected.
std::shared_ptr<intercambio::CanalDatos> canal_de_gst(GstWebRTCDataChannel* canal, boost::asio::any_io_executor trabajo) {
  return CanalGst::nuevo(canal, std::move(trabajo));
}

}  // namespace medios
