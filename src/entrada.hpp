// The viewer's mouse and keyboard applied to the desktop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "comun.hpp"

namespace entrada {

// Mouse actions, in their wire order ("mover", "abajo", "arriba").
enum class AccionRaton : std::uint8_t { Mover, Abajo, Arriba };
// Key actions, in their wire order ("abajo", "arriba").
enum class AccionTecla : std::uint8_t { Abajo, Arriba };

// One input event from the viewer's control channel.
struct Evento {
  // "x", "y": 0 at the left or top edge, 1 at the right or bottom edge of the captured screen.
  // "boton": 1 middle, 2 right, any other value left.
  struct Raton {
    double x = 0;
    double y = 0;
    std::uint8_t boton = 0;
    AccionRaton accion = AccionRaton::Mover;
    bool operator==(const Raton&) const = default;
  };
  // Wheel deltas, 120 per notch; positive "dx" scrolls right, positive "dy" scrolls down.
  struct Rueda {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Rueda&) const = default;
  };
  // "codigo": the physical key's KeyboardEvent.code name ("KeyA", "ArrowUp").
  struct Tecla {
    std::string codigo;
    AccionTecla accion = AccionTecla::Abajo;
    bool operator==(const Tecla&) const = default;
  };

  std::variant<Raton, Rueda, Tecla> cual;
  bool operator==(const Evento&) const = default;
};

// Reads one control-channel message: an object tagged by "t" ("raton", "rueda", "tecla")
// or the positional array form. Anything out of range or of the wrong type is refused.
comun::Resultado<Evento> leer_evento(std::string_view texto);

// The applier of remote input. `ancho` and `alto` are the size in pixels of the newest
// captured frame. Failures are logged inside; the event is only read.
class Teclado {
 public:
  virtual ~Teclado() = default;
  virtual void aplicar(const Evento& evento, std::uint32_t ancho, std::uint32_t alto) = 0;
};

// The stand-by applier, used when the desktop's mouse cannot be taken: accepts every
// event and does nothing with it.
class TecladoFalso final : public Teclado {
 public:
  void aplicar(const Evento&, std::uint32_t, std::uint32_t) override {}
};

// One physical key: its PC/AT set-1 make code and whether it is an extended (E0) key.
struct Escaneo {
  std::string_view nombre;
  std::uint8_t codigo = 0;
  bool extendida = false;
};
// The keys the viewer can press, by KeyboardEvent.code name (matched exactly).
extern const std::array<Escaneo, 104> escaneo;
std::optional<Escaneo> buscar_escaneo(std::string_view nombre);
// The X key code of a key name under the evdev keymap; nothing for an unknown name.
std::optional<unsigned> tecla_x(std::string_view nombre);

// The pixel of a 0..1 position on an axis of `tamano` pixels: clamped to 0..1, scaled
// by tamano - 1, rounded half away from zero; not-a-number gives 0.
std::int32_t a_pixel(double v, std::uint32_t tamano);

// The most wheel notches one event turns on each axis; the rest of a larger delta is dropped.
inline constexpr std::int32_t kMuescasMaximas = 100;

// The applier for the local X desktop: XTest on a display connection of its own, pointer
// positions on the primary monitor (the area the capture grabs), keys by physical position.
// Keys go in exactly as the viewer presses and releases them: the server's own autorepeat
// is off for every key the session pressed (the viewer sends its own repeats), and what the
// session turned off is turned on again when the applier is destroyed, after the keys and
// buttons still held are released.
class TecladoX11 final : public Teclado {
 public:
  // Fails with "no se pudo tomar el raton: {}".
  static comun::Resultado<std::unique_ptr<TecladoX11>> nuevo();
  ~TecladoX11() override;
  TecladoX11(const TecladoX11&) = delete;
  TecladoX11& operator=(const TecladoX11&) = delete;

  void aplicar(const Evento& evento, std::uint32_t ancho, std::uint32_t alto) override;
  // Presses or releases one key by its KeyboardEvent.code name.
  void tecla(std::string_view codigo, AccionTecla accion);

  struct Estado;

 private:
  explicit TecladoX11(std::unique_ptr<comun::Envenenable<Estado>> estado);
  std::unique_ptr<comun::Envenenable<Estado>> estado_;
};

}  // namespace entrada
