// BGRA to I420: time per frame of the agent's conversion (the dispatched fast path and the
// portable loop) next to libyuv's ARGBToI420 on the same frames, in the same run.
//   bench_codec [repeticiones]
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "codec.hpp"

namespace {

using Reloj = std::chrono::steady_clock;

// Sorts a copy and returns the middle element, or the upper of the two middle ones for an even
// count (4 values give index 2); the vector must not be empty.
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the base is 200 repetitions at 1280x720; a non-numeric argument gives 0, and
  // the per-size floor of 10 then applies.
  const int base = argc > 1 ? std::atoi(argv[1]) : 200;
  std::printf("conversion BGRA -> I420 (median ms per frame; %s)\n",
              codec::detalle::hay_avx2() ? "AVX2 available" : "no AVX2: portable loop");
  std::printf("%-10s %10s %10s %10s %12s %10s\n", "size", "agent", "portable", "libyuv", "agent/libyuv", "bit-exact");
  const std::pair<int, int> tamanos[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
  // A fixed seed makes every run time the same random frames.
  std::mt19937 azar(7);
  for (auto [w, h] : tamanos) {
    // Four bytes per BGRA pixel; each chroma plane is half size in both directions, e.g. 1280x720
    // gives 640*360 = 230400 samples.
    const std::size_t n = 4ull * w * h, nc = std::size_t(w / 2) * (h / 2);
    std::vector<std::uint8_t> bgra(n);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(azar());
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(nc), v(nc), ry(y.size()), ru(nc), rv(nc), ly(y.size()), lu(nc),
        lv(nc);
    auto agente = [&] { codec::detalle::bgra_a_i420(bgra.data(), w, h, y.data(), u.data(), v.data()); };
    auto portable = [&] { codec::detalle::bgra_a_i420_escalar(bgra.data(), w, h, ry.data(), ru.data(), rv.data()); };
    auto libyuv = [&] {
      libyuv::ARGBToI420(bgra.data(), 4 * w, ly.data(), w, lu.data(), w / 2, lv.data(), w / 2, w, h);
    };
    // Runs scale inversely with pixel count: base 200 gives 200 at 1280x720, 88 at 1920x1080 and
    // 22 at 3840x2160.
    const int veces = std::max(10, base * 1280 * 720 / (w * h));
    std::vector<double> ta, tp, tl;
    auto medir = [](const std::function<void()>& f) {
      const auto t0 = Reloj::now();
      f();
      return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
    };
    for (int i = 0; i < 3; ++i) agente(), portable(), libyuv();  // warm caches and clocks
    // Interleaved so that a change of clock speed hits all three alike.
    for (int i = 0; i < veces; ++i) {
      ta.push_back(medir(agente));
      tl.push_back(medir(libyuv));
      // The portable loop is only timed every fourth round, so it gets about a quarter as many
      // samples.
      if (i % 4 == 0) tp.push_back(medir(portable));
    }
    // Agent versus portable output must match byte for byte in all three planes.
    const bool exacto = y == ry && u == ru && v == rv;
    std::size_t distintas = 0;
    // Only chroma is compared with libyuv, out of 2*nc samples in all.
    for (std::size_t i = 0; i < nc; ++i) distintas += (u[i] != lu[i]) + (v[i] != lv[i]);
    std::printf("%4dx%-5d %10.3f %10.3f %10.3f %12.2f %10s   (libyuv chroma differs in %.1f%% of samples)\n", w, h,
                mediana(ta), mediana(tp), mediana(tl), mediana(ta) / mediana(tl), exacto ? "yes" : "NO",
                100.0 * distintas / (2.0 * nc));
  }
  return 0;
}
