// The whole road, end to end: the agent's signalling loop against the scripted signalling
// server, the real X11 capture and input on Xvfb, webrtcbin, and the independent aiortc
// viewer, all inside a private network namespace that has only loopback.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ayuda_sha256.hpp"
#include "ayuda_todo.hpp"
#include "intercambio.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ayuda_todo::Escena;

namespace {

ayuda_todo::Entorno* g_entorno = nullptr;

fs::path archivo_al_azar(const std::string& nombre, std::size_t bytes) {
  return ayuda_todo::archivo_al_azar(g_entorno->carpeta() / "enviar" / nombre, bytes);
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
  // Lets go of every key and button, whoever pressed them (so that one failing test
  // leaves nothing held for the next).
  void soltar_todo() {
    char mapa[32];
    XQueryKeymap(d_, mapa);
    for (int k = 8; k < 256; ++k)
      if ((mapa[k / 8] >> (k % 8)) & 1) XTestFakeKeyEvent(d_, static_cast<unsigned>(k), False, CurrentTime);
    for (unsigned b = 1; b <= 5; ++b)
      if (puntero().mascara & (Button1Mask << (b - 1))) XTestFakeButtonEvent(d_, b, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// A session up to decoded video, as the window's user accepts it.
void abrir(Escena& e, const std::string& sesion, double* ms = nullptr) {
  const auto a = e.abrir_sesion(sesion);
  ASSERT_EQ(a.error, "");
  if (ms) *ms = a.ms();
  EXPECT_EQ(e.respuestas(), 1);
  EXPECT_FALSE(e.candidato_antes_de_la_respuesta()) << "a candidate left before the answer";
}

std::optional<estado::Transferencia> transferencia(Escena& e, bool entrante, estado::EstadoTransferencia est) {
  return e.ver([&](estado::Vista& v) -> std::optional<estado::Transferencia> {
    for (auto& t : v.transferencias)
      if (t.entrante == entrante && t.estado == est) return t;
    return std::nullopt;
  });
}

TEST(TodoSesion, UnaSesionCompletaYOtraDespues) {
  Escena e(*g_entorno);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  Pantalla x;
  ASSERT_TRUE(x.ok());
  auto reg = e.registrar();
  ASSERT_TRUE(reg) << "the agent never registered";
  const std::string clave1 = (*reg)["claveHash"];

  x.rectangulo(0, 0, 1280, 720, 0x202020);
  x.rectangulo(880, 80, 300, 200, 0xff0000);  // the pattern the viewer must find
  double ms = 0;
  ASSERT_NO_FATAL_FAILURE(abrir(e, "S1", &ms));
  std::printf("consent to first decoded frame: %.0f ms\n", ms);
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
  ASSERT_TRUE(e.ordenar(estado::orden::Chat{"hola desde el agente"}));
  auto chat = e.informe("chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["texto"], "hola desde el agente");

  // A multi-megabyte file each way, compared by SHA-256.
  const fs::path de_visor = archivo_al_azar("del-visor.bin", 6 * 1024 * 1024 + 123);
  e.visor().mandar({{"t", "archivo"}, {"ruta", de_visor.string()}, {"id", "f1"}});
  ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }))
      << "the viewer's offer is not shown";
  ASSERT_TRUE(e.ordenar(estado::orden::AceptarArchivo{"f1"}));
  ASSERT_TRUE(e.hasta([&] { return transferencia(e, true, estado::EstadoTransferencia::Entregado).has_value(); }, 60s))
      << "the viewer's file did not arrive";
  auto llegada = transferencia(e, true, estado::EstadoTransferencia::Entregado);
  ASSERT_TRUE(llegada && llegada->ruta);
  EXPECT_EQ(ayuda_sha256::de_archivo(*llegada->ruta), ayuda_sha256::de_archivo(de_visor));

  const fs::path de_agente = archivo_al_azar("del-agente.bin", 5 * 1024 * 1024 + 7);
  ASSERT_TRUE(e.ordenar(estado::orden::MandarArchivo{de_agente.string(), "S1"}));
  auto recibido = e.informe("archivo-recibido", 60s);
  ASSERT_TRUE(recibido) << "the agent's file did not reach the viewer";
  EXPECT_EQ((*recibido)["sha256"], ayuda_sha256::de_archivo(de_agente));
  EXPECT_EQ((*recibido)["bytes"], fs::file_size(de_agente));

  // The user's cut: "cortar", then a new key and a new registration.
  ASSERT_TRUE(e.ordenar(estado::orden::Cortar{"S1"}));
  auto cortar = e.trama("cortar");
  ASSERT_TRUE(cortar);
  EXPECT_EQ((*cortar)["porQuien"], "agente");
  auto reg2 = e.registrar();
  ASSERT_TRUE(reg2) << "no new registration after the cut";
  EXPECT_NE((*reg2)["claveHash"], clave1);
  e.soltar_visor();

  // A second session in the same process.
  ASSERT_NO_FATAL_FAILURE(abrir(e, "S2", &ms));
  std::printf("second session: consent to first decoded frame: %.0f ms\n", ms);
  x.rectangulo(100, 400, 200, 200, 0x00ff00);
  EXPECT_TRUE(e.hasta([&] {
    m = e.visor().preguntar({{"t", "muestra"}, {"x", 200.0 / 1280}, {"y", 500.0 / 720}});
    return m && (*m)["rgb"].is_array() && (*m)["rgb"][1].get<int>() > 200 && (*m)["rgb"][0].get<int>() < 60;
  })) << "the second session's video does not follow the screen";
  ASSERT_TRUE(e.ordenar(estado::orden::Cortar{"S2"}));
  EXPECT_TRUE(e.trama("cortar"));
}

TEST(TodoSesion, VisorMuertoALaMitadDeUnArchivo) {
  Escena e(*g_entorno, 3s);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  ASSERT_NO_FATAL_FAILURE(abrir(e, "S9"));

  const fs::path grande = archivo_al_azar("grande.bin", 64 * 1024 * 1024);
  e.visor().mandar({{"t", "archivo"}, {"ruta", grande.string()}, {"id", "g1"}});
  ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }));
  ASSERT_TRUE(e.ordenar(estado::orden::AceptarArchivo{"g1"}));
  // Until it is whole the file arrives under a hidden partial name.
  const fs::path descargas = g_entorno->carpeta() / "descargas" / "Tolmira";
  std::optional<fs::path> parcial;
  ASSERT_TRUE(e.hasta([&] {
    auto t = transferencia(e, true, estado::EstadoTransferencia::Llegando);
    if (!t || t->hecho <= 1024 * 1024) return false;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(descargas, ec))
      if (f.path().filename().string().starts_with(".grande.bin.")) parcial = f.path();
    return parcial.has_value();
  }, 60s)) << "the transfer never got going";
  EXPECT_FALSE(fs::exists(descargas / "grande.bin"));

  const auto t0 = std::chrono::steady_clock::now();
  e.visor().matar();
  // The agent notices on its own (no "cortar" from the server), ends the session and registers again.
  auto reg = e.trama("registrar", 120s);
  ASSERT_TRUE(reg) << "the session did not end after the viewer vanished";
  std::printf("vanished viewer noticed and re-registered after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The partial file is deleted on the workers, as the session closes.
  EXPECT_TRUE(e.hasta([&] { return !fs::exists(*parcial); }, 10s)) << "the partial file was kept";
  EXPECT_TRUE(e.ver([](estado::Vista& v) { return !std::holds_alternative<estado::EnSesion>(v.estado); }));
  e.soltar_visor();
}

