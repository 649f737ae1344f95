// The whole road, end to end: the agent's signalling loop against the scripted signalling
// server, the real X11 capture and input on Xvfb, webrtcbin, and the independent aiortc
// viewer, all inside a private network namespace that has only loopback.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "ayuda_red.hpp"
#include "estado.hpp"
#include "identidad.hpp"
#include "medios.hpp"
#include "red.hpp"
#include "visor.hpp"
#include "x11.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

fs::path g_carpeta;  // scratch folder: downloads, files to send
pid_t g_xvfb = -1;

std::string sha256(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(c, buf.data(), static_cast<std::size_t>(f.gcount()));
  }
  unsigned char h[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, h, &n);
  EVP_MD_CTX_free(c);
  std::string s;
  char x[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(x, sizeof x, "%02x", h[i]);
    s += x;
  }
  return s;
}

fs::path archivo_al_azar(const std::string& nombre, std::size_t bytes) {
  const fs::path p = g_carpeta / "enviar" / nombre;
  fs::create_directories(p.parent_path());
  std::mt19937_64 g(bytes);
  std::ofstream f(p, std::ios::binary);
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t v = g();
    f.write(reinterpret_cast<const char*>(&v), static_cast<std::streamsize>(std::min<std::size_t>(8, bytes - i)));
  }
  return p;
}

// The X screen as a test client sees it.
class Pantalla {
 public:
  Pantalla() : d_(XOpenDisplay(nullptr)) {}
  ~Pantalla() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void rectangulo(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    const Window raiz = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, raiz, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XSetSubwindowMode(d_, gc, IncludeInferiors);
    XFillRectangle(d_, raiz, gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  struct Puntero {
    int x, y;
    unsigned mascara;
  };
  Puntero puntero() {
    Window r, h;
    int rx = 0, ry = 0, wx, wy;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &h, &rx, &ry, &wx, &wy, &m);
    return {rx, ry, m};
  }
  bool tecla_abajo(int codigo) {
    char mapa[32];
    XQueryKeymap(d_, mapa);
    return (mapa[codigo / 8] >> (codigo % 8)) & 1;
  }

 private:
  Display* d_;
};

// One agent, the signalling server and the viewer of the current session.
class Escena {
 public:
  Escena() {
    auto [otx, orx] = comun::Canal<estado::Orden>::nuevo();
    ordenes_ = std::move(otx);
    vista_ = estado::nueva_vista(estado::Vista{});
    red::Arranque a;
    a.direccion = servidor_.url();
    a.identidad = identidad::Identidad::cargar();
    a.equipo = "equipo-de-prueba";
    a.sistema = "Debian de prueba";
    a.vista = vista_;
    a.ordenes = std::move(orx);
    a.enlace = medios::enlace_del_sistema();
    hilo_ = std::thread(red::hilo, std::move(a));
  }
  ~Escena() {
    visor_.reset();
    ordenes_ = {};      // the window is gone: the network thread leaves
    servidor_.soltar();
    if (hilo_.joinable()) hilo_.join();
  }

  ayuda_red::ServidorSenal& servidor() { return servidor_; }
  pruebas::Visor& visor() { return *visor_; }
  const std::string& sesion() const { return sesion_; }

  void ordenar(estado::Orden o) { ASSERT_TRUE(ordenes_.enviar(std::move(o))); }
  template <typename F>
  auto ver(F&& f) {
    return vista_->con(std::forward<F>(f)).valor();
  }

  // Carries the signalling between the server and the viewer; other frames are kept.
  void bombear(std::chrono::milliseconds espera = 50ms) {
    if (visor_ && oferta_enviada_) {
      while (auto c = visor_->esperar("candidato", 0ms))
        servidor_.mandar({{"tipo", "candidato"}, {"sesion", sesion_}, {"candidato", (*c)["candidato"]}});
    }
    auto t = servidor_.trama(espera);
    if (!t || !t->is_object()) return;
    const std::string tipo = t->value("tipo", "");
    if (visor_ && tipo == "respuesta") {
      respuestas_++;
      visor_->mandar({{"t", "respuesta"}, {"sdp", (*t)["sdp"]}});
    } else if (visor_ && tipo == "candidato") {
      if (respuestas_ == 0) candidato_antes_ = true;
      visor_->mandar({{"t", "candidato"}, {"candidato", (*t)["candidato"]}});
    } else {
      tramas_.push_back(*t);
    }
  }
  bool hasta(const std::function<bool()>& f, std::chrono::milliseconds espera = 20s) {
    const auto fin = std::chrono::steady_clock::now() + espera;
    while (std::chrono::steady_clock::now() < fin) {
      if (f()) return true;
      bombear();
    }
    return f();
  }
  std::optional<json> trama(const std::string& tipo, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta(
        [&] {
          for (auto it = tramas_.begin(); it != tramas_.end(); ++it) {
            if (it->value("tipo", "") == tipo) {
              r = *it;
              tramas_.erase(it);
              return true;
            }
          }
          return false;
        },
        espera);
    return r;
  }
  // The viewer's state, polled while the signalling keeps flowing.
  std::optional<json> estado_visor(const std::function<bool(const json&)>& f, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta(
        [&] {
          auto e = visor_->preguntar({{"t", "estado"}}, 5s);
          if (e && f(*e)) r = e;
          return r.has_value();
        },
        espera);
    return r;
  }
  std::optional<json> informe(const std::string& t, std::chrono::milliseconds espera = 20s) {
    std::optional<json> r;
    hasta([&] { return (r = visor_->esperar(t, 0ms)).has_value(); }, espera);
    return r;
  }

