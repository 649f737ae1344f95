// BGRA to I420 (the portable loop, and an AVX2 one that gives the same bytes) and the
// OpenH264 encoder of one frame size.
#include "codec.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLMIRA_X86 1
#endif

namespace codec {
namespace detalle {
namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

// One chroma sample pair from the 2x2 block whose top-left pixel is `a` (row 0) and `b` (row 1).
inline void croma(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u, std::uint8_t* v) {
  const int bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
  const int gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
  const int rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
  // >> on a negative int is an arithmetic shift (C++20), which the formula asks for.
  *u = static_cast<std::uint8_t>(((-38 * rr - 74 * gg + 112 * bb + 128) >> 8) + 128);
  *v = static_cast<std::uint8_t>(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
}

// Luma of columns [desde, ancho) of one row.
inline void fila_luma(const std::uint8_t* fila, std::size_t desde, std::size_t ancho, std::uint8_t* y) {
  for (std::size_t x = desde; x < ancho; ++x) y[x] = luma(fila + 4 * x);
}

// Chroma of the blocks [desde, hasta) of one row pair.
inline void fila_croma(const std::uint8_t* f0, const std::uint8_t* f1, std::size_t desde, std::size_t hasta,
                       std::uint8_t* u, std::uint8_t* v) {
  for (std::size_t j = desde; j < hasta; ++j) croma(f0 + 8 * j, f1 + 8 * j, u + j, v + j);
}

}  // namespace

void bgra_a_i420_escalar(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y,
                         std::uint8_t* u, std::uint8_t* v) {
  for (std::size_t f = 0; f < alto; ++f) fila_luma(bgra + 4 * ancho * f, 0, ancho, y + ancho * f);
  const std::size_t cw = ancho / 2, ch = alto / 2;
  for (std::size_t i = 0; i < ch; ++i) {
    const std::uint8_t* f0 = bgra + 4 * ancho * (2 * i);
    fila_croma(f0, f0 + 4 * ancho, 0, cw, u + cw * i, v + cw * i);
  }
}

#ifdef TOLMIRA_X86

bool hay_avx2() {
  static const bool si = __builtin_cpu_supports("avx2");
  return si;
}

namespace {

// Luma of 8 pixels (one 32-byte load) with the formula exact in 16/32-bit lanes:
// each pixel B,G,R,A is shuffled to B,G,R,G and multiplied by 25,70,66,59 (pmaddubsw:
// 25B+70G and 66R+59G both stay below 32768), the two halves summed (pmaddwd by 1),
// plus 128 for rounding and 16 << 8 for the offset; Y is then byte 1 of each 32-bit lane.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px) {
  const __m256i orden = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                         0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i coef = _mm256_set1_epi32(static_cast<int>(0x3B424619u));  // 25, 70, 66, 59
  const __m256i x = _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, orden), coef);
  return _mm256_add_epi32(_mm256_madd_epi16(x, _mm256_set1_epi16(1)), _mm256_set1_epi32(128 + (16 << 8)));
}

// The pshufb mask that moves byte 1 of each 32-bit lane into the 4-byte slot `k` of each
// 128-bit half (every other byte cleared), so that four results can be ORed together.
__attribute__((target("avx2"))) inline __m256i mascara(int k) {
  alignas(32) std::int8_t m[32];
  for (int i = 0; i < 32; ++i) m[i] = -128;
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 4; ++i) m[16 * h + 4 * k + i] = static_cast<std::int8_t>(1 + 4 * i);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// 32 luma samples from 32 pixels.
__attribute__((target("avx2"))) inline void luma32(const std::uint8_t* p, std::uint8_t* y, const __m256i* sel) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
  __m256i r = _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(luma8(a), sel[0]), _mm256_shuffle_epi8(luma8(b), sel[1])),
      _mm256_or_si256(_mm256_shuffle_epi8(luma8(c), sel[2]), _mm256_shuffle_epi8(luma8(d), sel[3])));
  r = _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), r);
}

// The four channel averages of the 4 blocks in 8 pixels of two rows, as 16-bit lanes:
// adjacent pixels' channels are made neighbours and summed by pmaddubsw with 1s.
__attribute__((target("avx2"))) inline __m256i medias4(const std::uint8_t* p0, const std::uint8_t* p1) {
  const __m256i pares = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i unos = _mm256_set1_epi8(1);
  const __m256i a = _mm256_maddubs_epi16(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0)), pares), unos);
  const __m256i b = _mm256_maddubs_epi16(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1)), pares), unos);
  return _mm256_srli_epi16(_mm256_add_epi16(a, b), 2);
}

// U or V of 8 blocks whose averages are B',G',R',A' bytes per 32-bit lane: the exact sum
// (pmaddubsw then pmaddwd by 1), plus 128 for rounding and 128 << 8 for the offset, so that
// the arithmetic shift becomes byte 1 of a non-negative 32-bit lane.
__attribute__((target("avx2"))) inline __m256i croma8(__m256i medias, __m256i coef) {
  const __m256i x = _mm256_maddubs_epi16(medias, coef);
  return _mm256_add_epi32(_mm256_madd_epi16(x, _mm256_set1_epi16(1)), _mm256_set1_epi32(128 + (128 << 8)));
}

}  // namespace