// A piece's write to disk that does not return (a stuck download folder) holds neither the
// user's end of the session nor the end of the process: the server gets "cortar" and the new
// "registrar" and the window shows ready, or the loop leaves, while the write still waits;
// the partial file goes once the disk answers.
class DiscoAtascado : public testing::TestWithParam<bool> {};

TEST_P(DiscoAtascado, ElFinNoEsperaAlDisco) {
  const bool por_senal = GetParam();
  struct Disco {
    std::mutex m;
    std::condition_variable cv;
    bool atascar = false;
    bool atascado = false;
    bool suelto = false;
    void soltar() {
      {
        std::lock_guard<std::mutex> g(m);
        suelto = true;
      }
      cv.notify_all();
    }
  };
  auto disco = std::make_shared<Disco>();
  intercambio::escribir_trozos_con([disco](int fd, const std::uint8_t* datos, std::size_t n) {
    std::unique_lock<std::mutex> g(disco->m);
    if (disco->atascar) {
      disco->atascado = true;
      disco->cv.notify_all();
      disco->cv.wait(g, [&] { return disco->suelto; });
    }
    g.unlock();
    return comun::escribir_todo(fd, datos, n);
  });
  comun::AlSalir sin_disco([&] {
    disco->soltar();
    intercambio::escribir_trozos_con({});
  });

  const fs::path descargas = g_entorno->carpeta() / "descargas" / "Tolmira";
  std::optional<fs::path> parcial;
  Escena e(*g_entorno);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  ASSERT_NO_FATAL_FAILURE(abrir(e, "D1"));
  const fs::path grande = archivo_al_azar("atascado.bin", 64 * 1024 * 1024);
  e.visor().mandar({{"t", "archivo"}, {"ruta", grande.string()}, {"id", "d1"}});
  ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }));
  ASSERT_TRUE(e.ordenar(estado::orden::AceptarArchivo{"d1"}));
  ASSERT_TRUE(e.hasta([&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(descargas, ec))
      if (f.path().filename().string().starts_with(".atascado.bin.") && fs::file_size(f.path(), ec) > 1024 * 1024)
        parcial = f.path();
    return parcial.has_value();
  }, 60s)) << "the transfer never got going";
  {
    std::lock_guard<std::mutex> g(disco->m);
    disco->atascar = true;
  }
  ASSERT_TRUE(e.hasta([&] {
    std::lock_guard<std::mutex> g(disco->m);
    return disco->atascado;
  })) << "no piece reached the disk";

  if (por_senal) {
    EXPECT_TRUE(e.apagado().pedir_y_esperar(10s)) << "the end of the process waited for the disk";
  } else {
    ASSERT_TRUE(e.ordenar(estado::orden::Cortar{"D1"}));
    EXPECT_TRUE(e.trama("cortar", 10s)) << "the user's end waited for the disk";
    EXPECT_TRUE(e.trama("registrar", 10s));
    EXPECT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return std::holds_alternative<estado::Listo>(v.estado); }); },
                        10s));
  }
  EXPECT_TRUE(fs::exists(*parcial)) << "the write was never stuck";
  disco->soltar();
  EXPECT_TRUE(e.hasta([&] { return !fs::exists(*parcial); }, 10s)) << "the partial file was kept";
  e.soltar_visor();
}

