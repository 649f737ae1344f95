// The sample writer (Escritor: which pictures leave, and when to ask for a key frame) and its
// stack over the session's appsrc (PilaAppsrc: each picture stamped with the pipeline's
// running time). They take what the video thread (medios_video.cpp) encodes.
#include "medios_interno.hpp"

#include <gst/app/gstappsrc.h>

namespace medios {

bool es_imagen_clave(const std::uint8_t* p, std::size_t n) {
  // Annex B: look for a NAL unit of type 5 (IDR slice) after any start code.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if ((p[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

void Escritor::tomar(std::vector<std::vector<std::uint8_t>> lote) {
  if (terminado_ || lote.empty()) return;
  if (!enlazado_->load()) {
    tirados_ += lote.size();
    esperar_clave_ = true;
    return;
  }
  std::size_t desde = 0;
  if (lote.size() > kMaxEnCola) {
    // Behind: keep only what follows the newest IDR, or nothing and ask for one.
    desde = lote.size();
    for (std::size_t i = lote.size(); i-- > 0;) {
      if (es_imagen_clave(lote[i].data(), lote[i].size())) {
        desde = i;
        break;
      }
    }
    if (lote.size() - desde > kMaxEnCola) desde = lote.size();
    tirados_ += desde;
    if (desde == lote.size()) saltar_a_clave();
  }
  for (std::size_t i = desde; i < lote.size() && !terminado_; ++i) escribir(std::move(lote[i]));
}

void Escritor::saltar_a_clave() {
  esperar_clave_ = true;
  pedir_->pedir(PedidoDeClave::Origen::Agente);
}

void Escritor::escribir(std::vector<std::uint8_t> cuadro) {
  if (esperar_clave_) {
    if (!es_imagen_clave(cuadro.data(), cuadro.size())) {
      ++tirados_;
      pedir_->pedir(PedidoDeClave::Origen::Agente);
      return;
    }
    esperar_clave_ = false;
  }
  if (pila_.en_espera() >= kMaxEnPila) {
    // The stack is not taking pictures as fast as they come: skip to the next IDR.
    ++tirados_;
    saltar_a_clave();
    return;
  }
  const std::size_t largo = cuadro.size();
  switch (pila_.empujar(std::move(cuadro))) {
    case Pila::Empuje::Callado: return;
    case Pila::Empuje::Fallo: terminar(); return;
    case Pila::Empuje::Hecho: break;
  }
  ++entregados_;
  if (otra_clave_.exchange(false)) pedir_->pedir(PedidoDeClave::Origen::Agente);
  if (entregados_ == 1 || entregados_ % 150 == 0)
    log()->info("video: {} cuadros entregados a la pista ({} bytes)", entregados_, largo);
}

void Escritor::terminar() {
  if (terminado_) return;
  terminado_ = true;
  log()->warn("video: la pista dejo de recibir tras {} cuadros", entregados_);
  if (tirados_) log()->debug("video: {} cuadros no salieron (sin enlace o atrasados)", tirados_);
}

std::uint64_t PilaAppsrc::en_espera() {
  guint64 n = 0;
  g_object_get(fuente_, "current-level-buffers", &n, nullptr);
  return n;
}

PilaAppsrc::Empuje PilaAppsrc::empujar(std::vector<std::uint8_t> cuadro) {
  const std::size_t largo = cuadro.size();
  auto* dueno = new std::vector<std::uint8_t>(std::move(cuadro));
  GstBuffer* b = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, dueno->data(), largo, 0, largo, dueno,
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  // Now on the pipeline's clock (nothing before it runs: then just after the last one).
  std::uint64_t sello = gst_element_get_current_running_time(fuente_);
  if (sello == GST_CLOCK_TIME_NONE) sello = ultimo_ ? *ultimo_ + 1 : 0;
  if (ultimo_ && sello <= *ultimo_) sello = *ultimo_ + 1;
  ultimo_ = sello;
  GST_BUFFER_PTS(b) = sello;
  GST_BUFFER_DTS(b) = sello;
  const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(fuente_), b);
  if (r == GST_FLOW_OK) return Empuje::Hecho;
  if ((r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS) && cerrando_.load()) return Empuje::Callado;
  log()->warn("No se pudo mandar un cuadro: {}", gst_flow_get_name(r));
  return Empuje::Fallo;
}

}  // namespace medios
