// The video thread of a direct session (hilo_de_video: the screen's frames converted and
// encoded as H.264 for the sample writer, the link's first picture made while the link is
// still down), when the agent makes a key frame and why (PedidoDeClave), and the one encoder
// made ready for the next session while the user reads the consent screen (Reserva, made the
// one way the video thread's encoders are made, codificador_ensayado).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "codec.hpp"
#include "medios.hpp"
#include "comun.hpp"
#include "registro.hpp"

namespace medios {

namespace {
// How long an empty mailbox is waited on before `seguir` is looked at again.
constexpr auto kEspera = std::chrono::milliseconds(66);
}  // namespace

void PedidoDeClave::pedir(Origen quien) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (en_camino_) return;  // the key frame on its way answers it
    pedido_ = true;
    del_visor_ = del_visor_ || quien == Origen::Visor;
  }
  despertar();
}

void PedidoDeClave::al_enlazar(Reloj::time_point ahora) {
  {
    std::lock_guard<std::mutex> g(m_);
    pedido_ = true;
    libres_ = 2;
    programados_.clear();
    for (auto d : kTrasEnlace) programados_.push_back(ahora + d);
  }
  despertar();
}

bool PedidoDeClave::pedido() const {
  std::lock_guard<std::mutex> g(m_);
  return pedido_ || !programados_.empty();
}

bool PedidoDeClave::del_enlace() const {
  std::lock_guard<std::mutex> g(m_);
  return libres_ > 0;
}

std::optional<PedidoDeClave::Reloj::time_point> PedidoDeClave::vence(Reloj::time_point ahora) const {
  if (en_camino_) return std::nullopt;
  std::optional<Reloj::time_point> t;
  if (pedido_) t = ahora;
  for (auto p : programados_)
    if (!t || p < *t) t = p;
  if (t && libres_ == 0 && ultima_ && *t < *ultima_ + kIntervalo) t = *ultima_ + kIntervalo;
  return t;
}

std::optional<PedidoDeClave::Reloj::duration> PedidoDeClave::falta(Reloj::time_point ahora) const {
  std::lock_guard<std::mutex> g(m_);
  auto t = vence(ahora);
  if (!t) return std::nullopt;
  return *t > ahora ? *t - ahora : Reloj::duration::zero();
}

std::optional<PedidoDeClave::Origen> PedidoDeClave::tomar(Reloj::time_point ahora) {
  std::lock_guard<std::mutex> g(m_);
  auto t = vence(ahora);
  if (!t || *t > ahora) return std::nullopt;
  std::erase_if(programados_, [&](Reloj::time_point p) { return p <= ahora; });
  const Origen quien = del_visor_ ? Origen::Visor : Origen::Agente;
  pedido_ = del_visor_ = false;
  en_camino_ = true;
  ultima_ = ahora;
  if (libres_ > 0) --libres_;
  return quien;
}

void PedidoDeClave::hecha() {
  std::lock_guard<std::mutex> g(m_);
  en_camino_ = false;
}

void PedidoDeClave::despertar() {
  std::lock_guard<std::mutex> g(m_despertar_);
  if (despertar_) despertar_();
}

void PedidoDeClave::al_pedir(std::function<void()> despertar) {
  std::lock_guard<std::mutex> g(m_despertar_);
  despertar_ = std::move(despertar);
}

namespace {

using Reloj = std::chrono::steady_clock;

// How long a video thread waits for the encoder being made for its screen before it makes
// its own: making it takes up to about a second at 3840x2160 on a busy machine.
constexpr auto kEsperaCodificador = std::chrono::seconds(5);

// A new encoder for w x h, initialised, whose first pictures are already paid for: its blank
// picture is encoded twice as an IDR picture and dropped. OpenH264 works on two pictures of
// its own in turn and the first use of each touches fresh memory (a fresh encoder's first two
// pictures at 3840x2160 cost about three times a later one); a picture the rate control
// skips would leave one of them untouched, so both are forced. The session's first IDR
// picture then costs what later ones do, and the next picture is an IDR picture again. One
// that refuses the size comes as it is: the refusal shows at its first picture.
comun::Resultado<codec::Codificador> codificador_ensayado(std::uint32_t w, std::uint32_t h) {
  auto c = codec::Codificador::nuevo(w, h);
  if (!c) return c.error();
  if (c->preparar()) {
    for (int i = 0; i < 2; ++i) {
      c->forzar_clave();
      if (!c->codificar_imagen()) break;
    }
    c->forzar_clave();
  }
  return c;
}

// The one encoder made for the next session (when a viewer asks for one, again at the
// user's consent when the monitor changed size), for the screen's size; it goes when the
// session is over, and a session's own encoder goes with its video thread.
class Reserva {
 public:
  void preparar(std::uint32_t w, std::uint32_t h) {
    std::optional<codec::Codificador> viejo;
    {
      std::lock_guard<std::mutex> g(m_);
      // The session's video thread already has the one made for it.
      if (entregado_ || haciendo_ || (listo_ && es(*listo_, w, h))) return;
      haciendo_ = {w, h};
      viejo = std::exchange(listo_, std::nullopt);  // another size: it goes, outside the lock
    }
    viejo.reset();
    const auto t0 = Reloj::now();
    std::optional<codec::Codificador> nuevo;
    if (auto c = codificador_ensayado(w, h); c && !c->rechazado()) {
      nuevo = std::move(*c);
      registro::de("tolmira_agente::medios")
          ->debug("video: codificador de {}x{} listo en {} ms", w, h,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - t0).count());
    }
    {
      std::lock_guard<std::mutex> g(m_);
      haciendo_.reset();
      if (nuevo) viejo = std::exchange(listo_, std::move(nuevo));
    }
    hecho_.notify_all();
  }
  // The encoder for w x h, waiting for the one being made; nothing when there is none.
  std::optional<codec::Codificador> tomar(std::uint32_t w, std::uint32_t h) {
    std::optional<codec::Codificador> r;
    {
      std::unique_lock<std::mutex> g(m_);
      hecho_.wait_for(g, kEsperaCodificador, [&] { return !haciendo_ || *haciendo_ != std::pair{w, h}; });
      if (listo_ && es(*listo_, w, h)) r = std::exchange(listo_, std::nullopt);
      entregado_ = entregado_ || r.has_value();
    }
    return r;
  }
  // The session is over: the encoder made for it goes, and what it held goes back to the system.
  void soltar() {
    std::optional<codec::Codificador> viejo;
    {
      std::lock_guard<std::mutex> g(m_);
      viejo = std::exchange(listo_, std::nullopt);
      entregado_ = false;
    }
    if (!viejo) return;
    viejo.reset();
    (void)malloc_trim(0);
  }
  bool listo(std::uint32_t w, std::uint32_t h) {
    std::lock_guard<std::mutex> g(m_);
    return listo_ && es(*listo_, w, h);
  }