INSTANTIATE_TEST_SUITE_P(TodoSesion, DiscoAtascado, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Senal" : "Ventana"; });

// The signalling connection closed by the server in the middle of a file, each way: the
// direct session ends by the same path as any other end (the transfer's row cancelled, a
// partial received file deleted), and the network thread ends cleanly (under
// AddressSanitizer: nothing reported) while the window stays.
class ServidorCierraALaMitad : public testing::TestWithParam<bool> {};

TEST_P(ServidorCierraALaMitad, UnArchivoEnCamino) {
  const bool entrante = GetParam();
  const fs::path descargas = g_entorno->carpeta() / "descargas" / "Tolmira";
  std::optional<fs::path> parcial;
  {
    Escena e(*g_entorno);
    ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
    ASSERT_TRUE(e.registrar());
    ASSERT_NO_FATAL_FAILURE(abrir(e, entrante ? "C1" : "C2"));
    const fs::path grande = archivo_al_azar(entrante ? "entra.bin" : "sale.bin", 64 * 1024 * 1024);
    if (entrante) {
      e.visor().mandar({{"t", "archivo"}, {"ruta", grande.string()}, {"id", "e1"}});
      ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.oferta_archivo.has_value(); }); }));
      ASSERT_TRUE(e.ordenar(estado::orden::AceptarArchivo{"e1"}));
    } else {
      ASSERT_TRUE(e.hasta([&] { return e.ver([](estado::Vista& v) { return v.canal_abierto; }); }));
      ASSERT_TRUE(e.ordenar(estado::orden::MandarArchivo{grande.string(), "C2"}));
    }
    const auto estado = entrante ? estado::EstadoTransferencia::Llegando : estado::EstadoTransferencia::Mandando;
    ASSERT_TRUE(e.hasta([&] {
      auto t = transferencia(e, entrante, estado);
      if (!t || t->hecho <= 1024 * 1024) return false;
      if (!entrante) return true;
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(descargas, ec))
        if (f.path().filename().string().starts_with(".entra.bin.")) parcial = f.path();
      return parcial.has_value();
    }, 60s)) << "the transfer never got going";

    ASSERT_TRUE(e.servidor().cerrar());
    EXPECT_TRUE(e.hasta([&] { return transferencia(e, entrante, estado::EstadoTransferencia::Cancelado).has_value(); },
                        10s))
        << "the transfer went on after the session ended";
    if (parcial) {
      EXPECT_FALSE(fs::exists(*parcial)) << "the partial file was kept";
    }
    e.soltar_visor();
  }  // the network thread is joined here
}

