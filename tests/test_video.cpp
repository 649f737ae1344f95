// The video thread with a screen source of the test's own: pictures, sizes, key-frame
// requests, malformed frames, refused sizes, and the three ways it ends.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <new>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ayuda_h264.hpp"
#include "codec.hpp"
#include "medios.hpp"
#include "registro.hpp"

namespace {

// Hands out the frames the test queued, one per call, waiting up to `espera` when none is there.
// With `sin_limite` a wait ends only for a frame or a wake, never at its bound.
struct Cola {
  std::mutex m;
  std::condition_variable cv;
  std::deque<captura::Cuadro> cuadros;
  bool despierta = false;  // a wake not yet consumed
  std::atomic<bool> sin_limite{false};
  std::atomic<int> llamadas{0};
  std::atomic<int> devueltos{0};
  std::atomic<bool> soltada{false};
  std::atomic<bool> lanzar{false};         // the next call fails as an allocation at 2160p might
  std::atomic<int> despertares_tras{0};    // wakes asked of the source once it was released
  void poner(captura::Cuadro c) {
    {
      std::lock_guard<std::mutex> g(m);
      cuadros.push_back(std::move(c));
    }
    cv.notify_all();
  }
  void despertar() {
    {
      std::lock_guard<std::mutex> g(m);
      despierta = true;
    }
    cv.notify_all();
  }
};

class PantallaFalsa : public captura::Pantalla {
 public:
  explicit PantallaFalsa(std::shared_ptr<Cola> c) : c_(std::move(c)) {}
  ~PantallaFalsa() override { c_->soltada = true; }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    ++c_->llamadas;
    if (c_->lanzar) throw std::bad_alloc();
    std::unique_lock<std::mutex> g(c_->m);
    c_->cv.wait_for(g, c_->sin_limite ? std::chrono::minutes(1) : espera,
                    [&] { return !c_->cuadros.empty() || c_->despierta; });
    c_->despierta = false;
    if (c_->cuadros.empty()) return std::nullopt;
    auto f = std::move(c_->cuadros.front());
    c_->cuadros.pop_front();
    return prestado(std::move(f));
  }
  std::uint32_t ancho() const override { return 0; }
  std::uint32_t alto() const override { return 0; }
  void despertar() override {
    if (c_->soltada) ++c_->despertares_tras;
    c_->despertar();
  }

 private:
  // Handed out as the capture does: in a block that is counted back when the frame is released.
  captura::Cuadro prestado(captura::Cuadro f) {
    if (f.pixeles.empty()) return f;
    auto bytes = std::make_shared<captura::Pixeles>(std::move(f.pixeles));
    std::shared_ptr<const std::uint8_t> bloque(bytes->data(), [bytes, c = c_](const std::uint8_t*) { ++c->devueltos; });
    return {captura::Pixeles(std::move(bloque), bytes->size()), f.ancho, f.alto};
  }

  std::shared_ptr<Cola> c_;
};

captura::Cuadro cuadro(std::uint32_t w, std::uint32_t h, int n) {
  captura::Cuadro c;
  c.ancho = w;
  c.alto = h;
  std::vector<std::uint8_t> px(4ull * w * h);
  // A smooth background and a small square that moves with n: a plain screen change.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* q = &px[4 * (std::size_t{y} * w + x)];
      const bool cuadrado = x >= static_cast<std::uint32_t>(2 * n) % w && x < static_cast<std::uint32_t>(2 * n) % w + 8 && y < 8;
      q[0] = cuadrado ? 250 : static_cast<std::uint8_t>(x);
      q[1] = cuadrado ? 20 : static_cast<std::uint8_t>(y);
      q[2] = 100;
      q[3] = 255;
    }
  c.pixeles = captura::Pixeles(std::move(px));
  return c;
}

bool es_idr(const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  return false;
}

class HiloDeVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    registro_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    registro::de("tolmira_agente::medios")->sinks().push_back(registro_);
    auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
    rx_ = std::move(rx);
    medios::Video v{seguir_, std::make_unique<PantallaFalsa>(cola_), medidas_, clave_, std::move(tx), enlace_};
    hilo_ = std::thread(medios::hilo_de_video, std::move(v));
  }
  void TearDown() override {
    seguir_->store(false);
    cola_->despertar();
    if (hilo_.joinable()) hilo_.join();
    auto& s = registro::de("tolmira_agente::medios")->sinks();
    s.erase(std::remove(s.begin(), s.end(), registro_), s.end());
  }
  std::vector<std::uint8_t> imagen() {
    auto r = rx_.recibir_por(std::chrono::seconds(20));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::uint8_t>{};
  }
  int lineas(const std::string& texto) {
    int n = 0;
    for (const auto& l : registro_->last_formatted()) n += l.find(texto) != std::string::npos;
    return n;
  }
  void terminar() {
    seguir_->store(false);
    cola_->despertar();
    hilo_.join();
  }
  // The counts in the log's empty-output warnings, in order.
  std::vector<int> vacios_avisados() {
    std::vector<int> n;
    const std::string t = "video: ";
    for (const auto& l : registro_->last_formatted())
      if (auto k = l.find(" cuadros que el codec dejo vacios"); k != std::string::npos) {
        const auto i = l.rfind(t, k);
        n.push_back(std::stoi(l.substr(i + t.size(), k - i - t.size())));
      }
    return n;
  }

  std::shared_ptr<std::atomic<bool>> seguir_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<medios::Medidas> medidas_ = std::make_shared<medios::Medidas>();
  std::shared_ptr<medios::PedidoDeClave> clave_ = std::make_shared<medios::PedidoDeClave>();
  std::shared_ptr<std::atomic<bool>> enlace_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Cola> cola_ = std::make_shared<Cola>();
  comun::Receptor<std::vector<std::uint8_t>> rx_;
  std::thread hilo_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> registro_;
};