__attribute__((target("avx2"))) void bgra_a_i420_avx2(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto,
                                                      std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const __m256i sel[4] = {mascara(0), mascara(1), mascara(2), mascara(3)};
  const __m256i cu = _mm256_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m256i cv = _mm256_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  // After the gathers below the 16 samples of each half come as blocks
  // 0,1,4,5,8,9,12,13,2,3,6,7,10,11,14,15; this puts them back in order.
  const __m256i orden = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const std::size_t n32 = ancho / 32 * 32;  // columns done 32 at a time; the rest one by one
  const std::size_t cw = ancho / 2, ch = alto / 2;
  for (std::size_t i = 0; i < ch; ++i) {
    const std::uint8_t* f0 = bgra + 4 * ancho * (2 * i);
    const std::uint8_t* f1 = f0 + 4 * ancho;
    std::uint8_t* y0 = y + ancho * (2 * i);
    std::uint8_t* y1 = y0 + ancho;
    std::uint8_t* ui = u + cw * i;
    std::uint8_t* vi = v + cw * i;
    for (std::size_t x = 0; x < n32; x += 32) {
      const std::uint8_t* p0 = f0 + 4 * x;
      const std::uint8_t* p1 = f1 + 4 * x;
      luma32(p0, y0 + x, sel);
      luma32(p1, y1 + x, sel);
      const __m256i m01 = _mm256_packus_epi16(medias4(p0, p1), medias4(p0 + 32, p1 + 32));
      const __m256i m23 = _mm256_packus_epi16(medias4(p0 + 64, p1 + 64), medias4(p0 + 96, p1 + 96));
      __m256i r = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(croma8(m01, cu), sel[0]), _mm256_shuffle_epi8(croma8(m23, cu), sel[1])),
          _mm256_or_si256(_mm256_shuffle_epi8(croma8(m01, cv), sel[2]), _mm256_shuffle_epi8(croma8(m23, cv), sel[3])));
      r = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(r, 0xD8), orden);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ui + x / 2), _mm256_castsi256_si128(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vi + x / 2), _mm256_extracti128_si256(r, 1));
    }
    fila_luma(f0, n32, ancho, y0);
    fila_luma(f1, n32, ancho, y1);
    fila_croma(f0, f1, n32 / 2, cw, ui, vi);
  }
  if (alto % 2) {
    const std::uint8_t* f = bgra + 4 * ancho * (alto - 1);
    std::uint8_t* yf = y + ancho * (alto - 1);
    for (std::size_t x = 0; x < n32; x += 32) luma32(f + 4 * x, yf + x, sel);
    fila_luma(f, n32, ancho, yf);
  }
}

#else

bool hay_avx2() { return false; }
void bgra_a_i420_avx2(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y,
                      std::uint8_t* u, std::uint8_t* v) {
  bgra_a_i420_escalar(bgra, ancho, alto, y, u, v);
}

#endif

void bgra_a_i420(const std::uint8_t* bgra, std::size_t ancho, std::size_t alto, std::uint8_t* y, std::uint8_t* u,
                 std::uint8_t* v) {
  if (hay_avx2())
    bgra_a_i420_avx2(bgra, ancho, alto, y, u, v);
  else
    bgra_a_i420_escalar(bgra, ancho, alto, y, u, v);
}

}  // namespace detalle
}  // namespace codec

namespace codec {

Yuv420 Yuv420::nueva(std::uint64_t ancho, std::uint64_t alto) {
  Yuv420 p;
  p.y.assign(ancho * alto, 0);
  p.u.assign((ancho / 2) * (alto / 2), 128);
  p.v.assign((ancho / 2) * (alto / 2), 128);
  p.ancho = ancho;
  p.alto = alto;
  return p;
}

comun::Hecho Yuv420::convertir(std::span<const std::uint8_t> bgra) {
  // The planes must match the size too: a picture is only ever converted from a frame of its own size.
  if (ancho != 0 && alto > std::numeric_limits<std::size_t>::max() / 4 / ancho)
    return comun::Fallo("el cuadro es demasiado grande");
  const std::size_t n = 4 * ancho * alto;
  if (bgra.size() != n)
    return comun::Fallo("el cuadro tiene " + std::to_string(bgra.size()) + " bytes y no " + std::to_string(n));
  const std::size_t nc = (ancho / 2) * (alto / 2);
  if (y.size() != ancho * alto || u.size() != nc || v.size() != nc)
    return comun::Fallo("los planos no son del tamano del cuadro");
  detalle::bgra_a_i420(bgra.data(), ancho, alto, y.data(), u.data(), v.data());
  return {};
}

comun::Resultado<Codificador> Codificador::nuevo(std::uint64_t ancho, std::uint64_t alto) {
  Codificador c;
  const int r = WelsCreateSVCEncoder(&c.codificador_);
  if (r != 0 || !c.codificador_) {
    c.codificador_ = nullptr;
    return comun::Fallo("OpenH264 no pudo crear el codificador (codigo " + std::to_string(r) + ")");
  }
  // Quiet from the start: OpenH264 prints its own warnings on standard output while it
  // initialises, before any later setting could stop it.
  int traza = WELS_LOG_QUIET;
  c.codificador_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traza);
  c.imagen_ = Yuv420::nueva(ancho, alto);
  c.ancho_ = ancho;
  c.alto_ = alto;
  c.forzar_clave();
  return c;
}