INSTANTIATE_TEST_SUITE_P(TodoSesion, ServidorCierraALaMitad, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Recibido" : "Enviado"; });

// ---- However a session ends, what the viewer held down is let go ----

struct Sostenida {
  const char* codigo;  // the viewer's key name
  int x11;             // the X key code under the evdev keymap
};
constexpr Sostenida kSostenidas[] = {{"ControlLeft", 37}, {"ShiftLeft", 50}, {"KeyQ", 24}};

enum class Final { CorteDelServidor, CorteDelUsuario, VisorCierra, VisorMuerto };

std::string nombre_de(Final f) {
  switch (f) {
    case Final::CorteDelServidor: return "CorteDelServidor";
    case Final::CorteDelUsuario: return "CorteDelUsuario";
    case Final::VisorCierra: return "VisorCierra";
    case Final::VisorMuerto: return "VisorMuerto";
  }
  return "?";
}

void PrintTo(Final f, std::ostream* os) { *os << nombre_de(f); }

// What is still down on the X screen, as text ("" when nothing).
std::string abajo(Pantalla& x) {
  std::string r;
  for (const auto& k : kSostenidas)
    if (x.tecla_abajo(k.x11)) r += std::string(k.codigo) + " ";
  if (x.puntero().mascara & Button1Mask) r += "Button1 ";
  return r;
}

class SoltarAlTerminar : public testing::TestWithParam<Final> {};

TEST_P(SoltarAlTerminar, LasTeclasYElBotonQuedanArriba) {
  Pantalla x;
  ASSERT_TRUE(x.ok());
  struct Limpiar {
    Pantalla& x;
    ~Limpiar() { x.soltar_todo(); }
  } limpiar{x};
  Escena e(*g_entorno, 3s);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  ASSERT_NO_FATAL_FAILURE(abrir(e, "T1"));

  auto control = [&](json ev) { e.visor().mandar({{"t", "control"}, {"evento", std::move(ev)}}); };
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}});
  control({{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "abajo"}});
  for (const auto& k : kSostenidas) control({{"t", "tecla"}, {"codigo", k.codigo}, {"accion", "abajo"}});
  ASSERT_TRUE(e.hasta([&] { return abajo(x) == "ControlLeft ShiftLeft KeyQ Button1 "; }, 10s))
      << "down on the screen: " << abajo(x);

  const auto t0 = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case Final::CorteDelServidor:
      ASSERT_TRUE(e.servidor().mandar({{"tipo", "cortar"}, {"sesion", "T1"}, {"porQuien", "visor"}}));
      break;
    case Final::CorteDelUsuario:
      ASSERT_TRUE(e.ordenar(estado::orden::Cortar{"T1"}));
      break;
    case Final::VisorCierra:
      e.visor().mandar({{"t", "cerrar"}});
      break;
    case Final::VisorMuerto:
      e.visor().matar();
      break;
  }
  // The session is over once the agent registers again.
  ASSERT_TRUE(e.registrar(60s)) << "the session did not end";
  std::printf("%s: session over after %.1f s\n", nombre_de(GetParam()).c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_TRUE(e.hasta([&] { return abajo(x).empty(); }, 5s)) << "still down after the session: " << abajo(x);
  e.soltar_visor();
}

