// BGRA to I420 conversion and the H.264 encoder of the video thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comun.hpp"

class ISVCEncoder;

namespace codec {

// One I420 picture: Y is ancho x alto, U and V are (ancho / 2) x (alto / 2) (rounded down),
// each plane's stride equal to its width.
struct Yuv420 {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::uint64_t ancho = 0;
  std::uint64_t alto = 0;

  // Planes of the given size: Y at 0, U and V at 128.
  static Yuv420 nueva(std::uint64_t ancho, std::uint64_t alto);

  // Overwrites the planes from packed BGRA of exactly 4 * ancho * alto bytes (integer
  // BT.601, limited range; chroma from the truncated 2x2 average; an odd last row or
  // column enters luma only). Another length is refused and nothing is written.
  comun::Hecho convertir(std::span<const std::uint8_t> bgra);
};

namespace detalle {
// The conversion on raw planes (strides = widths). `bgra` holds 4 * ancho * alto bytes;
// `u` and `v` hold (ancho / 2) * (alto / 2). The portable loop is the reference the fast
// one is tested against; `bgra_a_i420` picks the fastest the processor runs.
void bgra_a_i420_escalar(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y,
                         std::uint8_t* u, std::uint8_t* v);
bool hay_avx2();
void bgra_a_i420_avx2(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y,
                      std::uint8_t* u, std::uint8_t* v);
void bgra_a_i420(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y,
                 std::uint8_t* u, std::uint8_t* v);
}  // namespace detalle

// The text of the size limit's refusal: a fixed text, kept in English word for word.
inline constexpr const char* kTextoTamanoMaximo = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// The H.264 encoder of one frame size, with the picture every frame is converted into.
// Screen content, 2 Mbit/s, quality rate control, 15 fps, frame skipping on. The encoder is
// initialised by preparar or else at its first picture; the first picture is an IDR picture.
class Codificador {
 public:
  // Creates the encoder and the planes, and asks for an IDR picture.
  static comun::Resultado<Codificador> nuevo(std::uint64_t ancho, std::uint64_t alto);
  Codificador(Codificador&& o) noexcept;
  Codificador& operator=(Codificador&& o) noexcept;
  Codificador(const Codificador&) = delete;
  Codificador& operator=(const Codificador&) = delete;
  ~Codificador();

  // The next picture is an IDR picture (several requests before it give one).
  void forzar_clave();
  // Initialises the encoder now rather than at its first picture (the same calls in the same
  // order), so that the first picture costs only its encoding. A refused size stays refused
  // and shows at the first picture.
  comun::Hecho preparar();
  // Converts `bgra` into the picture and encodes it: the picture's NAL units as one Annex B
  // buffer, empty when the encoder skipped the picture.
  comun::Resultado<std::vector<std::uint8_t>> codificar(std::span<const std::uint8_t> bgra);
  // Encodes the picture as it stands in imagen().
  comun::Resultado<std::vector<std::uint8_t>> codificar_imagen();
  // True once the encoder refused to start for this size: every later picture fails the same
  // way without another attempt.
  bool rechazado() const { return rechazo_.has_value(); }

  Yuv420& imagen() { return imagen_; }
  std::uint64_t ancho() const { return ancho_; }
  std::uint64_t alto() const { return alto_; }

 private:
  Codificador() = default;
  comun::Hecho iniciar();
  void soltar();

  Yuv420 imagen_;
  ISVCEncoder* codificador_ = nullptr;
  std::uint64_t ancho_ = 0;
  std::uint64_t alto_ = 0;
  bool iniciado_ = false;
  std::optional<comun::Error> rechazo_;
};

}  // namespace codec
