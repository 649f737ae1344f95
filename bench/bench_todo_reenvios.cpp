// The picture over a narrow or lossy path (needs root: a private network namespace): the
// agent's signalling loop in this process with its real WebRTC side, a scene on a 1920x1080
// screen unless told (bench/escenas.hpp; "tecleo" unless told), and the aiortc viewer whose socket layer shapes the path into it
// (tests/visor.py --tope KBITS with its 400 ms queue, --retardo MS, --perdida PCT; --renack, so
// that it asks again for what is still missing as a browser does). Per path,
// over 20 s of a session that has run for 3 s: pictures decoded per second, freezes (gaps of
// over 1 s between two decoded pictures: how many, how long in all, the longest), and the
// retransmission bytes the agent sent against its video bytes (counted by ssrc as they reach
// the viewer, before the path drops any).
//   build/bench/bench_todo_reenvios [rounds [scene [WxH]]]   (default 2, tecleo, 1920x1080)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/ayuda_todo.hpp"
#include "escenas.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

namespace {

struct Camino {
  const char* nombre;
  std::vector<std::string> opciones;
};

double segundos_de(Reloj::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

void medir(const ayuda_todo::Entorno& entorno, const Camino& c, int ronda, std::vector<std::string>& cifras) {
  ayuda_todo::Escena a(entorno);
  char b[512];
  if (!a.registrar(30s)) {
    std::snprintf(b, sizeof b, "%s, ronda %d: ERROR: the agent did not register", c.nombre, ronda);
    cifras.emplace_back(b);
    return;
  }
  a.opciones_del_visor(c.opciones);
  const std::string id = "R" + std::to_string(ronda);
  const auto ap = a.abrir_sesion(id);
  // A path too narrow for any picture is measured all the same: its retransmissions count.
  const bool sin_imagen = ap.error.rfind("the session did not open", 0) == 0;
  if (!ap.error.empty() && !sin_imagen) {
    std::snprintf(b, sizeof b, "%s, ronda %d: ERROR: %s", c.nombre, ronda, ap.error.c_str());
    cifras.emplace_back(b);
    return;
  }
  a.hasta([] { return false; }, 3s);
  const auto t0 = Reloj::now();
  auto e0 = a.visor().preguntar({{"t", "estado"}}, 5s);
  a.hasta([] { return false; }, 20s);
  auto e1 = a.visor().preguntar({{"t", "estado"}}, 5s);
  const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
  if (!e0 || !e1) {
    std::snprintf(b, sizeof b, "%s, ronda %d: ERROR: the viewer did not report", c.nombre, ronda);
    cifras.emplace_back(b);
    return;
  }
  const auto n = [](const json& e, const char* k) { return e.value(k, 0.0); };
  int congelados = 0;
  double congelado_ms = 0, mayor_ms = 0;
  for (const auto& h : (*e1)["huecos"]) {
    if (h[0].get<double>() < segundos_de(t0)) continue;
    ++congelados;
    congelado_ms += h[1].get<double>();
    mayor_ms = std::max(mayor_ms, h[1].get<double>());
  }
  const double cuadros = n(*e1, "cuadros") - n(*e0, "cuadros");
  if (cuadros == 0) {  // no picture at all: frozen the whole time
    congelados = 1;
    congelado_ms = mayor_ms = s * 1000;
  }
  const double video = n(*e1, "bytes_video") - n(*e0, "bytes_video");
  const double reenvio = n(*e1, "bytes_reenvio") - n(*e0, "bytes_reenvio");
  std::snprintf(b, sizeof b,
                "%-26s ronda %d: %.1f cuadros/s, %d congelados (%.1f s en total, el mayor %.1f s), video %.2f Mbit/s, "
                "reenvios %.2f Mbit/s (%.1f %% del video), %d tirados por el tope",
                c.nombre, ronda, cuadros / s, congelados, congelado_ms / 1000,
                mayor_ms / 1000, video * 8 / s / 1e6, reenvio * 8 / s / 1e6, video > 0 ? 100 * reenvio / video : 0.0,
                static_cast<int>(n(*e1, "tirados_tope") - n(*e0, "tirados_tope")));
  cifras.emplace_back(b);
  std::fprintf(stderr, "== %s\n", b);
  a.servidor().mandar({{"tipo", "cortar"}, {"sesion", id}, {"porQuien", "visor"}});
  a.registrar(30s);
  a.soltar_visor();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = escenas::si_es_hija(argc, argv)) return *r;
  const int rondas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const std::string cual = argc > 2 ? argv[2] : "tecleo";
  const std::string pantalla = (argc > 3 ? argv[3] : "1920x1080") + std::string("x24");
  ayuda_todo::Entorno entorno("reenvios", pantalla);
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  // The viewer asks again for what is still missing, as a browser does (--renack).
  const std::vector<Camino> caminos = {
      {"sin tope", {"--renack"}},
      {"3 Mbit/s, 60 ms", {"--renack", "--tope", "3000", "--retardo", "60"}},
      {"2 Mbit/s, 60 ms", {"--renack", "--tope", "2000", "--retardo", "60"}},
      {"1 Mbit/s, 60 ms", {"--renack", "--tope", "1000", "--retardo", "60"}},
      {"2 % perdido", {"--renack", "--perdida", "2"}},
      {"5 % perdido", {"--renack", "--perdida", "5"}},
  };
  std::vector<std::string> cifras;
  {
    escenas::Escena escena(cual);
    for (const auto& c : caminos)
      for (int r = 1; r <= rondas; ++r) medir(entorno, c, r, cifras);
  }
  std::printf("== cifras (escena %s, pantalla %s) ==\n", cual.c_str(), pantalla.c_str());
  for (const auto& c : cifras) std::printf("%s\n", c.c_str());
  return 0;
}