  // Registration: the first "registrar" (or the next one) answered.
  std::optional<json> registrar() {
    auto r = trama("registrar");
    if (r) servidor_.mandar({{"tipo", "registrado"}, {"id", "123456789"}, {"ice", json::array()}});
    return r;
  }

  // A session up to decoded video: request, consent, offer, answer, candidates.
  void abrir_sesion(const std::string& sesion) {
    sesion_ = sesion;
    oferta_enviada_ = false;
    respuestas_ = 0;
    candidato_antes_ = false;
    // The helper's viewer is running, its offer made, before the request goes out.
    fs::create_directories(g_carpeta / "visor");
    visor_ = std::make_unique<pruebas::Visor>(std::vector<std::string>{"--tubo", "--carpeta", (g_carpeta / "visor").string()});
    auto oferta = visor_->esperar("oferta", 30s);
    ASSERT_TRUE(oferta);
    ASSERT_TRUE(servidor_.mandar({{"tipo", "solicitud-sesion"}, {"sesion", sesion}, {"ice", json::array()}}));
    ASSERT_TRUE(hasta([&] {
      return ver([&](estado::Vista& v) {
        auto* s = std::get_if<estado::Solicitud>(&v.estado);
        return s && s->sesion == sesion;
      });
    })) << "the request never reached the window";
    const auto t0 = std::chrono::steady_clock::now();
    ordenar(estado::orden::Aceptar{sesion});
    auto acepta = trama("respuesta-sesion");
    ASSERT_TRUE(acepta);
    EXPECT_EQ((*acepta)["acepta"], true);
    ASSERT_TRUE(servidor_.mandar({{"tipo", "oferta"}, {"sesion", sesion}, {"sdp", (*oferta)["sdp"]}}));
    oferta_enviada_ = true;
    auto e = estado_visor([](const json& e) { return e["cuadros"].get<int>() > 0; }, 30s);
    ASSERT_TRUE(e) << "no decoded video";
    primer_cuadro_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(respuestas_, 1);
    EXPECT_FALSE(candidato_antes_) << "a candidate left before the answer";
  }
  double primer_cuadro_ms() const { return primer_cuadro_; }
  void soltar_visor() { visor_.reset(); }