 private:
  static bool es(const codec::Codificador& c, std::uint32_t w, std::uint32_t h) {
    return c.ancho() == w && c.alto() == h;
  }
  std::mutex m_;
  std::condition_variable hecho_;
  std::optional<codec::Codificador> listo_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> haciendo_;
  bool entregado_ = false;  // handed to a video thread since the last soltar
};

Reserva& reserva() {
  static Reserva r;
  return r;
}

// The video thread's turns, until it leaves them its own way.
void turnos(Video& v, const std::shared_ptr<spdlog::logger>& log) {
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

  // While the link is down, the first frame is encoded at once as an IDR picture and kept
  // (`adelantada`): when the link comes up it leaves at once, without waiting for its
  // encoding (tens of milliseconds at 1920x1080, over a hundred at 3840x2160). Later frames
  // before the link are only converted; the newest of them follows it as the next picture
  // (`tras_adelantada`). One such picture per wait for the link, so a link that never comes
  // up costs one encoding, not one per frame.
  std::optional<std::vector<std::uint8_t>> adelantada;
  bool adelantar = true;
  bool tras_adelantada = false;

  // A new encoder for w x h, initialised at once; false (logged) when it cannot be made (a
  // size it refuses shows at its first picture). The old one goes before the new one is
  // initialised, so that the two never hold their buffers at the same time.
  auto nuevo_codificador = [&](std::uint32_t w, std::uint32_t h) {
    // A picture made by the encoder that goes cannot start the new one's stream.
    adelantada.reset();
    adelantar = true;
    if (auto listo = reserva().tomar(w, h)) {
      codificador = std::move(*listo);
      con_imagen = false;
      return true;
    }
    auto nuevo = codificador_ensayado(w, h);
    if (!nuevo) {
      log->error("No se pudo crear el codificador: {}", nuevo.error().mensaje());
      return false;
    }
    codificador = std::move(*nuevo);
    con_imagen = false;
    return true;
  };
  auto enlazado = [&] { return !v.enlazado || v.enlazado->load(); };

  // While the link is down: the picture held becomes the link's first picture, once per wait
  // for the link. It is made as soon as the first frame is converted, while the answer is
  // still being made, so that the link waits for nothing.
  auto adelantar_clave = [&] {
    if (!adelantar || !con_imagen || !codificador) return;
    adelantar = false;
    codificador->forzar_clave();
    if (auto c = codificador->codificar_imagen(); c && !c->empty()) {
      log->debug("video: imagen clave hecha a la espera del enlace, {} bytes", c->size());
      adelantada = std::move(*c);
      tras_adelantada = false;
    }
  };

  // A request for a key frame, when one is due: taken (and logged) here; the caller forces
  // the key frame, or sends one already made, and then calls hecha().
  auto tomar_clave = [&](Reloj::time_point ahora) {
    const auto clave = v.pedir_imagen_clave->tomar(ahora);
    if (clave) {
      if (*clave == PedidoDeClave::Origen::Visor)
        log->info("video: el visor pidio imagen clave");
      else
        log->debug("video: imagen clave pedida por el agente");
    }
    return clave;
  };
  // A non-empty picture handed on, counted and logged; false once the writer is gone.
  auto entregar = [&](std::vector<std::uint8_t> codificado, std::uint32_t w, std::uint32_t h) {
    ++cuadros;
    if (cuadros == 1 || cuadros % 150 == 0)
      log->info("video: cuadro {} de {}x{}, {} bytes codificados", cuadros, w, h, codificado.size());
    return v.codificados.enviar(std::move(codificado));
  };

  // A key-frame request is answered as soon as it is due, also while the thread waits for a frame.
  v.pedir_imagen_clave->al_pedir([p = v.pantalla.get()] { p->despertar(); });
  // The encoder for the monitor's size is ready before the first frame and before the link:
  // its initialisation (OpenH264 allocates and clears its buffers) and the first IDR picture
  // run while the connection is negotiated.
  bool seguir = true;
  if (const std::uint32_t w = v.pantalla->ancho(), h = v.pantalla->alto(); w > 0 && h > 0)
    seguir = nuevo_codificador(w, h);

  // When the encoder last ran: without a new frame it runs again no sooner than one
  // capture interval later, whatever is owed, so a track that takes no pictures (and asks
  // for key frames over and over) costs no more than a moving screen does.
  Reloj::time_point codificado_en{};
  // How long until the picture held is owed again without a new frame (a key frame asked
  // for, or the picture the encoder skipped); nothing when nothing is owed. Without a link
  // nothing is owed.
  auto debe = [&](Reloj::time_point ahora) -> std::optional<Reloj::duration> {
    if (!con_imagen || !enlazado()) return std::nullopt;
    auto f = v.pedir_imagen_clave->falta(ahora);
    if (debido) f = Reloj::duration::zero();
    if (!f) return std::nullopt;
    if (*f == Reloj::duration::zero() && v.pedir_imagen_clave->del_enlace()) return f;
    return std::max(*f, codificado_en + kEspera - ahora);
  };

  while (seguir && v.seguir->load()) {
    // Waits on the mailbox, so a new frame is taken as soon as it is there, and no longer
    // than until the picture held is owed.
    auto espera = kEspera;
    if (auto d = debe(Reloj::now()))
      espera = std::min(kEspera, std::chrono::ceil<std::chrono::milliseconds>(*d));
    std::optional<captura::Cuadro> cuadro = v.pantalla->siguiente(espera);
    if (!v.seguir->load()) break;
    const auto ahora = Reloj::now();
    const bool arriba = enlazado();
    if (!cuadro) {
      if (!arriba) {
        adelantar_clave();
        continue;
      }
      auto d = debe(ahora);
      if (!d || *d > Reloj::duration::zero()) continue;
    }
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
        // No link: the frame becomes the picture held for the link's first picture.
        con_imagen = codificador->imagen().convertir(cuadro->pixeles).ok();
        cuadro.reset();
        if (con_imagen && adelantada) tras_adelantada = true;
        adelantar_clave();
        continue;
      }
    } else {
      w = static_cast<std::uint32_t>(codificador->ancho());
      h = static_cast<std::uint32_t>(codificador->alto());
    }
    adelantar = true;  // the link is up: the next wait for it makes its own
    if (adelantada) {
      // The link came up: the IDR picture made while it was down leaves now, and answers
      // the link's request; a newer frame follows as a picture of its own.
      const auto clave = tomar_clave(ahora);
      codificado_en = ahora;
      const bool sigue = entregar(*std::exchange(adelantada, std::nullopt), static_cast<std::uint32_t>(codificador->ancho()),
                                  static_cast<std::uint32_t>(codificador->alto()));
      if (clave) v.pedir_imagen_clave->hecha();
      if (!sigue) break;
      debido = std::exchange(tras_adelantada, false);
      if (!cuadro) continue;
    }
    const auto clave = tomar_clave(ahora);
    if (clave) codificador->forzar_clave();
    codificado_en = ahora;

    auto codificado = cuadro ? codificador->codificar(cuadro->pixeles) : codificador->codificar_imagen();
    // The key frame is made (or failed): requests from now on are answered by the next one.
    if (clave) v.pedir_imagen_clave->hecha();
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
    if (!entregar(std::move(*codificado), w, h)) break;
  }
}

}  // namespace

void hilo_de_video(Video v) {
  auto log = registro::de("tolmira_agente::medios");
  {
    // However the thread leaves, no request wakes its screen source any more.
    comun::AlSalir sin_despertar([&] { v.pedir_imagen_clave->al_pedir({}); });
    try {
      turnos(v, log);
    } catch (const std::exception& e) {
      log->error("El hilo de video fallo: {}", comun::escapar(e.what()));
    } catch (...) {
      log->error("El hilo de video fallo: {}", "error desconocido");
    }
  }
  log->info("El hilo de video termino");
  v.pantalla.reset();  // stops the capture and waits for its thread
  v.codificados = {};
  // What the session's threads freed goes back to the system, not kept in their heaps.
  (void)malloc_trim(0);
}

void preparar_codificador(std::uint32_t ancho, std::uint32_t alto) {
  if (ancho > 0 && alto > 0) reserva().preparar(ancho, alto);
}

void soltar_codificador() { reserva().soltar(); }

bool codificador_listo(std::uint32_t ancho, std::uint32_t alto) { return reserva().listo(ancho, alto); }

}  // namespace medios
