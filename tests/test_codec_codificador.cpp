// The H.264 encoder: decodable Annex B pictures, IDR pictures when they are due, the size limit.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "ayuda_h264.hpp"
#include "codec.hpp"
#include "salida_hija.hpp"

namespace {

using ayuda_h264::Decodificador;

// NAL unit types of an Annex B buffer.
std::multiset<int> tipos_nal(const std::vector<std::uint8_t>& b) {
  std::multiset<int> t;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      t.insert(b[i + 3] & 0x1f);
      i += 2;
    }
  return t;
}

bool es_idr(const std::vector<std::uint8_t>& b) { return tipos_nal(b).count(5) > 0; }

// A screen-like picture: a soft gradient, a window and a bar that moves with `n`.
std::vector<std::uint8_t> escena(std::size_t w, std::size_t h, int n) {
  std::vector<std::uint8_t> p(4 * w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* q = &p[4 * (y * w + x)];
      q[0] = static_cast<std::uint8_t>(x * 255 / w);
      q[1] = static_cast<std::uint8_t>(y * 255 / h);
      q[2] = 90;
      q[3] = 255;
      if (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2) q[0] = q[1] = q[2] = 240;
      if (static_cast<int>(x) > 4 * n && static_cast<int>(x) < 4 * n + 20 && y > 10 && y < 40) q[1] = q[2] = 20;
    }
  return p;
}

// PSNR of the decoded luma against the picture that was encoded, over the decoded area.
double psnr(const std::vector<std::uint8_t>& fuente, std::size_t fw, const std::vector<std::uint8_t>& dec, int w,
            int h) {
  double e = 0;
  for (int f = 0; f < h; ++f)
    for (int x = 0; x < w; ++x) {
      const double d = double(fuente[f * fw + x]) - dec[static_cast<std::size_t>(f) * w + x];
      e += d * d;
    }
  e /= double(w) * h;
  return e == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / e);
}

TEST(Codificador, LasImagenesSeDecodificanParecidasALaFuente) {
  // An even and an odd size: the odd one is encoded from its even part.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{320, 240}, {321, 241}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto c = codec::Codificador::nuevo(w, h);
    ASSERT_TRUE(c.ok()) << c.error().mensaje();
    Decodificador d;
    for (int n = 0; n < 6; ++n) {
      auto r = c->codificar(escena(w, h, n));
      ASSERT_TRUE(r.ok()) << r.error().mensaje();
      ASSERT_FALSE(r->empty());
      // One buffer per picture, Annex B with 4-byte start codes from its first byte.
      ASSERT_GE(r->size(), 5u);
      EXPECT_EQ((std::vector<std::uint8_t>(r->begin(), r->begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
      if (n == 0) {
        const auto t = tipos_nal(*r);
        EXPECT_TRUE(t.count(7) && t.count(8) && t.count(5)) << "the first picture carries SPS, PPS and IDR";
      } else {
        EXPECT_FALSE(es_idr(*r)) << n;
      }
      std::vector<std::uint8_t> y;
      int dw = 0, dh = 0;
      ASSERT_TRUE(d.decodificar(*r, y, dw, dh)) << n;
      EXPECT_EQ(dw, static_cast<int>(w / 2 * 2));
      EXPECT_EQ(dh, static_cast<int>(h / 2 * 2));
      EXPECT_GT(psnr(c->imagen().y, w, y, dw, dh), 32.0) << n;
    }
  }
}

TEST(Codificador, ImagenClavePedidaYDosPedidosDanUna) {
  auto c = codec::Codificador::nuevo(160, 128);
  ASSERT_TRUE(c.ok());
  int n = 0;
  auto siguiente = [&] {
    auto r = c->codificar(escena(160, 128, n++));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r->empty());
    return es_idr(*r);
  };
  EXPECT_TRUE(siguiente());
  EXPECT_FALSE(siguiente());
  EXPECT_FALSE(siguiente());
  c->forzar_clave();
  EXPECT_TRUE(siguiente());
  EXPECT_FALSE(siguiente());
  c->forzar_clave();
  c->forzar_clave();
  EXPECT_TRUE(siguiente());
  EXPECT_FALSE(siguiente()) << "two requests before one picture give one IDR picture";
}

TEST(Codificador, LimiteDeTamano) {
  struct Caso {
    std::size_t w, h;
    bool vale;
  };
  const Caso casos[] = {{3840, 2160, true}, {2160, 3840, true}, {3841, 16, false}, {2161, 3840, false}, {5120, 1440, false}};
  for (const Caso& k : casos) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    auto c = codec::Codificador::nuevo(k.w, k.h);
    ASSERT_TRUE(c.ok());
    auto r = c->codificar_imagen();
    EXPECT_EQ(r.ok(), k.vale);
    EXPECT_EQ(c->rechazado(), !k.vale);
    if (!k.vale) {
      EXPECT_EQ(r.error().mensaje(), codec::kTextoTamanoMaximo);
      auto otra = c->codificar_imagen();  // refused again, without another attempt
      ASSERT_FALSE(otra.ok());
      EXPECT_EQ(otra.error().mensaje(), codec::kTextoTamanoMaximo);
    }
  }
}

// Only log lines reach the terminal: the encoder's own warnings (printed while it
// initialises) must not, on standard output or standard error, whatever the size.
TEST(Codificador, NadaFueraDelRegistro) {
  const auto salida = pruebas::salida_de_hija([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{64, 64}, {1920, 1080}}) {
      auto c = codec::Codificador::nuevo(w, h);
      if (!c.ok() || !c->preparar().ok()) std::_Exit(2);
      if (!c->codificar(escena(w, h, 1)).ok()) std::_Exit(3);
    }
  });
  EXPECT_EQ(salida.estado, 0);
  EXPECT_EQ(salida.texto, "");
}

TEST(Codificador, CuadroDeOtroLargoNoSeCodifica) {
  auto c = codec::Codificador::nuevo(64, 64);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->codificar(std::vector<std::uint8_t>(4 * 64 * 63)).ok());
  EXPECT_TRUE(c->codificar(escena(64, 64, 0)).ok());
}

}  // namespace