 private:
  ayuda_red::ServidorSenal servidor_{ayuda_red::Tls::Valido};
  comun::Emisor<estado::Orden> ordenes_;
  estado::VistaCompartida vista_;
  std::thread hilo_;
  std::unique_ptr<pruebas::Visor> visor_;
  std::deque<json> tramas_;
  std::string sesion_;
  int respuestas_ = 0;
  bool candidato_antes_ = false;
  bool oferta_enviada_ = false;
  double primer_cuadro_ = 0;
};

std::optional<estado::Transferencia> transferencia(Escena& e, bool entrante, estado::EstadoTransferencia est) {
  return e.ver([&](estado::Vista& v) -> std::optional<estado::Transferencia> {
    for (auto& t : v.transferencias)
      if (t.entrante == entrante && t.estado == est) return t;
    return std::nullopt;
  });
}

TEST(TodoSesion, UnaSesionCompletaYOtraDespues) {
  Escena e;
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  Pantalla x;
  ASSERT_TRUE(x.ok());
  auto reg = e.registrar();
  ASSERT_TRUE(reg) << "the agent never registered";
  const std::string clave1 = (*reg)["claveHash"];

  x.rectangulo(0, 0, 1280, 720, 0x202020);
  x.rectangulo(880, 80, 300, 200, 0xff0000);  // the pattern the viewer must find
  e.abrir_sesion("S1");
  std::printf("consent to first decoded frame: %.0f ms\n", e.primer_cuadro_ms());
  auto conectado = e.estado_visor([](const json& j) { return j["conexion"] == "connected" && j["claves"].get<int>() >= 1; });
  ASSERT_TRUE(conectado);
  EXPECT_EQ((*conectado)["ancho"], 1280);
  EXPECT_EQ((*conectado)["alto"], 720);

  // The pattern on the X screen, in the decoded picture.
  std::optional<json> m;
  ASSERT_TRUE(e.hasta([&] {
    m = e.visor().preguntar({{"t", "muestra"}, {"x", 1030.0 / 1280}, {"y", 180.0 / 720}});
    return m && (*m)["rgb"].is_array() && (*m)["rgb"][0].get<int>() > 200 && (*m)["rgb"][1].get<int>() < 60 &&
           (*m)["rgb"][2].get<int>() < 60;
  })) << "the red rectangle is not in the decoded picture: " << (m ? m->dump() : "-");
  auto fondo = e.visor().preguntar({{"t", "muestra"}, {"x", 0.3}, {"y", 0.7}});
  ASSERT_TRUE(fondo);
  EXPECT_LT((*fondo)["rgb"][0].get<int>(), 70);

  // A picture loss indication is answered with a key frame.
  const int claves = e.visor().preguntar({{"t", "estado"}})->at("claves").get<int>();
  e.visor().mandar({{"t", "pli"}});
  EXPECT_TRUE(e.estado_visor([&](const json& j) { return j["claves"].get<int>() > claves; }, 10s))
      << "no key frame after PLI";

  // Mouse move, click and key, landing on the X screen.
  e.visor().mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.25}, {"y", 0.5}, {"accion", "mover"}}}});
  EXPECT_TRUE(e.hasta([&] {
    auto p = x.puntero();
    return std::abs(p.x - 320) <= 1 && std::abs(p.y - 360) <= 1;
  }, 10s)) << "pointer at " << x.puntero().x << "," << x.puntero().y;
  e.visor().mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.25}, {"y", 0.5}, {"accion", "abajo"}}}});
  EXPECT_TRUE(e.hasta([&] { return (x.puntero().mascara & Button1Mask) != 0; }, 10s)) << "no button press";
  e.visor().mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.25}, {"y", 0.5}, {"accion", "arriba"}}}});
  EXPECT_TRUE(e.hasta([&] { return (x.puntero().mascara & Button1Mask) == 0; }, 10s)) << "no button release";
  e.visor().mandar({{"t", "control"}, {"evento", {{"t", "tecla"}, {"codigo", "KeyA"}, {"accion", "abajo"}}}});
  EXPECT_TRUE(e.hasta([&] { return x.tecla_abajo(38); }, 10s)) << "KeyA not down";
  e.visor().mandar({{"t", "control"}, {"evento", {{"t", "tecla"}, {"codigo", "KeyA"}, {"accion", "arriba"}}}});
  EXPECT_TRUE(e.hasta([&] { return !x.tecla_abajo(38); }, 10s)) << "KeyA still down";

  // Chat both ways.
  e.visor().mandar({{"t", "chat"}, {"texto", "hola desde el visor"}});
  EXPECT_TRUE(e.hasta([&] {
    return e.ver([](estado::Vista& v) {
      for (auto& l : v.chat)
        if (l.del_otro && l.texto == "hola desde el visor") return true;
      return false;
    });
  })) << "chat line from the viewer not shown";
  e.ordenar(estado::orden::Chat{"hola desde el agente"});
  auto chat = e.informe("chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["texto"], "hola desde el agente");

  // A multi-megabyte file each way, compared by SHA-256.
  const fs::path de_visor = archivo_al_azar("del-visor.bin", 6 * 1024 * 1024 + 123);
  e.visor().mandar({{"t", "archivo"}, {"ruta", de_visor.string()}, {"id", "f1"}});
  ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }))
      << "the viewer's offer is not shown";
  e.ordenar(estado::orden::AceptarArchivo{"f1"});
  ASSERT_TRUE(e.hasta([&] { return transferencia(e, true, estado::EstadoTransferencia::Entregado).has_value(); }, 60s))
      << "the viewer's file did not arrive";
  auto llegada = transferencia(e, true, estado::EstadoTransferencia::Entregado);
  ASSERT_TRUE(llegada && llegada->ruta);
  EXPECT_EQ(sha256(*llegada->ruta), sha256(de_visor));

  const fs::path de_agente = archivo_al_azar("del-agente.bin", 5 * 1024 * 1024 + 7);
  e.ordenar(estado::orden::MandarArchivo{de_agente.string(), "S1"});
  auto recibido = e.informe("archivo-recibido", 60s);
  ASSERT_TRUE(recibido) << "the agent's file did not reach the viewer";
  EXPECT_EQ((*recibido)["sha256"], sha256(de_agente));
  EXPECT_EQ((*recibido)["bytes"], fs::file_size(de_agente));

  // The user's cut: "cortar", then a new key and a new registration.
  e.ordenar(estado::orden::Cortar{"S1"});
  auto cortar = e.trama("cortar");
  ASSERT_TRUE(cortar);
  EXPECT_EQ((*cortar)["porQuien"], "agente");
  auto reg2 = e.registrar();
  ASSERT_TRUE(reg2) << "no new registration after the cut";
  EXPECT_NE((*reg2)["claveHash"], clave1);
  e.soltar_visor();

  // A second session in the same process.
  e.abrir_sesion("S2");
  std::printf("second session: consent to first decoded frame: %.0f ms\n", e.primer_cuadro_ms());
  x.rectangulo(100, 400, 200, 200, 0x00ff00);
  EXPECT_TRUE(e.hasta([&] {
    m = e.visor().preguntar({{"t", "muestra"}, {"x", 200.0 / 1280}, {"y", 500.0 / 720}});
    return m && (*m)["rgb"].is_array() && (*m)["rgb"][1].get<int>() > 200 && (*m)["rgb"][0].get<int>() < 60;
  })) << "the second session's video does not follow the screen";
  e.ordenar(estado::orden::Cortar{"S2"});
  EXPECT_TRUE(e.trama("cortar"));
}