INSTANTIATE_TEST_SUITE_P(TodoSesion, SoltarAlTerminar,
                         testing::Values(Final::CorteDelServidor, Final::CorteDelUsuario, Final::VisorCierra,
                                         Final::VisorMuerto),
                         [](const testing::TestParamInfo<Final>& i) { return nombre_de(i.param); });

// A viewer killed the moment its connection is up, before it has sent anything back: with
// the product's RTCP silence.
// A viewer whose DTLS certificate is not the one its offer names (someone else answering on
// the media path) gets no picture, and the agent ends the session: "cortar" to the server, a
// new key, a new registration.
TEST(TodoSesion, CertificadoAjenoCortaLaSesion) {
  Escena e(*g_entorno);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  auto reg1 = e.registrar();
  ASSERT_TRUE(reg1);
  e.opciones_del_visor({"--huella-falsa"});
  const auto a = e.abrir_sesion("F1", ayuda_todo::Puente::conectado);
  e.opciones_del_visor({});
  ASSERT_EQ(a.error, "");
  auto cortar = e.trama("cortar", 20s);
  ASSERT_TRUE(cortar) << "the session went on with a foreign certificate";
  EXPECT_EQ((*cortar)["sesion"], "F1");
  EXPECT_EQ((*cortar)["porQuien"], "agente");
  auto reg2 = e.registrar();
  ASSERT_TRUE(reg2) << "no new registration after the cut";
  EXPECT_NE((*reg2)["claveHash"], (*reg1)["claveHash"]);
  auto estado = e.visor().preguntar({{"t", "estado"}});
  ASSERT_TRUE(estado);
  EXPECT_EQ((*estado)["cuadros"], 0) << "a picture reached a foreign certificate";
  e.soltar_visor();
}

TEST(TodoSesion, VisorMuertoAlConectarSeNotaEnSegundos) {
  Escena e(*g_entorno);
  ASSERT_TRUE(e.servidor().listo()) << e.servidor().error();
  ASSERT_TRUE(e.registrar());
  const auto a = e.abrir_sesion("M1", ayuda_todo::Puente::conectado);
  ASSERT_EQ(a.error, "");
  const auto t0 = std::chrono::steady_clock::now();
  e.visor().matar();
  ASSERT_TRUE(e.registrar(60s)) << "the session did not end after the viewer vanished";
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("viewer killed on connecting: noticed and registered again after %.1f s\n", s);
  EXPECT_LT(s, 30.0);
  e.soltar_visor();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  ayuda_todo::Entorno entorno("todo");
  if (!entorno.listo()) {
    std::fprintf(stderr, "%s\n", entorno.error().c_str());
    return 1;
  }
  g_entorno = &entorno;
  return RUN_ALL_TESTS();
}
