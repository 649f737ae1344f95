// Screen capture of the primary monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comun.hpp"

namespace captura {

// The bytes of one frame, read-only to whoever holds the frame. Usually a block of the
// capture that the screen was grabbed straight into: the capture compares its next grab with
// it, and takes it back when the frame is released. Otherwise bytes handed over as a vector.
// Moving hands the bytes on; copying them (8 MB at 1080p) is only ever done by `copia`.
class Pixeles {
 public:
  Pixeles() = default;
  // The first `largo` bytes of a capture block.
  explicit Pixeles(std::shared_ptr<const std::uint8_t> bloque, std::size_t largo)
      : bytes_(std::move(bloque)), largo_(largo) {}
  explicit Pixeles(std::vector<std::uint8_t> bytes);
  Pixeles(Pixeles&& o) noexcept : bytes_(std::move(o.bytes_)), largo_(std::exchange(o.largo_, 0)) {}
  Pixeles& operator=(Pixeles&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    largo_ = std::exchange(o.largo_, 0);
    return *this;
  }
  Pixeles(const Pixeles&) = delete;
  Pixeles& operator=(const Pixeles&) = delete;

  // The same bytes, in memory of their own.
  Pixeles copia() const;

  std::size_t size() const { return largo_; }
  bool empty() const { return largo_ == 0; }
  const std::uint8_t* data() const { return bytes_.get(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t& at(std::size_t i) const;

 private:
  std::shared_ptr<const std::uint8_t> bytes_;
  std::size_t largo_ = 0;
};

// One captured frame: packed BGRA, rows back to back, exactly ancho * alto * 4 bytes. The
// fourth byte of each pixel is padding (what the X server leaves there); the conversion reads
// blue, green and red only. Moved from the capture to the video thread, never copied.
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

// The block the next capture grabs its first frame into, made while the user reads the consent
// screen: a shared-memory segment of the monitor's size (ancho x alto, 4 bytes a pixel) whose
// pages this process and the X server have both written once (black; nothing of the screen is
// read). Without it the first grab writes fresh pages and the first read of the frame touches
// them again: about 95 + 40 ms at 3840x2160 on a virtual machine, against 2 + 3 ms. The next
// PantallaX11 of that size takes it over; one of another size, or none, leaves it to
// `soltar_bloque_previo`. Once a capture has started, nothing more is made until then (a block
// made after it would only be held to the session's end). Nothing is made without shared
// memory. From any thread; the two run in turn on the caller's side.
void preparar_bloque_previo(std::uint32_t ancho, std::uint32_t alto);
// The block made ahead goes, if no capture took it over.
void soltar_bloque_previo();

}  // namespace captura
