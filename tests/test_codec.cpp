// The BGRA to I420 conversion: the fixed integer formula, odd sizes, plane bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec.hpp"

namespace {

using Conversion = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::uint8_t*,
                            std::uint8_t*);

// The formula written out directly, as independent of the library's loops as possible.
void formula(const std::vector<std::uint8_t>& p, std::size_t w, std::size_t h, std::vector<std::uint8_t>& y,
             std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v) {
  auto at = [&](std::size_t x, std::size_t f, int c) { return static_cast<int>(p.at(4 * (f * w + x) + c)); };
  for (std::size_t f = 0; f < h; ++f)
    for (std::size_t x = 0; x < w; ++x)
      y.at(f * w + x) = static_cast<std::uint8_t>(((66 * at(x, f, 2) + 129 * at(x, f, 1) + 25 * at(x, f, 0) + 128) >> 8) + 16);
  for (std::size_t i = 0; i < h / 2; ++i)
    for (std::size_t j = 0; j < w / 2; ++j) {
      int m[3];
      for (int c = 0; c < 3; ++c)
        m[c] = (at(2 * j, 2 * i, c) + at(2 * j + 1, 2 * i, c) + at(2 * j, 2 * i + 1, c) + at(2 * j + 1, 2 * i + 1, c)) >> 2;
      u.at(i * (w / 2) + j) = static_cast<std::uint8_t>(((-38 * m[2] - 74 * m[1] + 112 * m[0] + 128) >> 8) + 128);
      v.at(i * (w / 2) + j) = static_cast<std::uint8_t>(((112 * m[2] - 94 * m[1] - 18 * m[0] + 128) >> 8) + 128);
    }
}

std::vector<std::pair<const char*, Conversion>> conversiones() {
  std::vector<std::pair<const char*, Conversion>> c = {{"escalar", codec::detalle::bgra_a_i420_escalar},
                                                       {"elegida", codec::detalle::bgra_a_i420}};
  if (codec::detalle::hay_avx2()) c.push_back({"avx2", codec::detalle::bgra_a_i420_avx2});
  return c;
}

// Runs a conversion with guard bytes around every plane and checks they stay untouched.
struct Planos {
  static constexpr std::size_t kGuarda = 64;
  std::vector<std::uint8_t> y, u, v;
  std::size_t w, h;
  Planos(std::size_t w_, std::size_t h_) : w(w_), h(h_) {
    y.assign(w * h + 2 * kGuarda, 0xA5);
    u.assign((w / 2) * (h / 2) + 2 * kGuarda, 0xA5);
    v.assign((w / 2) * (h / 2) + 2 * kGuarda, 0xA5);
  }
  void correr(Conversion f, const std::vector<std::uint8_t>& bgra) {
    f(bgra.data(), w, h, y.data() + kGuarda, u.data() + kGuarda, v.data() + kGuarda);
  }
  bool guardas_intactas() const {
    for (const auto* p : {&y, &u, &v})
      for (std::size_t i = 0; i < kGuarda; ++i)
        if ((*p)[i] != 0xA5 || (*p)[p->size() - 1 - i] != 0xA5) return false;
    return true;
  }
  std::vector<std::uint8_t> plano(const std::vector<std::uint8_t>& p) const {
    return {p.begin() + kGuarda, p.end() - kGuarda};
  }
};

TEST(Yuv420, ColoresConocidos) {
  struct Caso {
    const char* nombre;
    std::uint8_t b, g, r;
    int y, u, v;
  };
  const Caso casos[] = {
      {"blanco", 255, 255, 255, 235, 128, 128},
      {"negro", 0, 0, 0, 16, 128, 128},
      {"rojo", 0, 0, 255, 82, 90, 240},
      {"azul", 255, 0, 0, 41, 240, 110},
  };
  for (const auto& [nombre_f, f] : conversiones()) {
    for (const Caso& c : casos) {
      // 2x2 alone and a 70x3 frame, wide enough for the vector loop and with an odd row.
      for (auto [w, h] : {std::pair<std::size_t, std::size_t>{2, 2}, {70, 3}}) {
        std::vector<std::uint8_t> bgra;
        for (std::size_t i = 0; i < w * h; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0x37});
        Planos p(w, h);
        p.correr(f, bgra);
        SCOPED_TRACE(std::string(nombre_f) + " " + c.nombre + " " + std::to_string(w) + "x" + std::to_string(h));
        for (auto s : p.plano(p.y)) ASSERT_EQ(s, c.y);
        for (auto s : p.plano(p.u)) ASSERT_EQ(s, c.u);
        for (auto s : p.plano(p.v)) ASSERT_EQ(s, c.v);
        EXPECT_TRUE(p.guardas_intactas());
      }
    }
  }
}

TEST(Yuv420, CuadrosAlAzarComoLaFormula) {
  std::mt19937 azar(1234);
  const std::pair<std::size_t, std::size_t> tamanos[] = {
      {1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {31, 5}, {32, 2}, {33, 3}, {63, 4}, {64, 64}, {65, 33}, {97, 9}, {1001, 61}};
  for (auto [w, h] : tamanos) {
    std::vector<std::uint8_t> bgra(4 * w * h);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(azar());
    // Extremes too: runs of 0 and 255 in every channel, where saturation would show.
    for (std::size_t i = 0; i < bgra.size() / 3; ++i) bgra[i] = (i / 4) % 2 ? 255 : 0;
    std::vector<std::uint8_t> y(w * h), u((w / 2) * (h / 2)), v(u.size());
    formula(bgra, w, h, y, u, v);
    for (const auto& [nombre, f] : conversiones()) {
      SCOPED_TRACE(std::string(nombre) + " " + std::to_string(w) + "x" + std::to_string(h));
      Planos p(w, h);
      p.correr(f, bgra);
      EXPECT_EQ(p.plano(p.y), y);
      EXPECT_EQ(p.plano(p.u), u);
      EXPECT_EQ(p.plano(p.v), v);
      EXPECT_TRUE(p.guardas_intactas());
    }
  }
}

TEST(Yuv420, TamanosImparesYPlanosSinCroma) {
  auto p = codec::Yuv420::nueva(1919, 1079);
  EXPECT_EQ(p.y.size(), 1919u * 1079u);
  EXPECT_EQ(p.u.size(), 959u * 539u);
  EXPECT_EQ(p.v.size(), 959u * 539u);

  // One column: luma only, the chroma planes are empty.
  auto q = codec::Yuv420::nueva(1, 5);
  std::vector<std::uint8_t> bgra(4 * 5, 255);
  ASSERT_TRUE(q.convertir(bgra).ok());
  EXPECT_EQ(q.y, std::vector<std::uint8_t>(5, 235));
  EXPECT_TRUE(q.u.empty());
  EXPECT_TRUE(q.v.empty());
}

TEST(Yuv420, LargoEquivocadoNoSeLeeNiSeEscribe) {
  auto p = codec::Yuv420::nueva(4, 4);
  for (std::size_t n : {std::size_t{0}, std::size_t{63}, std::size_t{65}}) {
    std::vector<std::uint8_t> bgra(n, 255);
    EXPECT_FALSE(p.convertir(bgra).ok()) << n;
  }
  EXPECT_EQ(p.y, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(p.u, std::vector<std::uint8_t>(4, 128));
}

}  // namespace
