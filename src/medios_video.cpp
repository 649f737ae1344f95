// The video thread of a direct session.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "codec.hpp"
#include "medios.hpp"
#include "registro.hpp"

namespace medios {

namespace {
// How long an empty mailbox is waited on before `seguir` is looked at again.
constexpr auto kEspera = std::chrono::milliseconds(66);
}  // namespace

void PedidoDeClave::store(bool pedido) {
  pedido_.store(pedido);
  if (!pedido) return;
  std::lock_guard<std::mutex> g(m_);
  if (despertar_) despertar_();
}

void PedidoDeClave::al_pedir(std::function<void()> despertar) {
  std::lock_guard<std::mutex> g(m_);
  despertar_ = std::move(despertar);
}

void hilo_de_video(Video v) {
  auto log = registro::de("tolmira_agente::medios");
  std::optional<codec::Codificador> codificador;
  bool con_imagen = false;    // the encoder's picture holds the newest frame, converted
  std::uint64_t cuadros = 0;  // non-empty pictures
  std::uint64_t vacios = 0;   // pictures the encoder skipped
  // Sizes the encoder refused to start with: logged once each, not once per frame.
  std::set<std::pair<std::uint32_t, std::uint32_t>> rechazados;

  // The encoder skipped the last picture (rate control): the change it carried is still
  // owed to the viewer. On a still screen no new frame would come to carry it, so the
  // same picture is encoded again at the next turn without one.
  bool debido = false;

  // A new encoder for w x h, initialised at once; false (logged) when it cannot be made (a
  // size it refuses shows at its first picture). The old one goes before the new one is
  // initialised, so that the two never hold their buffers at the same time.
  auto nuevo_codificador = [&](std::uint32_t w, std::uint32_t h) {
    auto nuevo = codec::Codificador::nuevo(w, h);
    if (!nuevo) {
      log->error("No se pudo crear el codificador: {}", nuevo.error().mensaje());
      return false;
    }
    codificador = std::move(*nuevo);
    (void)codificador->preparar();
    con_imagen = false;
    return true;
  };
  auto enlazado = [&] { return !v.enlazado || v.enlazado->load(); };

  // A key-frame request is answered at once, also while the thread waits for a frame.
  v.pedir_imagen_clave->al_pedir([p = v.pantalla.get()] { p->despertar(); });
  // The encoder for the monitor's size is ready before the first frame and before the link:
  // its initialisation (OpenH264 allocates and clears its buffers) runs while the connection
  // is negotiated, and the IDR picture asked for when the link comes up costs only its encoding.
  bool seguir = true;
  if (const std::uint32_t w = v.pantalla->ancho(), h = v.pantalla->alto(); w > 0 && h > 0)
    seguir = nuevo_codificador(w, h);

  while (seguir && v.seguir->load()) {
    // Waits on the mailbox, so a new frame is taken as soon as it is there; with a key frame
    // asked for it only looks. Without a new frame, the picture held is encoded again when it
    // is owed: asked for, or skipped at the last turn. Without a link nothing is owed.
    const bool pedida = con_imagen && enlazado() && v.pedir_imagen_clave->load();
    std::optional<captura::Cuadro> cuadro = v.pantalla->siguiente(pedida ? std::chrono::milliseconds(0) : kEspera);
    const bool arriba = enlazado();
    if (!cuadro && !(arriba && con_imagen && (pedida || debido || v.pedir_imagen_clave->load()))) continue;
    std::uint32_t w = 0, h = 0;
    if (cuadro) {
      w = cuadro->ancho, h = cuadro->alto;
      // A frame whose length is not its size's is never read.
      const std::uint64_t pixeles = std::uint64_t{w} * h;
      if (w == 0 || h == 0 || pixeles > std::numeric_limits<std::size_t>::max() / 4 ||
          cuadro->pixeles.size() != 4 * pixeles) {
        log->warn("video: cuadro descartado: {} bytes para {}x{}", cuadro->pixeles.size(), w, h);
        continue;
      }
      v.medidas->ancho.store(w);
      v.medidas->alto.store(h);

      if ((!codificador || codificador->ancho() != w || codificador->alto() != h) && !nuevo_codificador(w, h)) break;
      if (!arriba) {
        // No link: the frame becomes the picture held for the IDR picture the link will ask for.
        con_imagen = codificador->imagen().convertir(cuadro->pixeles).ok();
        continue;
      }
    } else {
      w = static_cast<std::uint32_t>(codificador->ancho());
      h = static_cast<std::uint32_t>(codificador->alto());
    }
    if (v.pedir_imagen_clave->exchange(false)) {
      if (v.pidio_el_visor && v.pidio_el_visor->exchange(false))
        log->info("video: el visor pidio imagen clave");
      else
        log->debug("video: imagen clave pedida por el agente");
      codificador->forzar_clave();
    }

    auto codificado = cuadro ? codificador->codificar(cuadro->pixeles) : codificador->codificar_imagen();
    if (cuadro) {
      con_imagen = true;
      // The frame is not needed past the conversion: its block goes back to the capture now.
      cuadro.reset();
    }
    debido = false;
    if (!codificado) {
      if (!codificador->rechazado() || rechazados.insert({w, h}).second)
        log->warn("No se pudo codificar un cuadro: {}", codificado.error().mensaje());
      continue;
    }
    if (codificado->empty()) {
      if (vacios++ % 30 == 0) log->warn("video: {} cuadros que el codec dejo vacios", vacios);
      debido = true;
      continue;
    }
    ++cuadros;
    if (cuadros == 1 || cuadros % 150 == 0)
      log->info("video: cuadro {} de {}x{}, {} bytes codificados", cuadros, w, h, codificado->size());
    if (!v.codificados.enviar(std::move(*codificado))) break;
  }

  v.pedir_imagen_clave->al_pedir({});
  log->info("El hilo de video termino");
  codificador.reset();
  v.pantalla.reset();  // stops the capture and waits for its thread
  v.codificados = {};
}

}  // namespace medios