TEST_F(HiloDeVideo, ImagenesClavePedidasYAlCambiarDeTamano) {
  EXPECT_EQ(medidas_->ancho.load(), 1u);
  cola_->poner(cuadro(160, 128, 0));
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_EQ(medidas_->ancho.load(), 160u);
  EXPECT_EQ(medidas_->alto.load(), 128u);
  EXPECT_EQ(lineas("video: cuadro 1 de 160x128, "), 1);
  cola_->poner(cuadro(160, 128, 1));
  EXPECT_FALSE(es_idr(imagen()));

  // The viewer's request, then one of the agent's own: both are answered at once from the
  // frame the thread holds, only the first is logged as the viewer's.
  clave_->pedir(medios::PedidoDeClave::Origen::Visor);
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_FALSE(clave_->pedido());
  EXPECT_EQ(lineas("video: el visor pidio imagen clave"), 1);
  cola_->poner(cuadro(160, 128, 3));
  EXPECT_FALSE(es_idr(imagen()));
  clave_->pedir(medios::PedidoDeClave::Origen::Agente);
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_EQ(lineas("video: el visor pidio imagen clave"), 1) << "the agent's own request is not the viewer's";
  cola_->poner(cuadro(160, 128, 5));
  EXPECT_FALSE(es_idr(imagen()));

  cola_->poner(cuadro(96, 64, 6));
  EXPECT_TRUE(es_idr(imagen())) << "a new size starts with an IDR picture";
  EXPECT_EQ(medidas_->ancho.load(), 96u);
  EXPECT_EQ(medidas_->alto.load(), 64u);

  terminar();
  EXPECT_TRUE(cola_->soltada);
  EXPECT_EQ(lineas("El hilo de video termino"), 1);
  EXPECT_FALSE(rx_.recibir_por(std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(rx_.agotado()) << "the sending end is released";
}

TEST_F(HiloDeVideo, ContadorDeImagenes) {
  for (int n = 0; n < 151; ++n) cola_->poner(cuadro(64, 48, n));
  for (int n = 0; n < 151; ++n) imagen();
  EXPECT_EQ(lineas("video: cuadro 1 de 64x48, "), 1);
  EXPECT_EQ(lineas("video: cuadro 150 de 64x48, "), 1);
  EXPECT_EQ(lineas("bytes codificados"), 2);
}

TEST_F(HiloDeVideo, PantallaQuietaYSeguirApagado) {
  // No frame: the thread waits on the source, asking again about every 66 ms.
  while (cola_->llamadas < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  terminar();
  EXPECT_TRUE(cola_->soltada) << "the screen source is released, which stops the capture";
  EXPECT_EQ(lineas("El hilo de video termino"), 1);
  EXPECT_EQ(medidas_->ancho.load(), 1u);
}

TEST_F(HiloDeVideo, TerminaCuandoElReceptorSeVa) {
  cola_->poner(cuadro(64, 48, 0));
  imagen();
  rx_.cerrar();
  cola_->poner(cuadro(64, 48, 1));
  hilo_.join();  // ends by itself at the next picture
  EXPECT_TRUE(cola_->soltada);
  EXPECT_TRUE(seguir_->load());
  EXPECT_EQ(lineas("El hilo de video termino"), 1);
}

TEST_F(HiloDeVideo, CuadrosMalFormadosSeDescartan) {
  captura::Cuadro corto = cuadro(64, 48, 0);
  corto.pixeles = captura::Pixeles(std::vector<std::uint8_t>(corto.pixeles.begin(), corto.pixeles.begin() + 100));
  cola_->poner(std::move(corto));
  captura::Cuadro enorme;  // its byte count does not fit in memory's size type
  enorme.ancho = enorme.alto = 0xFFFFFFFFu;
  cola_->poner(std::move(enorme));
  captura::Cuadro vacio;
  cola_->poner(std::move(vacio));
  cola_->poner(cuadro(32, 32, 0));
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_EQ(lineas("video: cuadro descartado"), 3);
  EXPECT_EQ(medidas_->ancho.load(), 32u) << "a dropped frame does not change the size";
}

TEST_F(HiloDeVideo, TamanoRechazadoSeAvisaUnaVez) {
  for (int n = 0; n < 3; ++n) cola_->poner(cuadro(3841, 16, n));
  cola_->poner(cuadro(64, 48, 0));
  for (int n = 3; n < 5; ++n) cola_->poner(cuadro(3841, 16, n));
  cola_->poner(cuadro(64, 48, 1));
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_TRUE(es_idr(imagen()));
  EXPECT_EQ(lineas("No se pudo codificar un cuadro: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"),
            1);
  EXPECT_EQ(medidas_->ancho.load(), 64u);
}

// Noise: a picture far above the bit budget, so that the encoder skips most of them.
captura::Cuadro ruido(std::uint32_t w, std::uint32_t h, unsigned semilla) {
  captura::Cuadro c;
  c.ancho = w;
  c.alto = h;
  std::vector<std::uint8_t> px(4ull * w * h);
  for (auto& b : px) {
    semilla = semilla * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(semilla >> 24);
  }
  c.pixeles = captura::Pixeles(std::move(px));
  return c;
}

TEST_F(HiloDeVideo, UnPedidoConLaPantallaQuietaSeContestaConLaImagenQueTiene) {
  // The source's wait ends only for a frame or a wake: the request itself must wake the thread.
  cola_->sin_limite = true;
  cola_->poner(cuadro(160, 128, 0));
  EXPECT_TRUE(es_idr(imagen()));
  cola_->poner(cuadro(160, 128, 1));
  EXPECT_FALSE(es_idr(imagen()));
  while (cola_->llamadas < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Past one capture interval since the last encoding, so the held picture may be encoded at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clave_->pedir(medios::PedidoDeClave::Origen::Agente);
  // An IDR picture of the newest frame, with no new frame to carry it.
  const auto idr = imagen();
  EXPECT_TRUE(es_idr(idr));
  EXPECT_FALSE(clave_->pedido());
  ayuda_h264::Decodificador d;
  std::vector<std::uint8_t> y;
  int w = 0, h = 0;
  ASSERT_TRUE(d.decodificar(idr, y, w, h));
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 128);
  EXPECT_EQ(cola_->devueltos.load(), 2) << "each frame's buffer goes back to the source once converted";
}

TEST_F(HiloDeVideo, SinEnlaceSeHaceUnaClaveYAlEnlazarSaleConElCuadroMasNuevoDetras) {
  enlace_->store(false);
  std::vector<captura::Cuadro> cuadros;
  auto poner = [&](int n) {
    cuadros.push_back(cuadro(160, 128, n));
    cola_->poner({cuadros.back().pixeles.copia(), 160, 128});
    while (cola_->devueltos < static_cast<int>(cuadros.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const std::string hecha = "video: imagen clave hecha a la espera del enlace";
  // The first frame is made into an IDR picture at once, with no request and no link (the
  // answer may still be on its way); later frames are only converted (a link that never
  // comes up costs one encoding).
  poner(0);
  for (int i = 0; i < 200 && lineas(hecha) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lineas(hecha), 1);
  for (int n : {10, 20, 30, 40}) poner(n);
  EXPECT_FALSE(rx_.recibir_por(std::chrono::milliseconds(0)).has_value()) << "a picture left without a link";
  EXPECT_EQ(medidas_->ancho.load(), 160u) << "the size is known before the link";
  EXPECT_EQ(lineas(hecha), 1);

  // The link comes up as the connection handler brings it up: the IDR picture made while it
  // was down leaves at once, and the newest frame right behind it, as a picture of its own.
  enlace_->store(true);
  clave_->al_enlazar(std::chrono::steady_clock::now());
  const auto idr = imagen();
  const auto detras = imagen();
  EXPECT_TRUE(es_idr(idr));
  EXPECT_FALSE(es_idr(detras)) << "the newest frame needs no key frame of its own";
  EXPECT_EQ(lineas("video: cuadro 1 de 160x128, "), 1);
  ayuda_h264::Decodificador d;
  std::vector<std::uint8_t> y;
  int w = 0, h = 0;
  // The squares' places, compared with the luma each frame converts to.
  auto distancia = [&](const captura::Cuadro& c) {
    auto p = codec::Yuv420::nueva(160, 128);
    EXPECT_TRUE(p.convertir(c.pixeles).ok());
    int mayor = 0;
    for (int f = 0; f < 8; ++f)
      for (int x : {0, 1, 2, 3, 4, 5, 6, 7, 80, 81, 82, 83, 84, 85, 86, 87})
        mayor = std::max(mayor, std::abs(int{y[f * 160 + x]} - int{p.y[f * 160 + x]}));
    return mayor;
  };
  ASSERT_TRUE(d.decodificar(idr, y, w, h));
  ASSERT_EQ(w * h, 160 * 128);
  EXPECT_LT(distancia(cuadros.front()), 12);
  ASSERT_TRUE(d.decodificar(detras, y, w, h)) << "the picture behind decodes on the IDR picture";
  EXPECT_LT(distancia(cuadros.back()), 12);
  EXPECT_GT(distancia(cuadros.front()), 20);
}

TEST_F(HiloDeVideo, LosVaciosSeCuentanSinReiniciarYSeAvisanAl1Al31YAl61) {
  // Noise at two sizes: the new encoder of the second size does not restart the count.
  for (unsigned n = 0; n < 60; ++n) cola_->poner(ruido(320, 240, n + 1));
  for (unsigned n = 0; n < 60; ++n) cola_->poner(ruido(256, 192, n + 100));
  for (int i = 0; i < 400 && vacios_avisados().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto n = vacios_avisados();
  ASSERT_GE(n.size(), 3u) << "noise far above 2 Mbit/s makes the encoder skip";
  for (std::size_t i = 0; i < n.size(); ++i) EXPECT_EQ(n[i], static_cast<int>(1 + 30 * i));
}

TEST_F(HiloDeVideo, UnaImagenSaltadaSeCodificaOtraVezSinCuadroNuevo) {
  // Noise until the encoder skips one, found with an encoder of the same settings on the same
  // frames (the encoder is deterministic): that skipped frame is the last, the screen then stays
  // still, and the viewer must still get its picture.
  auto referencia = codec::Codificador::nuevo(320, 240);
  ASSERT_TRUE(referencia.ok());
  std::vector<captura::Cuadro> cuadros;
  std::size_t codificadas = 0;
  for (unsigned n = 1; n < 200; ++n) {
    cuadros.push_back(ruido(320, 240, n));
    auto r = referencia->codificar(cuadros.back().pixeles);
    ASSERT_TRUE(r.ok());
    if (!r->empty()) {
      ++codificadas;
    } else if (n > 5) {
      break;
    }
  }
  ASSERT_LT(cuadros.size(), 199u) << "noise far above 2 Mbit/s makes the encoder skip";
  for (auto& c : cuadros) cola_->poner(std::move(c));
  for (std::size_t i = 0; i < codificadas; ++i) imagen();
  // The owed picture, with no frame after it.
  EXPECT_TRUE(rx_.recibir_por(std::chrono::seconds(20)).has_value()) << "the skipped last frame never left";
}

// ---- when the agent makes a key frame ----

using Reloj = std::chrono::steady_clock;
using Pedido = medios::PedidoDeClave;
using std::chrono::milliseconds;

TEST(PedidoDeClave, LosPedidosSeJuntanYLaSiguienteClaveEsperaSuIntervalo) {
  Pedido p;
  const Reloj::time_point t0 = Reloj::now();
  EXPECT_FALSE(p.falta(t0)) << "nothing asked";
  EXPECT_FALSE(p.tomar(t0));

  p.pedir(Pedido::Origen::Agente);
  p.pedir(Pedido::Origen::Visor);
  EXPECT_EQ(p.falta(t0), Reloj::duration::zero());
  EXPECT_EQ(p.tomar(t0), Pedido::Origen::Visor) << "merged, and the viewer's among them";
  // Asked again while that key frame is on its way: it answers them.
  p.pedir(Pedido::Origen::Visor);
  p.hecha();
  EXPECT_FALSE(p.pedido());

  // A request soon after waits until the interval has passed.
  p.pedir(Pedido::Origen::Visor);
  EXPECT_EQ(p.falta(t0 + milliseconds(100)), Reloj::duration(milliseconds(200)));
  EXPECT_FALSE(p.tomar(t0 + milliseconds(299)));
  EXPECT_TRUE(p.pedido()) << "kept, not lost";
  EXPECT_EQ(p.tomar(t0 + milliseconds(300)), Pedido::Origen::Visor);
  p.hecha();
  p.pedir(Pedido::Origen::Agente);
  EXPECT_EQ(p.tomar(t0 + milliseconds(900)), Pedido::Origen::Agente) << "one asked long after is answered at once";
}

TEST(PedidoDeClave, AlEnlazarDosSeguidasYLasDeDespues) {
  Pedido p;
  const Reloj::time_point t0 = Reloj::now();
  p.pedir(Pedido::Origen::Agente);
  ASSERT_TRUE(p.tomar(t0 - milliseconds(50)));  // one just before the link came up
  p.hecha();
  EXPECT_FALSE(p.del_enlace());
  p.al_enlazar(t0);
  EXPECT_TRUE(p.del_enlace());
  EXPECT_EQ(p.tomar(t0), Pedido::Origen::Agente) << "the link's first, at once";
  p.hecha();
  EXPECT_TRUE(p.del_enlace()) << "the link's second goes out right behind the first";
  p.pedir(Pedido::Origen::Agente);  // the writer, right behind it
  EXPECT_TRUE(p.tomar(t0 + milliseconds(70))) << "the link's second is free of the interval too";
  p.hecha();
  EXPECT_FALSE(p.del_enlace());
  // Then the later ones of the link, kept to the interval.
  EXPECT_EQ(p.falta(t0 + milliseconds(100)), Reloj::duration(milliseconds(270)));
  EXPECT_FALSE(p.tomar(t0 + milliseconds(200)));
  EXPECT_TRUE(p.tomar(t0 + milliseconds(370)));
  p.hecha();
  EXPECT_EQ(p.falta(t0 + milliseconds(380)), Reloj::duration(milliseconds(290)));
  EXPECT_TRUE(p.tomar(t0 + milliseconds(670)));
  p.hecha();
  EXPECT_FALSE(p.pedido()) << "nothing more after the link's own";
}

// A track that takes none of its pictures asks for a key frame at each one it is given (as
// the sample writer does when the stack holds three): on a still screen the thread encodes
// no more than once a capture interval, and forces a key frame no more than once an interval.
TEST_F(HiloDeVideo, UnaPistaQueNoTomaLasImagenesNoHaceGirarAlHilo) {
  cola_->poner(cuadro(160, 128, 0));
  EXPECT_TRUE(es_idr(imagen()));
  int imagenes = 0, claves = 0;
  const auto fin = Reloj::now() + std::chrono::seconds(1);
  clave_->pedir(Pedido::Origen::Agente);
  while (Reloj::now() < fin) {
    auto r = rx_.recibir_por(milliseconds(20));
    if (!r) continue;
    ++imagenes;
    claves += es_idr(*r);
    clave_->pedir(Pedido::Origen::Agente);
  }
  std::printf("%d pictures, %d key frames in one second\n", imagenes, claves);
  EXPECT_GE(claves, 2);
  EXPECT_LE(claves, 6) << "key frames forced in one second";
  EXPECT_LE(imagenes, 20) << "pictures encoded in one second with no new frame";
}

// Whatever the thread throws ends it as a failed encoder does, not the process; and the wake
// it registered goes with it.
TEST_F(HiloDeVideo, UnFalloDelHiloLoTerminaSinTirarElProceso) {
  cola_->poner(cuadro(160, 128, 0));
  EXPECT_TRUE(es_idr(imagen()));
  cola_->lanzar = true;
  cola_->despertar();
  hilo_.join();
  EXPECT_EQ(lineas("El hilo de video fallo: std::bad_alloc"), 1);
  EXPECT_EQ(lineas("El hilo de video termino"), 1);
  EXPECT_TRUE(cola_->soltada) << "the capture stops";
  EXPECT_TRUE(rx_.agotado()) << "the writer ends";
  clave_->pedir(Pedido::Origen::Visor);
  EXPECT_EQ(cola_->despertares_tras.load(), 0) << "a request woke a released screen source";
}

// The encoder made when a viewer asks for a session is the one the next video thread of that
// screen size starts with, and its first picture is still an IDR picture that decodes; a
// video thread's encoder goes with it (nothing is kept for the next session), a screen of
// another size gets an encoder of its own, and one made for a session that never came goes
// when it is let go.
TEST(CodificadorPreparado, LaSesionEmpiezaConElYAlTerminarNoQuedaNinguno) {
  struct Caso {
    std::uint32_t w, h;
    bool preparado;  // an encoder of this size was made for the session
  };
  const Caso casos[] = {{160, 128, true}, {160, 128, false}, {320, 240, true}, {160, 128, true}};
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " session " + std::to_string(++n));
    EXPECT_FALSE(medios::codificador_listo(c.w, c.h)) << "an encoder outlived its session";
    if (c.preparado) medios::preparar_codificador(c.w, c.h);  // a viewer asked
    EXPECT_EQ(medios::codificador_listo(c.w, c.h), c.preparado);
    auto cola = std::make_shared<Cola>();
    auto seguir = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = comun::Canal<std::vector<std::uint8_t>>::nuevo();
    medios::Video v{seguir, std::make_unique<PantallaFalsa>(cola), std::make_shared<medios::Medidas>(),
                    std::make_shared<medios::PedidoDeClave>(), std::move(tx),
                    std::make_shared<std::atomic<bool>>(true)};
    std::thread hilo(medios::hilo_de_video, std::move(v));
    for (int k = 0; k < 3; ++k) cola->poner(cuadro(c.w, c.h, 10 * n + k));
    auto primera = rx.recibir_por(std::chrono::seconds(20));
    ASSERT_TRUE(primera.has_value());
    EXPECT_TRUE(es_idr(*primera));
    ayuda_h264::Decodificador d;
    std::vector<std::uint8_t> y;
    int w = 0, h = 0;
    EXPECT_TRUE(d.decodificar(*primera, y, w, h));
    EXPECT_EQ(w, static_cast<int>(c.w));
    EXPECT_FALSE(medios::codificador_listo(c.w, c.h)) << "the session did not take the encoder made for it";
    // The user's consent after the session took it (a quick click): no second encoder.
    medios::preparar_codificador(c.w, c.h);
    EXPECT_FALSE(medios::codificador_listo(c.w, c.h) && c.preparado) << "a second encoder beside the session's";
    seguir->store(false);
    cola->despertar();
    hilo.join();
    medios::soltar_codificador();  // the session is over
    EXPECT_FALSE(medios::codificador_listo(c.w, c.h)) << "the session's encoder was kept after it";
  }
  // A request that never became a session: its encoder goes when it is let go.
  medios::preparar_codificador(160, 128);
  EXPECT_TRUE(medios::codificador_listo(160, 128));
  medios::preparar_codificador(320, 240);  // the monitor changed size meanwhile
  EXPECT_FALSE(medios::codificador_listo(160, 128)) << "only the newest size is kept";
  medios::soltar_codificador();
  EXPECT_FALSE(medios::codificador_listo(320, 240));
}

}  // namespace