Codificador::Codificador(Codificador&& o) noexcept
    : imagen_(std::move(o.imagen_)),
      codificador_(std::exchange(o.codificador_, nullptr)),
      ancho_(o.ancho_),
      alto_(o.alto_),
      iniciado_(std::exchange(o.iniciado_, false)),
      rechazo_(std::move(o.rechazo_)) {}

Codificador& Codificador::operator=(Codificador&& o) noexcept {
  if (this != &o) {
    soltar();
    imagen_ = std::move(o.imagen_);
    codificador_ = std::exchange(o.codificador_, nullptr);
    ancho_ = o.ancho_;
    alto_ = o.alto_;
    iniciado_ = std::exchange(o.iniciado_, false);
    rechazo_ = std::move(o.rechazo_);
  }
  return *this;
}

Codificador::~Codificador() { soltar(); }

void Codificador::soltar() {
  if (!codificador_) return;
  if (iniciado_) codificador_->Uninitialize();
  WelsDestroySVCEncoder(codificador_);
  codificador_ = nullptr;
  iniciado_ = false;
}

void Codificador::forzar_clave() {
  if (codificador_) codificador_->ForceIntraFrame(true);
}

comun::Hecho Codificador::iniciar() {
  const std::uint64_t mayor = std::max(ancho_, alto_), menor = std::min(ancho_, alto_);
  if (mayor > 3840 || menor > 2160) return comun::Fallo(kTextoTamanoMaximo);
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  codificador_->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(ancho_);
  p.iPicHeight = static_cast<int>(alto_);
  p.iTargetBitrate = 2000000;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = 15.0f;
  p.iMultipleThreadIdc = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.bEnableDenoise = false;
  const int r = codificador_->InitializeExt(&p);
  if (r != cmResultSuccess)
    return comun::Fallo("OpenH264 no acepto el tamano " + std::to_string(ancho_) + "x" + std::to_string(alto_) +
                        " (codigo " + std::to_string(r) + ")");
  iniciado_ = true;
  int traza = WELS_LOG_QUIET;
  codificador_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traza);
  int formato = videoFormatI420;
  codificador_->SetOption(ENCODER_OPTION_DATAFORMAT, &formato);
  return {};
}

comun::Resultado<std::vector<std::uint8_t>> Codificador::codificar(std::span<const std::uint8_t> bgra) {
  if (auto r = imagen_.convertir(bgra); !r) return r.error();
  return codificar_imagen();
}

comun::Hecho Codificador::preparar() {
  if (rechazo_) return *rechazo_;
  if (!codificador_) return comun::Fallo("el codificador ya no existe");
  if (iniciado_) return {};
  if (auto r = iniciar(); !r) {
    rechazo_ = r.error();
    return r.error();
  }
  return {};
}

comun::Resultado<std::vector<std::uint8_t>> Codificador::codificar_imagen() {
  if (auto r = preparar(); !r) return r.error();
  SSourcePicture foto;
  std::memset(&foto, 0, sizeof foto);
  foto.iColorFormat = videoFormatI420;
  foto.iStride[0] = static_cast<int>(ancho_);
  foto.iStride[1] = static_cast<int>(ancho_ / 2);
  foto.iStride[2] = static_cast<int>(ancho_ / 2);
  foto.pData[0] = imagen_.y.data();
  foto.pData[1] = imagen_.u.data();
  foto.pData[2] = imagen_.v.data();
  foto.iPicWidth = static_cast<int>(ancho_);
  foto.iPicHeight = static_cast<int>(alto_);
  foto.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  const int r = codificador_->EncodeFrame(&foto, &info);
  if (r != cmResultSuccess) return comun::Fallo("OpenH264 no pudo codificar (codigo " + std::to_string(r) + ")");
  std::vector<std::uint8_t> salida;
  if (info.eFrameType == videoFrameTypeSkip) return salida;
  std::size_t total = 0;
  for (int i = 0; i < info.iLayerNum; ++i)
    for (int n = 0; n < info.sLayerInfo[i].iNalCount; ++n) total += info.sLayerInfo[i].pNalLengthInByte[n];
  salida.reserve(total);
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& capa = info.sLayerInfo[i];
    std::size_t largo = 0;
    for (int n = 0; n < capa.iNalCount; ++n) largo += capa.pNalLengthInByte[n];
    salida.insert(salida.end(), capa.pBsBuf, capa.pBsBuf + largo);
  }
  return salida;
}

}  // namespace codec
