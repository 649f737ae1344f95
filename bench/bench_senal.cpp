// Reading and writing signalling messages: a typical offer, a candidate, and the worst
// a 64 KiB text can do (the largest data-channel message).
#include <benchmark/benchmark.h>

#include <string>

#include "json.hpp"
#include "senal.hpp"

namespace {

std::string oferta() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (sdp.size() < 6000) sdp += "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=fmtp:97 apt=96\r\n";
  return senal::escribir(senal::saliente::Respuesta{"sesion-1", sdp});
}

void BM_LeerOferta(benchmark::State& s) {
  const std::string t = oferta();
  for (auto _ : s) benchmark::DoNotOptimize(senal::leer(t));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * t.size()));
}
BENCHMARK(BM_LeerOferta);

void BM_LeerCandidato(benchmark::State& s) {
  const std::string t =
      R"({"tipo":"candidato","sesion":"s1","candidato":{"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 61234 typ srflx raddr 10.0.0.2 rport 61234","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}})";
  for (auto _ : s) benchmark::DoNotOptimize(senal::leer(t));
}
BENCHMARK(BM_LeerCandidato);

void BM_EscribirRegistrar(benchmark::State& s) {
  const senal::Saliente m = senal::saliente::Registrar{"123456789", std::string(64, 'a'), "equipo",
                                                       "Debian GNU/Linux 12.0.0 (bookworm) [64-bit]"};
  for (auto _ : s) benchmark::DoNotOptimize(senal::escribir(m));
}
BENCHMARK(BM_EscribirRegistrar);

// 64 KiB of the smallest values: the most nodes a message of that size can make.
void BM_Leer64KiBDeValores(benchmark::State& s) {
  std::string t = R"({"tipo":"candidato","sesion":"s","candidato":[)";
  while (t.size() < 65536 - 4) t += "0,";
  t += "0]}";
  for (auto _ : s) benchmark::DoNotOptimize(senal::leer(t));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * t.size()));
}
BENCHMARK(BM_Leer64KiBDeValores);

}  // namespace

BENCHMARK_MAIN();
