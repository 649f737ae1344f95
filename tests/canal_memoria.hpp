// An in-memory "datos" channel pair for tests: what one end sends, the other end's
// al_recibir gets, one message at a time, in order, on a delivery thread of its own
// (as a WebRTC stack hands messages to a worker). An end's pendiente() counts the bytes
// it sent that the other end has not finished handling yet, so a paused receiver makes
// the sender's buffer fill up as a slow viewer would.
//
//   canal_memoria::Par par;                 // open at once (Par(false): closed until abrir())
//   exchange->enlazar(par.a());             // the agent's end
//   par.b()->escuchar({...});               // the test's viewer
//   par.pausar(1, true);                    // hold deliveries to b
//   par.esperar_entregas();                 // both directions drained
//
// The Par owns the delivery threads and stops them when it goes; destroy it before
// anything its handlers refer to. Ends may outlive it (their sends then just queue).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "intercambio.hpp"

namespace canal_memoria {

// The largest message a data channel takes.
inline constexpr std::size_t kMaxMensaje = 65536;

namespace detalle {

// Messages towards one end, and that end's notifications.
struct Sentido {
  std::mutex m;
  std::condition_variable cv;
  std::deque<intercambio::Mensaje> cola;
  std::uint64_t bytes = 0;  // queued or being handled
  std::uint64_t maximo = 0;
  bool entregando = false;
  bool pausado = false;
  bool fin = false;
  intercambio::CanalDatos::Avisos avisos;
};

struct Estado {
  std::array<Sentido, 2> hacia;  // hacia[i]: messages to end i
  std::atomic<bool> abierto{false};
  std::array<std::atomic<bool>, 2> fallar{};  // sends of end i fail
};

}  // namespace detalle

class Extremo final : public intercambio::CanalDatos {
 public:
  Extremo(std::shared_ptr<detalle::Estado> e, int lado) : e_(std::move(e)), lado_(lado) {}

  void escuchar(Avisos avisos) override {
    auto& s = e_->hacia[static_cast<std::size_t>(lado_)];
    {
      std::lock_guard<std::mutex> g(s.m);
      s.avisos = std::move(avisos);
    }
    s.cv.notify_all();
  }
  comun::Hecho mandar_texto(const std::string& texto) override {
    return poner(intercambio::Mensaje{false, std::vector<std::uint8_t>(texto.begin(), texto.end())});
  }
  comun::Hecho mandar_binario(const std::uint8_t* datos, std::size_t n) override {
    return poner(intercambio::Mensaje{true, std::vector<std::uint8_t>(datos, datos + n)});
  }
  std::uint64_t pendiente() const override {
    auto& s = otro();
    std::lock_guard<std::mutex> g(s.m);
    return s.bytes;
  }
  bool abierto() const override { return e_->abierto.load(); }

  // From now on every send of this end fails as a refusing stack would.
  void fallar_envios(bool si) { e_->fallar[static_cast<std::size_t>(lado_)].store(si); }
  // From now on the sends of this end for which `f` holds fail (nothing: none).
  void fallar_si(std::function<bool(const intercambio::Mensaje&)> f) {
    std::lock_guard<std::mutex> g(m_);
    fallar_si_ = std::move(f);
  }
  // The most this end ever had waiting in pendiente().
  std::uint64_t maximo_pendiente() const {
    auto& s = otro();
    std::lock_guard<std::mutex> g(s.m);
    return s.maximo;
  }

 private:
  detalle::Sentido& otro() const { return e_->hacia[static_cast<std::size_t>(1 - lado_)]; }

  comun::Hecho poner(intercambio::Mensaje m) {
    if (!e_->abierto.load()) return comun::Fallo("el canal no esta abierto");
    if (e_->fallar[static_cast<std::size_t>(lado_)].load()) return comun::Fallo("el canal rechazo el envio");
    {
      std::lock_guard<std::mutex> g(m_);
      if (fallar_si_ && fallar_si_(m)) return comun::Fallo("el canal rechazo el envio");
    }
    if (m.bytes.size() > kMaxMensaje) return comun::Fallo("mensaje demasiado grande");
    auto& s = otro();
    {
      std::lock_guard<std::mutex> g(s.m);
      s.bytes += m.bytes.size();
      s.maximo = std::max(s.maximo, s.bytes);
      s.cola.push_back(std::move(m));
    }
    s.cv.notify_all();
    return {};
  }

  std::shared_ptr<detalle::Estado> e_;
  int lado_;
  std::mutex m_;
  std::function<bool(const intercambio::Mensaje&)> fallar_si_;
};

class Par {
 public:
  explicit Par(bool abierto = true) : e_(std::make_shared<detalle::Estado>()) {
    e_->abierto.store(abierto);
    a_ = std::make_shared<Extremo>(e_, 0);
    b_ = std::make_shared<Extremo>(e_, 1);
    for (std::size_t i = 0; i < 2; ++i) hilos_[i] = std::thread([this, i] { entregar(e_->hacia[i]); });
  }
  Par(const Par&) = delete;
  Par& operator=(const Par&) = delete;
  ~Par() {
    for (auto& s : e_->hacia) {
      std::lock_guard<std::mutex> g(s.m);
      s.fin = true;
    }
    for (auto& s : e_->hacia) s.cv.notify_all();
    for (auto& h : hilos_) h.join();
  }

  std::shared_ptr<Extremo> a() const { return a_; }
  std::shared_ptr<Extremo> b() const { return b_; }

  // Opens or closes the channel and notifies both ends (on the caller's thread).
  void abrir() { cambiar(true); }
  void cerrar() { cambiar(false); }
  // Holds (or releases) the deliveries to end `lado` (0 = a, 1 = b).
  void pausar(int lado, bool si) {
    auto& s = e_->hacia[static_cast<std::size_t>(lado)];
    {
      std::lock_guard<std::mutex> g(s.m);
      s.pausado = si;
    }
    s.cv.notify_all();
  }
  // Waits until nothing is queued or being handled in either direction (paused ones
  // excepted); false after `espera`.
  bool esperar_entregas(std::chrono::milliseconds espera = std::chrono::seconds(20)) {
    const auto hasta = std::chrono::steady_clock::now() + espera;
    for (auto& s : e_->hacia) {
      std::unique_lock<std::mutex> g(s.m);
      if (!s.cv.wait_until(g, hasta, [&] { return s.pausado || (s.cola.empty() && !s.entregando); })) return false;
    }
    return true;
  }

 private:
  void cambiar(bool abierto) {
    e_->abierto.store(abierto);
    for (auto& s : e_->hacia) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> g(s.m);
        f = abierto ? s.avisos.al_abrir : s.avisos.al_cerrar;
      }
      if (f) f();
    }
  }

  static void entregar(detalle::Sentido& s) {
    std::unique_lock<std::mutex> g(s.m);
    for (;;) {
      s.cv.wait(g, [&] { return s.fin || (!s.pausado && !s.cola.empty() && s.avisos.al_recibir); });
      if (s.fin) return;
      intercambio::Mensaje m = std::move(s.cola.front());
      s.cola.pop_front();
      const std::size_t n = m.bytes.size();
      auto f = s.avisos.al_recibir;
      s.entregando = true;
      g.unlock();
      f(std::move(m));
      g.lock();
      s.entregando = false;
      s.bytes -= n;
      s.cv.notify_all();
    }
  }

  std::shared_ptr<detalle::Estado> e_;
  std::shared_ptr<Extremo> a_, b_;
  std::array<std::thread, 2> hilos_;
};

}  // namespace canal_memoria
