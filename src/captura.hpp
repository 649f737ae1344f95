// Screen capture of the primary monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comun.hpp"

namespace captura {

// The bytes of one frame: held in memory of their own (a byte vector), or in a block of the
// capture that the screen was grabbed straight into, which goes back to the capture when the
// frame is released. Each value owns its bytes as a vector does: a copy is a copy of the
// bytes. A block's bytes are only read by the frame's holder: the capture still compares the
// next grab with them.
class Pixeles {
 public:
  Pixeles() = default;
  Pixeles(std::vector<std::uint8_t> bytes) : propios_(std::move(bytes)) {}
  Pixeles(std::initializer_list<std::uint8_t> bytes) : propios_(bytes) {}
  // The first `largo` bytes of a capture block.
  Pixeles(std::shared_ptr<std::uint8_t> bloque, std::size_t largo) : bloque_(std::move(bloque)), largo_(largo) {}
  Pixeles(const Pixeles& o) : propios_(o.begin(), o.end()) {}
  Pixeles& operator=(const Pixeles& o) {
    if (this != &o) *this = Pixeles(o);
    return *this;
  }
  Pixeles(Pixeles&& o) noexcept
      : propios_(std::move(o.propios_)), bloque_(std::move(o.bloque_)), largo_(std::exchange(o.largo_, 0)) {}
  Pixeles& operator=(Pixeles&& o) noexcept {
    propios_ = std::move(o.propios_);
    bloque_ = std::move(o.bloque_);
    largo_ = std::exchange(o.largo_, 0);
    return *this;
  }

  std::size_t size() const { return bloque_ ? largo_ : propios_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return bloque_ ? bloque_.get() : propios_.data(); }
  std::uint8_t* data() { return bloque_ ? bloque_.get() : propios_.data(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size(); }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t& at(std::size_t i) const;
  // n bytes of its own (a block's bytes copied first), new ones zero.
  void resize(std::size_t n);
  // Moved into a byte vector: bytes of its own move over; a block goes back to the capture
  // and the vector is empty.
  operator std::vector<std::uint8_t>() &&;

 private:
  std::vector<std::uint8_t> propios_;
  std::shared_ptr<std::uint8_t> bloque_;
  std::size_t largo_ = 0;
};

// One captured frame: packed BGRA, rows back to back, exactly ancho * alto * 4 bytes. The
// fourth byte of each pixel is padding (what the X server leaves there); the conversion reads
// blue, green and red only.
struct Cuadro {
  Pixeles pixeles;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
};

// A screen source.
class Pantalla {
 public:
  virtual ~Pantalla() = default;
  // The newest frame, taken out of the mailbox. When the mailbox is empty, waits up to
  // `espera` for one (0 = do not wait); nothing when none came.
  virtual std::optional<Cuadro> siguiente(std::chrono::milliseconds espera) = 0;
  // Width and height of the last frame handed out; the monitor's size before the first.
  virtual std::uint32_t ancho() const = 0;
  virtual std::uint32_t alto() const = 0;
  // From any thread: a siguiente waiting now, or the next one to wait, returns at once.
  virtual void despertar() {}
  // Hands back the pixels of a frame taken with siguiente once they are no longer needed, so
  // that the capture can fill them again instead of making a new buffer.
  virtual void devolver(std::vector<std::uint8_t> pixeles) { (void)pixeles; }
};

// The one-slot mailbox between the capture thread and the video thread: a new frame
// replaces an unread one, the taker always gets the newest. Copies are handles to the same
// slot. The slot's lock is held only to swap its contents; a poisoned lock drops every new
// frame and hands out nothing.
class Buzon {
 public:
  Buzon();
  // Puts `cuadro` into the slot; an unread frame there is released (outside the lock).
  void enviar(Cuadro cuadro) const;
  // Takes the frame out of the slot, leaving it empty.
  std::optional<Cuadro> tomar() const;
  // Like tomar, but when the slot is empty waits up to `espera` for the next frame, or
  // until tocar.
  std::optional<Cuadro> esperar(std::chrono::milliseconds espera) const;
  // Ends a wait now, or the next wait as soon as it starts (a wake is never lost).
  void tocar() const;
  // One spare pixel buffer, handed back by the taker for the capture side to fill again.
  void devolver(std::vector<std::uint8_t> pixeles) const;
  std::vector<std::uint8_t> repuesto() const;

 private:
  struct Estado;
  std::shared_ptr<Estado> e_;
};

// The frame handler's error; it shows as "captura: {}".
struct ManejadorError {
  std::string texto;
  std::string mensaje() const { return "captura: " + texto; }
  comun::Error error() const { return comun::Error(mensaje()); }
};

namespace manejador {

// The frame handler of one capture: what the capture thread does with what it sees.
class Manejador {
 public:
  explicit Manejador(Buzon buzon) : buzon(std::move(buzon)) {}
  // A new picture: into the mailbox.
  void cuadro(Cuadro c) const { buzon.enviar(std::move(c)); }
  // The captured screen went away (lost X connection, no monitor left): INFO "La captura se cerro".
  void cerrada() const;

  Buzon buzon;
};

}  // namespace manejador

// The screen source of the primary monitor (x11::monitor_principal) on X11. A capture thread
// of its own grabs the monitor at most every 66 ms with MIT-SHM straight into the memory that
// becomes the frame (plain XGetImage and a copy where shared memory is not available), draws
// the pointer in from XFixes' cursor image, and puts the frame into the mailbox only when the
// picture changed. The monitor and the pointer's image are asked for again only when the X
// server reports a change (XRandR, XFixes); each grab asks only where the pointer is. A
// frame's block goes back to the capture when the frame is released. Destroying the source
// stops the capture and joins the thread.
class PantallaX11 final : public Pantalla {
 public:
  // Starts the capture; returns once the capture thread has either started grabbing or
  // failed, or could not be created ("no se pudo empezar a capturar: {}"). A display that
  // cannot be opened or a monitor that cannot be found fails with X11's own error, before any
  // thread exists.
  static comun::Resultado<std::unique_ptr<PantallaX11>> nueva();
  // The same with the capture thread started by `arrancar` (std::thread's constructor unless a
  // test makes it fail as the system can, with std::system_error).
  using Arrancar = std::function<std::thread(std::function<void()>)>;
  static comun::Resultado<std::unique_ptr<PantallaX11>> nueva(const Arrancar& arrancar);
  ~PantallaX11() override;
  PantallaX11(const PantallaX11&) = delete;
  PantallaX11& operator=(const PantallaX11&) = delete;

  std::optional<Cuadro> siguiente(std::chrono::milliseconds espera) override;
  std::uint32_t ancho() const override { return ancho_.load(); }
  std::uint32_t alto() const override { return alto_.load(); }
  void despertar() override { buzon_.tocar(); }
  void devolver(std::vector<std::uint8_t> pixeles) override { buzon_.devolver(std::move(pixeles)); }

  // Stops the capture and waits for its thread; a capture that ended with an error (or could
  // not be stopped) logs WARN "La captura no se detuvo limpio: {}". Later calls do nothing.
  void detener();

  struct Control;

 private:
  PantallaX11(Buzon buzon, std::unique_ptr<Control> control, std::uint32_t ancho, std::uint32_t alto);

  Buzon buzon_;
  std::unique_ptr<Control> control_;
  std::atomic<std::uint32_t> ancho_;
  std::atomic<std::uint32_t> alto_;
};

}  // namespace captura