TEST(TodoSesion, VisorMuertoALaMitadDeUnArchivo) {
  Escena e;
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  e.abrir_sesion("S9");

  const fs::path grande = archivo_al_azar("grande.bin", 64 * 1024 * 1024);
  e.visor().mandar({{"t", "archivo"}, {"ruta", grande.string()}, {"id", "g1"}});
  ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }));
  e.ordenar(estado::orden::AceptarArchivo{"g1"});
  std::optional<fs::path> parcial;
  ASSERT_TRUE(e.hasta([&] {
    auto t = transferencia(e, true, estado::EstadoTransferencia::Llegando);
    if (t && t->hecho > 1024 * 1024 && t->ruta) parcial = *t->ruta;
    return parcial.has_value();
  }, 60s)) << "the transfer never got going";
  ASSERT_TRUE(fs::exists(*parcial));

  const auto t0 = std::chrono::steady_clock::now();
  e.visor().matar();
  // The agent notices on its own (no "cortar" from the server), ends the session and registers again.
  auto reg = e.trama("registrar", 120s);
  ASSERT_TRUE(reg) << "the session did not end after the viewer vanished";
  std::printf("vanished viewer noticed and re-registered after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_FALSE(fs::exists(*parcial)) << "the partial file was kept";
  EXPECT_TRUE(e.ver([](estado::Vista& v) { return !std::holds_alternative<estado::EnSesion>(v.estado); }));
  e.soltar_visor();
}

// Brings the loopback interface of the new namespace up.
bool subir_lo() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Xvfb on a display number of its own choosing.
bool arrancar_xvfb() {
  int tubo[2];
  if (pipe(tubo) != 0) return false;
  g_xvfb = fork();
  if (g_xvfb == 0) {
    close(tubo[0]);
    const std::string fd = std::to_string(tubo[1]);
    const int nulo = open("/dev/null", O_WRONLY);
    dup2(nulo, STDERR_FILENO);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(tubo[1]);
  std::string n;
  char c;
  while (read(tubo[0], &c, 1) == 1 && c != '\n') n += c;
  close(tubo[0]);
  if (n.empty()) return false;
  setenv("DISPLAY", (":" + n).c_str(), 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests)) {
    // Before any thread: a network of our own with only loopback, so nothing else is in the way.
    if (unshare(CLONE_NEWNET) != 0 || !subir_lo()) {
      std::fprintf(stderr, "no private network namespace (needs root): %s\n", std::strerror(errno));
      return 1;
    }
    if (!arrancar_xvfb()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    ayuda_red::preparar_entorno();
    g_carpeta = ayuda_red::carpeta() / "todo";
    fs::create_directories(g_carpeta / "descargas");
    fs::create_directories(g_carpeta / "config");
    std::ofstream(g_carpeta / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (g_carpeta / "descargas").string() << "\"\n";
    setenv("XDG_CONFIG_HOME", (g_carpeta / "config").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    x11::preparar();
    (void)registro::instalar();
  }
  const int r = RUN_ALL_TESTS();
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
  return r;
}
