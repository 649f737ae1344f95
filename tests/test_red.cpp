// The signalling session against the scripted server, over real sockets: registration,
// the road of a session, refusal, failures to open, the cuts, the server's errors, the
// connection's end, certificate and address refusal. The direct session is a recording
// fake behind medios::Piezas.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_red.hpp"
#include "ayuda_sha256.hpp"
#include "red.hpp"

namespace {

using ayuda_red::json;
using ayuda_red::ServidorSenal;
using ayuda_red::Tls;
using namespace std::chrono_literals;
namespace orden = estado::orden;

// What the fake direct sessions were asked to do, in order.
class Cronica {
 public:
  void anotar(std::string h) {
    std::lock_guard<std::mutex> g(m_);
    hechos_.push_back(std::move(h));
  }
  std::vector<std::string> hechos() {
    std::lock_guard<std::mutex> g(m_);
    return hechos_;
  }
  // What happened once at least `n` things have (the direct session's candidates are handed
  // over when the loop has it back from the workers, after its answer went out).
  std::vector<std::string> tras(std::size_t n) {
    (void)ayuda_red::esperar([&] { return hechos().size() >= n; });
    return hechos();
  }
  bool esperar(const std::string& h) {
    return ayuda_red::esperar([&] {
      auto v = hechos();
      return std::find(v.begin(), v.end(), h) != v.end();
    });
  }

 private:
  std::mutex m_;
  std::vector<std::string> hechos_;
};

class PantallaFalsa final : public captura::Pantalla {
 public:
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds) override { return std::nullopt; }
  std::uint32_t ancho() const override { return 1; }
  std::uint32_t alto() const override { return 1; }
};

class TecladoDePrueba final : public entrada::Teclado {
 public:
  void aplicar(const entrada::Evento&, std::uint32_t, std::uint32_t) override {}
};

class DirectoFalso final : public medios::Directo {
 public:
  DirectoFalso(std::uint64_t n, std::shared_ptr<Cronica> c) : n_("#" + std::to_string(n)), c_(std::move(c)) {}
  ~DirectoFalso() override { c_->anotar("fin " + n_); }
  void agregar_candidato(const senal::CandidatoIce& x) override { c_->anotar("candidato " + n_ + " " + x.candidate); }
  void cerrar() override { c_->anotar("cerrar " + n_); }
  void mandar_chat(std::string t) override { c_->anotar("chat " + n_ + " " + t); }
  void mandar_archivo(std::string r) override { c_->anotar("archivo " + n_ + " " + r); }
  void aceptar_archivo(std::string id) override { c_->anotar("aceptar " + n_ + " " + id); }
  void rechazar_archivo(std::string id) override { c_->anotar("rechazar " + n_ + " " + id); }

 private:
  std::string n_;
  std::shared_ptr<Cronica> c_;
};

// Answers like the real one: the answer is on `salida` when directo returns, and a
// local candidate follows from a worker of the run time.
class PiezasFalsas final : public medios::Piezas {
 public:
  explicit PiezasFalsas(std::shared_ptr<Cronica> c) : c_(std::move(c)) {}
  std::atomic<bool> sin_pantalla{false}, sin_teclado{false}, sin_camino{false};
  // A stack that does not complete the answer: directo waits until soltar.
  std::atomic<bool> colgada{false};
  void soltar() {
    {
      std::lock_guard<std::mutex> g(m_);
      suelta_ = true;
    }
    cv_.notify_all();
  }
  // Tasks that throw, put on the run time's workers ahead of the local candidate; the
  // first one throws while it holds the view state's lock.
  std::atomic<unsigned> tareas_rotas{0};

  std::atomic<unsigned> pantallas{0};  // screen sources asked for
  comun::Resultado<std::unique_ptr<captura::Pantalla>> pantalla() override {
    ++pantallas;
    if (sin_pantalla) return comun::Fallo("sin pantalla de prueba");
    return std::unique_ptr<captura::Pantalla>(std::make_unique<PantallaFalsa>());
  }
  comun::Resultado<std::unique_ptr<entrada::Teclado>> teclado() override {
    if (sin_teclado) return comun::Fallo("no se pudo tomar el raton: sin X de prueba");
    return std::unique_ptr<entrada::Teclado>(std::make_unique<TecladoDePrueba>());
  }
  comun::Resultado<std::unique_ptr<medios::Directo>> directo(medios::Contestacion c) override {
    std::string ice;
    for (const auto& s : c.ice) {
      for (const auto& u : s.urls) ice += u + " ";
      ice += s.usuario + "/" + s.credencial + ";";
    }
    const bool falso = dynamic_cast<entrada::TecladoFalso*>(c.teclado.get()) != nullptr;
    c_->anotar("contestar " + c.sesion + " #" + std::to_string(c.numero) + " " + c.oferta + " ice=" + ice +
               " teclado=" + (falso ? "falso" : "real") + (c.pantalla ? "" : " sin-pantalla"));
    if (sin_camino) return comun::Fallo("sin camino de prueba");
    if (colgada) {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [&] { return suelta_; });
    }
    {
      std::lock_guard<std::mutex> g(m_);
      rotas_ = c.rotas;
    }
    c.salida.enviar(senal::saliente::Respuesta{c.sesion, "respuesta-" + c.oferta});
    for (unsigned i = 0; i < tareas_rotas; ++i)
      boost::asio::post(c.trabajo, [vista = c.vista, i] {
        if (i == 0) (void)vista->con([](estado::Vista&) -> int { throw std::runtime_error("tarea rota"); });
        throw std::runtime_error("tarea rota");
      });
    boost::asio::post(c.trabajo, [salida = c.salida, sesion = c.sesion, n = c.numero] {
      salida.enviar(senal::saliente::Candidato{
          sesion, json{{"candidate", "candidate:local-" + std::to_string(n)}, {"sdpMLineIndex", 0}, {"sdpMid", ""},
                       {"usernameFragment", nullptr}}});
    });
    return std::unique_ptr<medios::Directo>(std::make_unique<DirectoFalso>(c.numero, c_));
  }
  // The loop's notices, counted once they ran on the executor given (the workers).
  std::atomic<int> registrados{0}, solicitados{0}, consentidos{0}, terminadas{0};
  void registrado(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(trabajo, [this] { ++registrados; });
  }
  void solicitado(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(trabajo, [this] { ++solicitados; });
  }
  void consentido(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(trabajo, [this] { ++consentidos; });
  }
  void terminada(boost::asio::any_io_executor trabajo) override {
    boost::asio::post(trabajo, [this] { ++terminadas; });
  }
  // The connection-state handler of a direct session reporting a broken link.
  bool romper(const std::string& sesion, std::uint64_t numero) {
    std::lock_guard<std::mutex> g(m_);
    return rotas_.enviar(medios::Rota{sesion, numero});
  }

 private:
  std::shared_ptr<Cronica> c_;
  std::mutex m_;
  std::condition_variable cv_;
  bool suelta_ = false;
  comun::Emisor<medios::Rota> rotas_;
};

constexpr const char* kEquipo = "equipo-prueba";
constexpr const char* kSistema = "Sistema de prueba 1.2.3 [64-bit]";

// The agent's network thread with a fake direct session, against one address.
// Short time limits, so that no test waits out the product's 30 s.
red::Plazos plazos_de_prueba() {
  red::Plazos p;
  p.conexion = 5s;
  p.cierre = 2s;
  p.escritura = 2s;
  return p;
}

class Agente {
 public:
  explicit Agente(std::string direccion, red::Plazos plazos = plazos_de_prueba()) {
    ayuda_red::preparar_entorno();
    apuntes_ = ayuda_red::Apuntes::de();
    desde_ = apuntes_->cuantas();
    identidad::Identidad ident;
    ident.clave = identidad::generar_clave();
    clave_inicial = ident.clave;
    estado::Vista v;
    v.clave = ident.clave;
    v.equipo = kEquipo;
    v.sistema = kSistema;
    vista = estado::nueva_vista(std::move(v));
    auto [tx, rx] = comun::Canal<estado::Orden>::nuevo();
    ordenes = std::move(tx);
    piezas = std::make_shared<PiezasFalsas>(cronica);
    arranque_ = red::Arranque{std::move(direccion), std::move(ident), kEquipo, kSistema, vista, std::move(rx), piezas,
                              plazos, apagado};
  }
  ~Agente() {
    ordenes = {};  // the last sender gone: the loop ends
    if (hilo_.joinable()) {
      if (!termino()) {
        ADD_FAILURE() << "el hilo de red no termino";
        std::fflush(nullptr);
        std::_Exit(1);
      }
      hilo_.join();
    }
  }

  void arrancar() {
    hilo_ = std::thread([this, a = std::move(arranque_)]() mutable {
      red::hilo(std::move(a));
      fin_.set_value();
    });
  }
  bool termino(std::chrono::milliseconds espera = ayuda_red::kEspera) {
    return fin_futuro_.wait_for(espera) == std::future_status::ready;
  }

  bool mandar(estado::Orden o) { return ordenes.enviar(std::move(o)); }
  estado::Vista copia() {
    auto r = vista->con([](estado::Vista& v) { return v; });
    return r ? *r : estado::Vista{};
  }
  estado::Estado estado_actual() { return copia().estado; }
  bool esperar_estado(const estado::Estado& e) {
    return ayuda_red::esperar([&] { return estado_actual() == e; });
  }
  std::vector<std::string> lineas() { return apuntes_->desde(desde_); }
  int cuantas(const std::string& linea) {
    auto v = lineas();
    return static_cast<int>(std::count(v.begin(), v.end(), linea));
  }
  // How many lines start with `prefijo`.
  int empiezan(const std::string& prefijo) {
    auto v = lineas();
    return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.starts_with(prefijo); }));
  }
  bool esperar_linea(const std::string& linea) {
    return ayuda_red::esperar([&] { return cuantas(linea) > 0; });
  }
  // Every message the server sent before this one has been handled: an unreadable text
  // is handled in turn and leaves its own WARN line.
  void sincronizar(ServidorSenal& s) {
    const std::string marca = "marca-" + std::to_string(++marcas_);
    ASSERT_TRUE(s.mandar_texto(marca));
    ASSERT_TRUE(ayuda_red::esperar([&] {
      for (const auto& l : lineas())
        if (l.starts_with("WARN Mensaje que no entiendo: ") && l.ends_with(" — " + marca)) return true;
      return false;
    }));
  }

  std::shared_ptr<Cronica> cronica = std::make_shared<Cronica>();
  std::shared_ptr<PiezasFalsas> piezas;
  std::shared_ptr<red::Apagado> apagado = std::make_shared<red::Apagado>();
  estado::VistaCompartida vista;
  estado::EmisorOrdenes ordenes;
  std::string clave_inicial;

 private:
  red::Arranque arranque_;
  std::shared_ptr<ayuda_red::Apuntes> apuntes_;
  std::size_t desde_ = 0;
  int marcas_ = 0;
  std::thread hilo_;
  std::promise<void> fin_;
  std::future<void> fin_futuro_ = fin_.get_future();
};

std::string registrar(const std::string& id, const std::string& clave) {
  return R"({"tipo":"registrar","id":")" + id + R"(","claveHash":")" + ayuda_sha256::de_texto(clave) +
         R"(","equipo":")" + kEquipo + R"(","sistema":")" + kSistema + R"(","version":"0.1.0"})";
}
json candidato(const std::string& sesion, json c) {
  return {{"tipo", "candidato"}, {"sesion", sesion}, {"candidato", std::move(c)}};
}
json cand_obj(const std::string& texto) { return {{"candidate", texto}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}; }
json local(const std::string& sesion, int n) {
  return {{"tipo", "candidato"},
          {"sesion", sesion},
          {"candidato",
           {{"candidate", "candidate:local-" + std::to_string(n)},
            {"sdpMLineIndex", 0},
            {"sdpMid", ""},
            {"usernameFragment", nullptr}}}};
}
json oferta(const std::string& sesion, const std::string& sdp) {
  return {{"tipo", "oferta"}, {"sesion", sesion}, {"sdp", sdp}};
}
json solicitud(const std::string& sesion, json ice = json::array()) {
  return {{"tipo", "solicitud-sesion"}, {"sesion", sesion}, {"ice", std::move(ice)}};
}
json registrado(const std::string& id, json ice = json::array()) {
  return {{"tipo", "registrado"}, {"id", id}, {"ice", std::move(ice)}};
}
std::string consentimiento(const std::string& sesion) {
  return R"({"tipo":"respuesta-sesion","sesion":")" + sesion + R"(","acepta":true})";
}
std::string corte(const std::string& sesion) {
  return R"({"tipo":"cortar","sesion":")" + sesion + R"(","porQuien":"agente"})";
}
json respuesta(const std::string& sesion, const std::string& sdp) {
  return {{"tipo", "respuesta"}, {"sesion", sesion}, {"sdp", "respuesta-" + sdp}};
}

std::string nombre_tls(const ::testing::TestParamInfo<Tls>& i) {
  std::string n = ayuda_red::nombre_de(i.param);
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

// Starts a server and an agent on it, and goes through the first registration.
struct Escena {
  explicit Escena(Tls tls = Tls::Valido, red::Plazos plazos = plazos_de_prueba())
      : servidor(tls), agente(servidor.url(), plazos) {}
  void registrar_con(json ice = json::array()) {
    ASSERT_TRUE(servidor.listo()) << servidor.error();
    agente.arrancar();
    auto t = servidor.trama_cruda();
    ASSERT_TRUE(t);
    ASSERT_EQ(*t, registrar("", agente.clave_inicial));
    ASSERT_TRUE(servidor.mandar(registrado("123456789", std::move(ice))));
    ASSERT_TRUE(agente.esperar_estado(estado::Listo{}));
  }
  // A request from the server, shown to the user.
  void pedir(const std::string& sesion) {
    ASSERT_TRUE(servidor.mandar(solicitud(sesion)));
    ASSERT_TRUE(agente.esperar_estado(estado::Solicitud{sesion}));
  }
  // A request, the user's consent and the offer; ends in session with its answer on the wire.
  void abrir(const std::string& sesion, const std::string& sdp, int numero) {
    ASSERT_NO_FATAL_FAILURE(pedir(sesion));
    agente.mandar(orden::Aceptar{sesion});
    ASSERT_EQ(servidor.trama_cruda(), consentimiento(sesion));
    ASSERT_TRUE(agente.esperar_estado(estado::EnSesion{sesion}));
    ASSERT_TRUE(servidor.mandar(oferta(sesion, sdp)));
    ASSERT_EQ(servidor.trama(), respuesta(sesion, sdp));
    ASSERT_EQ(servidor.trama(), local(sesion, numero));
  }
  // A request, its offer and the user's consent, with an answer the workers are still making.
  void consentir_sin_respuesta(const std::string& sesion, const std::string& sdp) {
    ASSERT_NO_FATAL_FAILURE(pedir(sesion));
    ASSERT_TRUE(servidor.mandar(oferta(sesion, sdp)));
    agente.sincronizar(servidor);
    agente.mandar(orden::Aceptar{sesion});
    ASSERT_EQ(servidor.trama_cruda(), consentimiento(sesion));
    ASSERT_TRUE(agente.cronica->esperar("contestar " + sesion + " #1 " + sdp + " ice= teclado=real"));
  }
  ServidorSenal servidor;
  Agente agente;
};

// ---------------------------------------------------------------------------

class RedRegistro : public ::testing::TestWithParam<Tls> {};

TEST_P(RedRegistro, LaPrimeraTramaEsRegistrarAunconOrdenesEnCola) {
  ServidorSenal s(GetParam());
  ASSERT_TRUE(s.listo()) << s.error();
  Agente a(s.url());
  // Commands given while the agent connects wait for the loop.
  ASSERT_TRUE(a.mandar(orden::Aceptar{"s0"}));
  ASSERT_TRUE(a.mandar(orden::Chat{"hola"}));
  a.arrancar();

  ASSERT_EQ(s.trama_cruda(), registrar("", a.clave_inicial));
  ASSERT_EQ(s.trama_cruda(), consentimiento("s0"));
  auto c = s.esperar_evento("conectado");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["ruta"], "/senal");
  EXPECT_EQ((*c)["sni"], GetParam() == Tls::Valido ? json("localhost") : json(nullptr));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s0"}));

  ASSERT_TRUE(s.mandar(registrado("123456789", json::array({json{{"urls", "stun:uno"}},
                                                           json{{"urls", {"turn:dos"}}, {"username", "u"}}}))));
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().id == "123456789"; }));
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::EnSesion{"s0"})) << "the accepted session keeps its screen";
  const auto l = a.lineas();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "INFO Conectando a " + s.url());
  EXPECT_EQ(l[1], "INFO El usuario acepto la sesion s0");
  EXPECT_EQ(l[2], "INFO Registrado como 123456789 con 2 servidores ICE");
  EXPECT_TRUE(a.cronica->hechos().empty());  // no direct session: the chat line was dropped
}

INSTANTIATE_TEST_SUITE_P(RedTls, RedRegistro, ::testing::Values(Tls::Valido, Tls::Ninguno), nombre_tls);

// The user accepts after the offer came; early candidates (one unreadable) are handed
// over in order; the chat and file commands reach the session; the user cuts.
TEST(RedSesion, ConsentimientoTrasLaOfertaYCorteDelUsuario) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con(json::array({json{{"urls", "stun:uno"}}}));

  ASSERT_TRUE(s.mandar(solicitud("s1", json::array({json{{"urls", {"turn:dos", "turns:dos"}},
                                                          {"username", "u"},
                                                          {"credential", "c"}},
                                                     json{{"urls", "stun:tres"}}}))));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s1"}));
  ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c1"))));
  ASSERT_TRUE(s.mandar(candidato("s1", 42)));
  ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c3"))));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  a.sincronizar(s);
  EXPECT_TRUE(a.cronica->hechos().empty()) << "the offer waits for the user";
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::Solicitud{"s1"}));
  ASSERT_TRUE(a.vista->con([](estado::Vista& v) { v.agregar_chat({"linea del visor", true}); }).ok());

  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-1"));
  ASSERT_EQ(s.trama(), local("s1", 1));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s1"}));
  EXPECT_EQ(a.cronica->hechos(),
            (std::vector<std::string>{"contestar s1 #1 sdp-1 ice=turn:dos turns:dos u/c;stun:tres /; teclado=real",
                                      "candidato #1 c1", "candidato #1 c3"}));
  EXPECT_EQ(a.cuantas("INFO El usuario acepto la sesion s1"), 1);

  // Once the direct session exists, candidates go to it at once.
  ASSERT_TRUE(s.mandar(candidato("otra", cand_obj("c4"))));
  ASSERT_TRUE(s.mandar(candidato("s1", json{{"x", 1}})));
  a.sincronizar(s);
  int ilegibles = 0;
  for (const auto& l : a.lineas()) ilegibles += l.starts_with("WARN Candidato ilegible: ");
  EXPECT_EQ(ilegibles, 2);

  a.mandar(orden::Chat{"hola"});
  a.mandar(orden::AceptarArchivo{"t1"});
  a.mandar(orden::RechazarArchivo{"t2"});
  a.mandar(orden::MandarArchivo{"/tmp/de-esta", "s1"});
  a.mandar(orden::MandarArchivo{"/tmp/de-otra", "s0"});  // picked in another session: never sent
  a.mandar(orden::Cortar{"s1"});
  ASSERT_EQ(s.trama_cruda(), corte("s1"));
  auto r = s.trama_cruda();
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().clave != a.clave_inicial; }));
  const auto v = a.copia();
  EXPECT_EQ(r, registrar("123456789", v.clave));
  EXPECT_EQ(v.estado, estado::Estado(estado::Listo{}));
  EXPECT_TRUE(v.chat.empty());
  EXPECT_EQ(a.cronica->hechos(),
            (std::vector<std::string>{"contestar s1 #1 sdp-1 ice=turn:dos turns:dos u/c;stun:tres /; teclado=real",
                                      "candidato #1 c1", "candidato #1 c3", "candidato #1 c4", "chat #1 hola",
                                      "aceptar #1 t1", "rechazar #1 t2", "archivo #1 /tmp/de-esta", "cerrar #1",
                                      "fin #1"}));
  EXPECT_EQ(a.cuantas("INFO El usuario acepto recibir el archivo t1"), 1);
  EXPECT_EQ(a.cuantas("INFO El usuario corto la sesion s1"), 1);
}

// The user accepts before the offer; an offer of another session is dropped; the
// server's cut, whatever session it names, ends the session and re-registers, also
// when nothing is in progress.
TEST(RedSesion, ConsentimientoAntesDeLaOfertaYCorteDelServidor) {
  Escena e(Tls::Ninguno);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con(json::array({json{{"urls", "stun:uno"}}}));
  // Registered: the first-use costs of a direct session are paid now, on the workers.
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->registrados == 1; }));

  ASSERT_TRUE(s.mandar(solicitud("s2")));  // no ICE list: the kept one stays
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s2"}));
  // The request: the encoder is made on the workers while the user reads the consent screen.
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->solicitados == 1; }));
  EXPECT_EQ(a.piezas->consentidos, 0) << "the screen source is made only once the user consents";
  ASSERT_TRUE(s.mandar(candidato("s2", cand_obj("c1"))));
  ASSERT_TRUE(s.mandar(oferta("otra", "sdp-otra")));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s2"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s2"));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s2"}));
  EXPECT_TRUE(a.cronica->hechos().empty()) << "the other session's offer is never answered";
  // The consent: the session's encoder is made on the workers while the viewer makes its offer.
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->consentidos == 1; }));

  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-2")));
  ASSERT_EQ(s.trama(), respuesta("s2", "sdp-2"));
  ASSERT_EQ(s.trama(), local("s2", 1));
  EXPECT_EQ(a.cronica->tras(2),
            (std::vector<std::string>{"contestar s2 #1 sdp-2 ice=stun:uno /; teclado=real", "candidato #1 c1"}));

  ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "cualquiera"}, {"porQuien", "visor"}, {"motivo", "adios"}}));
  auto r = s.trama_cruda();  // no "cortar" of our own first
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().clave != a.clave_inicial; }));
  const std::string clave2 = a.copia().clave;
  EXPECT_EQ(r, registrar("123456789", clave2));
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::Listo{}));
  EXPECT_TRUE(a.cronica->esperar("cerrar #1"));
  EXPECT_EQ(a.cuantas(R"(INFO Sesion cualquiera cortada por visor Some("adios"))"), 1);
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->terminadas == 1; })) << "the session's encoder was kept";

  ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "nada"}, {"porQuien", "servidor"}}));
  r = s.trama_cruda();
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().clave != clave2; }));
  EXPECT_EQ(r, registrar("123456789", a.copia().clave));
  EXPECT_EQ(a.cuantas("INFO Sesion nada cortada por servidor None"), 1);
}

// A broken link ends the session only when it comes from the open direct session: a
// replaced direct session of the same session id, another session id, or a report
// after the end change nothing.
TEST(RedSesion, EnlaceRotoSoloDelDirectoAbierto) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s3", "sdp-a", 1);

  // The viewer offers again: the first direct session is closed and replaced.
  ASSERT_TRUE(s.mandar(oferta("s3", "sdp-b")));
  ASSERT_EQ(s.trama(), respuesta("s3", "sdp-b"));
  ASSERT_EQ(s.trama(), local("s3", 2));
  EXPECT_EQ(a.cronica->tras(4),
            (std::vector<std::string>{"contestar s3 #1 sdp-a ice= teclado=real", "cerrar #1", "fin #1",
                                      "contestar s3 #2 sdp-b ice= teclado=real"}));

  ASSERT_TRUE(a.piezas->romper("s3", 1));     // the replaced one, late
  ASSERT_TRUE(a.piezas->romper("otra", 2));   // not this session
  a.sincronizar(s);
  // Only a report that matches the session on screen counts.
  ASSERT_TRUE(a.vista->con([](estado::Vista& v) { v.estado = estado::Listo{}; }).ok());
  ASSERT_TRUE(a.piezas->romper("s3", 2));
  a.sincronizar(s);
  ASSERT_TRUE(a.vista->con([](estado::Vista& v) { v.estado = estado::EnSesion{"s3"}; }).ok());
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::EnSesion{"s3"}));
  EXPECT_EQ(a.cuantas("INFO La conexion directa se rompio; cerrando la sesion"), 0);

  ASSERT_TRUE(a.piezas->romper("s3", 2));
  ASSERT_EQ(s.trama_cruda(), corte("s3"));
  auto r = s.trama_cruda();
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().clave != a.clave_inicial; }));
  EXPECT_EQ(r, registrar("123456789", a.copia().clave));
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::Listo{}));
  EXPECT_TRUE(a.cronica->esperar("cerrar #2"));
  EXPECT_EQ(a.cuantas("INFO La conexion directa se rompio; cerrando la sesion"), 1);

  // After the end the same report does nothing: the next frame is the next consent.
  ASSERT_TRUE(a.piezas->romper("s3", 2));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s9"});
  EXPECT_EQ(s.trama_cruda(), consentimiento("s9"));
}

// Refusal keeps the key and sends no "registrar"; it forgets the kept offer and the
// queued candidates, and closes a direct session that a second request found open.
TEST(RedSesion, RechazoConservaLaClave) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();

  ASSERT_TRUE(s.mandar(solicitud("s1")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s1"}));
  ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c1"))));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  a.sincronizar(s);
  a.mandar(orden::Rechazar{"s1"});
  EXPECT_EQ(s.trama_cruda(), R"({"tipo":"respuesta-sesion","sesion":"s1","acepta":false,"motivo":"rechazado-por-usuario"})");
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));
  EXPECT_EQ(a.copia().clave, a.clave_inicial);
  EXPECT_EQ(a.cuantas("INFO El usuario rechazo la sesion s1"), 1);
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->solicitados == 1 && a.piezas->terminadas == 1; }))
      << "the encoder made for a refused request was kept";

  // Accepting the kept offer's session now finds nothing kept: no registrar came between.
  a.mandar(orden::Aceptar{"s1"});
  EXPECT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s1"}));
  EXPECT_TRUE(a.cronica->hechos().empty());
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-2")));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-2"));
  ASSERT_EQ(s.trama(), local("s1", 1));
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-2 ice= teclado=real"}));

  // A second request during the session is refused at once; the session and its screen stay.
  ASSERT_TRUE(s.mandar(solicitud("s2")));
  EXPECT_EQ(s.trama_cruda(), R"({"tipo":"respuesta-sesion","sesion":"s2","acepta":false,"motivo":"rechazado-por-usuario"})");
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::EnSesion{"s1"}));
  EXPECT_EQ(a.cuantas("INFO Alguien quiere entrar en la sesion s2, pero ya hay una en curso: se le dice que no"), 1);
  a.sincronizar(s);
  EXPECT_EQ(a.piezas->solicitados, 1) << "a request refused at once made an encoder";
  // A refusal while the direct session is open closes it too; the key stays.
  a.mandar(orden::Rechazar{"s2"});
  EXPECT_EQ(s.trama_cruda(), R"({"tipo":"respuesta-sesion","sesion":"s2","acepta":false,"motivo":"rechazado-por-usuario"})");
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));
  EXPECT_TRUE(a.cronica->esperar("cerrar #1"));
  EXPECT_EQ(a.copia().clave, a.clave_inicial);
  a.mandar(orden::Aceptar{"s4"});
  EXPECT_EQ(s.trama_cruda(), consentimiento("s4"));
}

// Without mouse the session opens with the stand-by applier; without screen the server
// gets "cortar" and the failure screen shows; a failed answer returns to ready; the
// accepted session stays recorded, so its next offer is answered without asking again.
TEST(RedSesion, FallosAlAbrir) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();

  a.piezas->sin_teclado = true;
  e.abrir("s1", "sdp-1", 1);
  EXPECT_EQ(a.cuantas("WARN Sin control de raton ni teclado: no se pudo tomar el raton: sin X de prueba"), 1);
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=falso"}));
  a.piezas->sin_teclado = false;
  a.mandar(orden::Cortar{"s1"});
  ASSERT_EQ(s.trama_cruda(), corte("s1"));
  ASSERT_TRUE(s.trama());  // the new registrar
  ASSERT_TRUE(ayuda_red::esperar([&] { return a.copia().clave != a.clave_inicial; }));
  const std::string clave = a.copia().clave;

  a.piezas->sin_pantalla = true;
  ASSERT_TRUE(s.mandar(solicitud("s2")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s2"}));
  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-2")));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s2"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s2"));
  ASSERT_EQ(s.trama_cruda(), corte("s2"));
  ASSERT_TRUE(a.esperar_estado(estado::SinConexion{"No se pudo ver la pantalla: sin pantalla de prueba"}));
  EXPECT_EQ(a.cuantas("ERROR No se pudo capturar la pantalla: sin pantalla de prueba"), 1);

  a.piezas->sin_pantalla = false;
  a.piezas->sin_camino = true;
  ASSERT_TRUE(s.mandar(candidato("s2", cand_obj("c7"))));
  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-3")));
  ASSERT_EQ(s.trama_cruda(), corte("s2"));
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));
  EXPECT_EQ(a.cuantas("ERROR No se pudo abrir la conexion directa: sin camino de prueba"), 1);

  a.piezas->sin_camino = false;
  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-4")));
  ASSERT_EQ(s.trama(), respuesta("s2", "sdp-4"));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s2"}));
  EXPECT_EQ(a.copia().clave, clave);
  EXPECT_EQ(a.cronica->hechos(),
            (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=falso", "cerrar #1", "fin #1",
                                      "contestar s2 #2 sdp-3 ice= teclado=real", "contestar s2 #3 sdp-4 ice= teclado=real",
                                      "candidato #3 c7"}));
}

// The screen source and the input applier are made when the user consents, before the
// viewer's offer comes, and that offer's direct session gets them.
TEST(RedSesion, LasPiezasSeHacenAlConsentir) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  ASSERT_NO_FATAL_FAILURE(e.pedir("s1"));
  EXPECT_EQ(a.piezas->pantallas, 0u);
  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.piezas->pantallas == 1u; })) << "nothing made at consent";
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-1"));
  EXPECT_EQ(a.piezas->pantallas, 1u) << "the offer made its own";
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real"}));
}

// The answer waits on the WebRTC stack, off the loop: while a stack does not complete it,
// the user's end and the end of the process are served at once, and the direct session it
// makes at last is closed, never used.
class RedPilaColgada : public ::testing::TestWithParam<bool> {};

TEST_P(RedPilaColgada, ElFinNoEsperaALaPila) {
  const bool por_senal = GetParam();
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  a.piezas->colgada = true;
  comun::AlSalir suelta([&] { a.piezas->soltar(); });
  ASSERT_NO_FATAL_FAILURE(e.consentir_sin_respuesta("s1", "sdp-1"));

  const auto t0 = std::chrono::steady_clock::now();
  if (por_senal) {
    EXPECT_TRUE(a.apagado->pedir_y_esperar(2s)) << "the end of the process waited for the stack";
  } else {
    a.mandar(orden::Cortar{"s1"});
    ASSERT_EQ(s.trama_cruda(2s), corte("s1"));
    ASSERT_TRUE(s.trama(2s));  // the new registrar
    EXPECT_TRUE(ayuda_red::esperar([&] { return a.estado_actual() == estado::Estado{estado::Listo{}}; }, 2s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  a.piezas->soltar();
  ASSERT_TRUE(a.cronica->esperar("fin #1"));
  if (por_senal) {
    EXPECT_TRUE(a.termino());
  }
  const auto h = a.cronica->hechos();
  EXPECT_EQ(std::count(h.begin(), h.end(), "cerrar #1"), 0) << "the late direct session was used";
  if (!por_senal) {
    a.sincronizar(s);
    EXPECT_TRUE(std::holds_alternative<estado::Listo>(a.estado_actual()));
  }
}

INSTANTIATE_TEST_SUITE_P(Red, RedPilaColgada, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Senal" : "Ventana"; });

// Messages the agent does not understand, a "respuesta", binary frames and pings leave
// the loop running; "error" shows the failure screen until a later "registrado"; an
// orderly close ends the thread and keeps the last state.
TEST(RedServidor, MensajesRarosErrorYCierre) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();

  ASSERT_TRUE(s.mandar_texto("esto no es json"));
  ASSERT_TRUE(s.mandar({{"tipo", "ping"}}));
  ASSERT_TRUE(s.mandar_texto("dos\nlineas"));
  ASSERT_TRUE(s.mandar({{"tipo", "respuesta"}, {"sesion", "s"}, {"sdp", "x"}}));
  ASSERT_TRUE(s.mandar_binario("00ff"));
  ASSERT_TRUE(s.ping());
  ASSERT_TRUE(s.mandar({{"tipo", "error"}, {"motivo", "version-vieja"}, {"detalle", "actualice"}}));
  ASSERT_TRUE(a.esperar_estado(estado::SinConexion{"El servidor no acepto al agente: version-vieja"}));
  int raros = 0;
  bool escapado = false;
  for (const auto& l : a.lineas()) {
    if (!l.starts_with("WARN Mensaje que no entiendo: ")) continue;
    ++raros;
    escapado |= l.ends_with(" — dos\\nlineas");
  }
  EXPECT_EQ(raros, 3);
  EXPECT_TRUE(escapado) << "a received line end never starts a log line of its own";
  EXPECT_EQ(a.cuantas("WARN Llego una respuesta SDP y el agente no ofrecio nada"), 1);
  EXPECT_EQ(a.cuantas(R"(ERROR El servidor rechazo: version-vieja Some("actualice"))"), 1);

  ASSERT_TRUE(s.mandar(registrado("123456789")));
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));

  // Long texts from the server are cut where the window shows them and the log quotes them.
  const std::string largo(300, 'x');
  const std::string corto = std::string(comun::kLargoMostrado, 'x') + "…";
  ASSERT_TRUE(s.mandar({{"tipo", "error"}, {"motivo", largo}, {"detalle", largo}}));
  ASSERT_TRUE(a.esperar_estado(estado::SinConexion{"El servidor no acepto al agente: " + corto}));
  EXPECT_EQ(a.cuantas("ERROR El servidor rechazo: " + corto + " Some(\"" + corto + "\")"), 1);
  ASSERT_TRUE(s.mandar_texto(largo));
  ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", largo}, {"porQuien", largo}, {"motivo", largo}}));
  ASSERT_TRUE(s.trama());  // the new registrar
  a.sincronizar(s);
  int largas = 0;
  for (const auto& l : a.lineas()) {
    largas += (l.starts_with("WARN Mensaje que no entiendo: JSON mal formado") && l.ends_with(" — " + corto)) ||
              l == "INFO Sesion " + corto + " cortada por " + corto + " Some(\"" + corto + "\")";
    EXPECT_LE(l.size(), 3 * comun::kLargoMostrado + 200) << l.substr(0, 300);
  }
  EXPECT_EQ(largas, 2);

  // The server's close ends the session on the failure screen, with its code and reason.
  ASSERT_TRUE(s.cerrar(4000, "mantenimiento"));
  ASSERT_TRUE(a.termino());
  const std::string m = "El servidor cerró la conexión (código 4000: mantenimiento)";
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{m}));
  EXPECT_EQ(a.cuantas("ERROR Se corto: " + m), 1);
  EXPECT_FALSE(a.mandar(orden::Chat{"tarde"})) << "the thread has ended: commands can no longer be delivered";
}

// A poisoned view state: every update is skipped with its ERROR line, a broken-link
// notice is ignored, and the loop goes on.
TEST(RedServidor, VistaEnvenenada) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s1", "sdp-1", 1);
  try {
    (void)a.vista->con([](estado::Vista&) -> int { throw std::runtime_error("fallo bajo el cerrojo"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(a.vista->envenenado());

  ASSERT_TRUE(a.piezas->romper("s1", 1));
  ASSERT_TRUE(s.mandar(registrado("123456789")));
  const std::string linea = std::string("ERROR Estado inaccesible: ") + comun::ErrorEnvenenado::kTexto;
  ASSERT_TRUE(a.esperar_linea(linea));
  a.mandar(orden::Aceptar{"s2"});
  EXPECT_EQ(s.trama_cruda(), consentimiento("s2"));
  EXPECT_EQ(a.cuantas("INFO La conexion directa se rompio; cerrando la sesion"), 0);
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real"}));
}

// The connection dropping mid-session, with or without TLS: the thread ends, the failure
// shows, the open direct session is released, and later commands fail to send.
class RedCaida : public ::testing::TestWithParam<Tls> {};

TEST_P(RedCaida, ConexionSoltadaEnSesion) {
  Escena e(GetParam());
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s1", "sdp-1", 1);

  ASSERT_TRUE(s.soltar());
  ASSERT_TRUE(a.termino());
  const auto estado = a.estado_actual();
  ASSERT_TRUE(std::holds_alternative<estado::SinConexion>(estado));
  EXPECT_EQ(std::get<estado::SinConexion>(estado).mensaje, "Se perdió la conexión con el servidor");
  int lineas = 0;
  for (const auto& l : a.lineas()) lineas += l.starts_with("ERROR Se corto: Se perdió la conexión con el servidor: ");
  EXPECT_EQ(lineas, 1) << "the library's text follows as the cause";
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real", "fin #1"}));
  EXPECT_FALSE(a.mandar(orden::Cortar{"s1"}));
}

INSTANTIATE_TEST_SUITE_P(RedTls, RedCaida, ::testing::Values(Tls::Valido, Tls::Ninguno), nombre_tls);

// A certificate that does not validate is refused before anything is sent.
class RedCertificado : public ::testing::TestWithParam<Tls> {};

TEST_P(RedCertificado, RechazadoAntesDeMandarNada) {
  ServidorSenal s(GetParam());
  ASSERT_TRUE(s.listo()) << s.error();
  Agente a(s.url());
  a.mandar(orden::Aceptar{"s0"});
  a.arrancar();
  ASSERT_TRUE(a.termino());
  const auto estado = a.estado_actual();
  ASSERT_TRUE(std::holds_alternative<estado::SinConexion>(estado));
  const std::string m = std::get<estado::SinConexion>(estado).mensaje;
  EXPECT_EQ(m, "No se pudo establecer una conexión segura con el servidor");
  const auto l = a.lineas();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "INFO Conectando a " + s.url());
  EXPECT_TRUE(l[1].starts_with("ERROR Se corto: " + m + ": ")) << l[1];
  EXPECT_NE(l[1].find("certificate verify failed"), std::string::npos) << l[1];
  EXPECT_EQ(s.peticiones(), 0);
}

INSTANTIATE_TEST_SUITE_P(RedTls, RedCertificado, ::testing::Values(Tls::Autofirmado, Tls::OtroNombre), nombre_tls);

// A refused address never reaches the network, even when a server listens there.
TEST(RedDireccion, RechazadaAntesDeConectar) {
  ServidorSenal s(Tls::Ninguno);
  ASSERT_TRUE(s.listo()) << s.error();
  const std::string p = std::to_string(s.puerto());
  // A listener on another loopback address, which a user part before the host would reach.
  const int otro = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(otro, 0);
  comun::AlSalir cerrar_otro([&] { ::close(otro); });
  sockaddr_in d{};
  d.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &d.sin_addr), 1);
  ASSERT_EQ(::bind(otro, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  ASSERT_EQ(::listen(otro, 4), 0);
  socklen_t largo = sizeof d;
  ASSERT_EQ(::getsockname(otro, reinterpret_cast<sockaddr*>(&d), &largo), 0);
  const std::string q = std::to_string(ntohs(d.sin_port));
  const std::string cifrada = " no usa conexión cifrada (wss://). Por seguridad, Tolmira no se conecta así.";
  const std::string casos[][2] = {
      {"ws://localhost:1@127.0.0.2:" + q + "/senal", "El servidor ws://localhost:1@127.0.0.2:" + q + "/senal" + cifrada},
      {"ws://127.0.0.1:9@127.0.0.2:" + q + "/senal", "El servidor ws://127.0.0.1:9@127.0.0.2:" + q + "/senal" + cifrada},
      {"ws://127.0.0.1@127.0.0.1:" + p + "/senal", "El servidor ws://127.0.0.1@127.0.0.1:" + p + "/senal" + cifrada},
      {"ws://LOCALHOST:" + p + "/senal", "El servidor ws://LOCALHOST:" + p +
                                             "/senal no usa conexión cifrada (wss://). Por seguridad, Tolmira no se "
                                             "conecta así."},
      {"WSS://127.0.0.1:" + p + "/senal", "La dirección del servidor no es válida: WSS://127.0.0.1:" + p + "/senal"},
      {"http://127.0.0.1:" + p + "/", "La dirección del servidor no es válida: http://127.0.0.1:" + p + "/"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c[0]);
    Agente a(c[0]);
    a.arrancar();
    ASSERT_TRUE(a.termino());
    EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{c[1]}));
    EXPECT_EQ(a.lineas(), (std::vector<std::string>{"INFO Conectando a " + c[0], "ERROR Se corto: " + c[1]}));
  }
  EXPECT_EQ(s.peticiones(), 0);
  EXPECT_LT(::accept(otro, nullptr, nullptr), 0) << "a connection reached 127.0.0.2";
}

// A run time that cannot get its threads: one ERROR line, the thread ends, the view
// stays connecting and the commands' receiver is released. Runs in a child process
// under a user of its own whose process limit leaves room for only a couple of threads.
int arrancar_sin_hilos() {
  auto apuntes = ayuda_red::Apuntes::de();
  auto vista = estado::nueva_vista({});
  auto [tx, rx] = comun::Canal<estado::Orden>::nuevo();
  red::Arranque a{"wss://localhost:1/senal", {}, kEquipo, kSistema, vista, std::move(rx),
                  std::make_shared<PiezasFalsas>(std::make_shared<Cronica>())};
  const rlimit limite{3, 3};
  if (::setrlimit(RLIMIT_NPROC, &limite) != 0 || ::setgid(54321) != 0 || ::setuid(54321) != 0) return 2;
  red::hilo(std::move(a));
  const std::string prefijo = "ERROR No se pudo arrancar el runtime: ";
  const auto l = apuntes->lineas();
  for (const auto& x : l) std::fprintf(stderr, "%s\n", x.c_str());
  const bool bien = l.size() == 1 && l[0].starts_with(prefijo) && l[0].size() > prefijo.size() &&
                    *vista->con([](estado::Vista& v) { return v.estado; }) == estado::Estado(estado::Conectando{}) &&
                    !tx.enviar(orden::Chat{"nadie escucha"});
  return bien ? 0 : 1;
}

TEST(RedArranque, SinHilosNoHayRuntime) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs at least three worker threads to fail";
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(arrancar_sin_hilos()), ::testing::ExitedWithCode(0), "");
}

// While the session screen shows, the server's "registrado", "error" and a second request
// leave it alone; a second request is refused at once. Also: an empty ICE list in
// "registrado" empties the kept one, a newer offer replaces a kept one, and accepting a
// file is logged also without a direct session.
TEST(RedSesion, LaSesionSigueEnPantalla) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con(json::array({json{{"urls", "stun:uno"}}}));
  a.mandar(orden::AceptarArchivo{"t0"});
  ASSERT_TRUE(s.mandar(registrado("123456789")));  // no ICE servers any more
  ASSERT_TRUE(s.mandar(solicitud("s1")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s1"}));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-a")));
  ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c1"))));
  ASSERT_TRUE(s.mandar(candidato("otra", cand_obj("c2"))));  // no direct session of it is coming
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-b")));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-b"));
  ASSERT_EQ(s.trama(), local("s1", 1));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s1"}));
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-b ice= teclado=real", "candidato #1 c1"}));
  EXPECT_EQ(a.cuantas("INFO El usuario acepto recibir el archivo t0"), 1);

  ASSERT_TRUE(s.mandar(registrado("222333444", json::array({json{{"urls", "stun:nuevo"}}}))));
  ASSERT_TRUE(s.mandar({{"tipo", "error"}, {"motivo", "mantenimiento"}}));
  ASSERT_TRUE(s.mandar(solicitud("s1")));  // the session already in: nothing to answer
  ASSERT_TRUE(s.mandar(solicitud("s2")));
  EXPECT_EQ(s.trama_cruda(), R"({"tipo":"respuesta-sesion","sesion":"s2","acepta":false,"motivo":"rechazado-por-usuario"})");
  a.sincronizar(s);
  const auto v = a.copia();
  EXPECT_EQ(v.id, "222333444");
  EXPECT_EQ(v.estado, estado::Estado(estado::EnSesion{"s1"}));
  EXPECT_EQ(a.cuantas("INFO Registrado como 222333444 con 1 servidores ICE"), 1);
  EXPECT_EQ(a.cuantas("ERROR El servidor rechazo: mantenimiento None"), 1);
  EXPECT_EQ(a.cuantas("INFO Alguien quiere entrar en la sesion s1, que ya esta en curso"), 1);
  // The kept ICE list is the newest; a new offer of the session uses it.
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-c")));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-c"));
  ASSERT_EQ(s.trama(), local("s1", 2));
  EXPECT_TRUE(a.cronica->esperar("contestar s1 #2 sdp-c ice=stun:nuevo /; teclado=real"));
  a.mandar(orden::Cortar{"s1"});
  EXPECT_EQ(s.trama_cruda(), corte("s1"));
}

// Candidates that wait for their direct session are bounded in number and in bytes;
// one WARN says that some were dropped.
TEST(RedSesion, CandidatosTempranosAcotados) {
  Escena e(Tls::Ninguno);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  ASSERT_TRUE(s.mandar(solicitud("s1")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s1"}));
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("n" + std::to_string(i)))));
  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-1"));
  ASSERT_EQ(s.trama(), local("s1", 1));
  // The queued candidates reach the direct session once the loop has it back from the workers.
  ASSERT_TRUE(a.cronica->esperar("candidato #1 n999"));
  auto h = a.cronica->hechos();
  ASSERT_EQ(h.size(), 1001u);
  EXPECT_EQ(h[1000], "candidato #1 n999");
  a.mandar(orden::Cortar{"s1"});
  ASSERT_EQ(s.trama_cruda(), corte("s1"));

  // A few huge ones: the bytes run out first.
  ASSERT_TRUE(s.mandar(solicitud("s2")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s2"}));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(s.mandar(candidato("s2", cand_obj("g" + std::to_string(i) + std::string(300 * 1024, 'x')))));
  a.mandar(orden::Aceptar{"s2"});
  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-2")));
  ASSERT_TRUE(a.cronica->esperar("contestar s2 #2 sdp-2 ice= teclado=real"));
  auto grandes = [&] {
    int n = 0;
    for (const auto& x : a.cronica->hechos()) n += x.starts_with("candidato #2 g");
    return n;
  };
  EXPECT_TRUE(ayuda_red::esperar([&] { return grandes() >= 3; }));
  a.sincronizar(s);
  EXPECT_EQ(grandes(), 3);
  int avisos = 0;
  for (const auto& l : a.lineas()) avisos += l.starts_with("WARN Demasiados candidatos antes de la conexion directa");
  EXPECT_EQ(avisos, 2) << "once per session that overflowed";
}

// A server that keeps the connection open but has stopped reading, while it sends requests
// for other sessions: each is refused with an answer as long as its session id, until the
// agent's writes fill the socket (16 MiB: more than the kernel's buffers on both sides
// hold) and then its own queue (32 MiB with requests twice as long).
constexpr int kPedidos = 64;
constexpr std::size_t kLargoPedido = 256 * 1024;
std::string sesion_larga(int i, std::size_t largo = kLargoPedido) { return std::string(largo, 'r') + std::to_string(i); }
bool llenar_el_socket(ServidorSenal& s, std::size_t largo = kLargoPedido, int pedidos = kPedidos) {
  if (!s.sordo()) return false;
  for (int i = 0; i < pedidos; ++i)
    if (!s.mandar_suelto(solicitud(sesion_larga(i, largo)))) return false;
  return true;
}
const std::string kNoSeLee = " bytes por mandar al servidor: no se le lee hasta que los tome";
// The agent has stopped reading the server: more than its bound waits to be written.
bool dejo_de_leer(Agente& a) {
  return ayuda_red::esperar([&] {
    for (const auto& l : a.lineas())
      if (l.starts_with("DEBUG Hay ") && l.ends_with(kNoSeLee)) return true;
    return false;
  });
}
std::string rehusada(char c) {
  return "INFO Alguien quiere entrar en la sesion " + std::string(comun::kLargoMostrado, c) +
         "…, pero ya hay una en curso: se le dice que no";
}

// The user's end works whatever the server does: with the socket full and the agent no
// longer reading, the direct session closes at once and the window goes back to ready; the
// "cortar" and the new "registrar" follow on the wire, after what was queued, once the
// server reads again; the requests left in the socket are read after them.
TEST(RedSesion, TerminarConUnServidorQueNoLee) {
  red::Plazos plazos = plazos_de_prueba();
  plazos.escritura = 60s;  // longer than this test: the writes wait all along
  Escena e(Tls::Ninguno, plazos);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s1", "sdp-1", 1);
  ASSERT_TRUE(llenar_el_socket(s, 2 * kLargoPedido));
  ASSERT_TRUE(dejo_de_leer(a));

  a.mandar(orden::Cortar{"s1"});
  EXPECT_TRUE(ayuda_red::esperar([&] { return a.estado_actual() == estado::Estado(estado::Listo{}); }, 2s));
  EXPECT_EQ(a.cronica->hechos(),
            (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real", "cerrar #1", "fin #1"}));
  // A broken-link notice of the closed session changes nothing.
  ASSERT_TRUE(a.piezas->romper("s1", 1));
  const int rehusadas = a.cuantas(rehusada('r'));
  EXPECT_GT(rehusadas, 0);
  EXPECT_LT(rehusadas, kPedidos) << "the agent went on reading while its writes waited";

  ASSERT_TRUE(s.oir());
  for (int i = 0; i < rehusadas; ++i) {
    auto t = s.trama();
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["tipo"], "respuesta-sesion");
    EXPECT_EQ((*t)["sesion"], sesion_larga(i, 2 * kLargoPedido));
  }
  EXPECT_EQ(s.trama_cruda(), corte("s1"));
  EXPECT_EQ(s.trama_cruda(), registrar("123456789", a.copia().clave));
  EXPECT_TRUE(a.esperar_estado(estado::Solicitud{sesion_larga(kPedidos - 1, 2 * kLargoPedido)}));
  a.sincronizar(s);
  EXPECT_EQ(a.cuantas(rehusada('r')), rehusadas);
  EXPECT_EQ(a.cuantas("INFO La conexion directa se rompio; cerrando la sesion"), 0);
}

[[maybe_unused]] long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string linea; std::getline(f, linea);)
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  return -1;
}

// A server that sends large requests faster than it reads does not make the agent's memory
// grow: the agent stops reading it (TCP slows the server down), the window's commands are
// still served at once, the idle limit does not cut the stalled connection, and once the
// server reads again every answer arrives whole and in order.
TEST(RedSesion, UnServidorQueNoLeeNoHaceCrecerLaMemoria) {
  red::Plazos plazos = plazos_de_prueba();
  plazos.escritura = 60s;
  plazos.inactividad = 2s;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Once the server reads again it takes a while to read the backlog, and the pong comes
  // after it: the sanitizers' slow reading of these messages would outlast a short limit
  // (under ThreadSanitizer, beside other tests, it has taken over 30 s).
  plazos.inactividad = 90s;
#endif
  Escena e(Tls::Ninguno, plazos);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s1", "sdp-1", 1);
  constexpr std::size_t kLargo = 900 * 1000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCuantos = kPedidos / 2;  // 29 MB: still far more than the kernel and the bound hold
#else
  constexpr int kCuantos = kPedidos;  // 58 MB
#endif
  [[maybe_unused]] const long antes = rss_kib();
  ASSERT_TRUE(llenar_el_socket(s, kLargo, kCuantos));
  ASSERT_TRUE(dejo_de_leer(a));
  a.mandar(orden::Chat{"sigo aqui"});
  EXPECT_TRUE(a.cronica->esperar("chat #1 sigo aqui"));
  std::this_thread::sleep_for(5s);  // more than two idle limits with nothing read
  [[maybe_unused]] const long despues = rss_kib();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers keep freed memory aside: their resident size says nothing here.)
  EXPECT_LT(despues - antes, 24 * 1024) << "KiB before " << antes << ", after " << despues;
#endif
  // What waited for the writer when the agent stopped reading: the bound and at most the
  // answer to one more request.
  for (const auto& l : a.lineas()) {
    if (!l.starts_with("DEBUG Hay ") || !l.ends_with(kNoSeLee)) continue;
    const std::size_t bytes = std::stoull(l.substr(10));
    EXPECT_GT(bytes, std::size_t{4} << 20) << l;
    EXPECT_LE(bytes, (std::size_t{4} << 20) + kLargo + 100) << l;
  }
  EXPECT_FALSE(a.termino(0ms));

  ASSERT_TRUE(s.oir());
  for (int i = 0; i < kCuantos; ++i) {
    auto t = s.trama();
    ASSERT_TRUE(t) << "answer " << i;
    ASSERT_EQ((*t)["tipo"], "respuesta-sesion");
    ASSERT_EQ((*t)["sesion"], sesion_larga(i, kLargo));
  }
  a.sincronizar(s);
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::EnSesion{"s1"}));
}

// A server that takes the first "registrar" and never answers it gets the failure screen
// once the registration's limit has passed; an answer, "registrado" or the server's
// "error", ends that wait for good.
struct Respuesta_registro {
  const char* nombre;
  std::optional<json> respuesta;
  std::optional<estado::Estado> queda;  // the state that stays; nothing: the connection ends
};
class RedRegistroSinRespuesta : public ::testing::TestWithParam<Respuesta_registro> {};

TEST_P(RedRegistroSinRespuesta, ElLimiteDelRegistro) {
  const auto& c = GetParam();
  red::Plazos plazos = plazos_de_prueba();
  plazos.registro = 500ms;
  ServidorSenal s(Tls::Ninguno);
  ASSERT_TRUE(s.listo()) << s.error();
  Agente a(s.url(), plazos);
  a.arrancar();
  ASSERT_TRUE(s.trama());
  if (c.respuesta) {
    ASSERT_TRUE(s.mandar(*c.respuesta));
  }
  if (!c.queda) {
    ASSERT_TRUE(a.termino());
    EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{"El servidor no respondió a tiempo"}));
    EXPECT_EQ(a.cuantas("WARN El servidor no contesto al registro en 0.5 s; se corta"), 1);
    EXPECT_TRUE(s.esperar_evento("cerrado"));
    return;
  }
  ASSERT_TRUE(a.esperar_estado(*c.queda));
  EXPECT_FALSE(a.termino(1500ms));
  EXPECT_EQ(a.estado_actual(), *c.queda);
  a.sincronizar(s);
}

INSTANTIATE_TEST_SUITE_P(
    RedRegistros, RedRegistroSinRespuesta,
    ::testing::Values(Respuesta_registro{"nunca", std::nullopt, std::nullopt},
                      Respuesta_registro{"registrado", registrado("123456789"), estado::Estado(estado::Listo{})},
                      Respuesta_registro{"error", json{{"tipo", "error"}, {"motivo", "lleno"}},
                                         estado::Estado(estado::SinConexion{"El servidor no acepto al agente: lleno"})}),
    [](const auto& i) { return std::string(i.param.nombre); });

// A connection that died silently (the server's process stopped: its kernel still takes
// what the agent sends) is noticed within the idle limit: the failure screen replaces the
// ID and the key. A live server that sends nothing keeps the connection: the WebSocket
// library's pings are answered.
TEST(RedSesion, UnServidorCongeladoSeNota) {
  red::Plazos plazos = plazos_de_prueba();
  plazos.inactividad = 1s;
  Escena e(Tls::Valido, plazos);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  EXPECT_FALSE(a.termino(3s)) << "a quiet server that answers the pings stays connected";
  ASSERT_TRUE(s.congelar());
  ASSERT_TRUE(a.termino());
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{"El servidor dejó de responder"}));
  EXPECT_EQ(a.cuantas("WARN El servidor no dio señales de vida en 1 s; se corta"), 1);
  EXPECT_EQ(a.empiezan("ERROR Se corto: El servidor dejó de responder: "), 1);
  ASSERT_TRUE(s.descongelar());
}

// A "registrado" the agent cannot use (an ID the window could not show, or no ID text)
// leaves no connecting screen behind: the connection ends on the failure screen.
class RedRegistradoInutil : public ::testing::TestWithParam<std::pair<const char*, json>> {};

TEST_P(RedRegistradoInutil, TerminaEnLaPantallaDeFallo) {
  ServidorSenal s(Tls::Ninguno);
  ASSERT_TRUE(s.listo()) << s.error();
  Agente a(s.url());
  a.arrancar();
  ASSERT_TRUE(s.trama());
  ASSERT_TRUE(s.mandar(GetParam().second));
  ASSERT_TRUE(a.termino());
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{"No se pudo usar la respuesta del servidor"}));
  EXPECT_EQ(a.empiezan("ERROR Se corto: No se pudo usar la respuesta del servidor: "), 1);
  EXPECT_EQ(a.copia().id, "");
}

INSTANTIATE_TEST_SUITE_P(
    RedRegistrados, RedRegistradoInutil,
    ::testing::Values(std::pair<const char*, json>{"largo", registrado(std::string(65, '1'))},
                      std::pair<const char*, json>{"control", registrado("12\n3")},
                      std::pair<const char*, json>{"numero", json{{"tipo", "registrado"}, {"id", 5}}}),
    [](const auto& i) { return std::string(i.param.first); });

// An unusable "registrado" that nothing waits for (the last "registrar" was answered) is
// one more message logged and dropped: the ready screen keeps its ID and key, a session its
// direct session and its screen. After a cut the agent registers again, and one is awaited:
// an unusable one then ends the connection as the first one would.
struct RegistradoTardio {
  const char* nombre;
  bool en_sesion;
  bool tras_corte;
};

class RedRegistradoTardio : public ::testing::TestWithParam<RegistradoTardio> {};

TEST_P(RedRegistradoTardio, SoloTerminaSiSeEsperaba) {
  const RegistradoTardio p = GetParam();
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  if (p.en_sesion) {
    ASSERT_NO_FATAL_FAILURE(e.abrir("s1", "sdp-1", 1));
  }
  if (p.tras_corte) {
    ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "s1"}, {"porQuien", "visor"}}));
    auto r = s.trama();
    ASSERT_TRUE(r && (*r)["tipo"] == "registrar");
  }
  const estado::Vista antes = a.copia();
  ASSERT_TRUE(s.mandar(json{{"tipo", "registrado"}, {"id", 5}, {"ice", json::array()}}));
  if (p.tras_corte) {
    ASSERT_TRUE(a.termino());
    EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{"No se pudo usar la respuesta del servidor"}));
    return;
  }
  a.sincronizar(s);
  EXPECT_EQ(a.empiezan("WARN Mensaje que no entiendo: "), 2);  // the "registrado" and the marker
  EXPECT_EQ(a.empiezan("ERROR Se corto: "), 0);
  EXPECT_FALSE(a.termino(0ms));
  const estado::Vista v = a.copia();
  EXPECT_EQ(v.estado, antes.estado);
  EXPECT_EQ(v.id, "123456789");
  EXPECT_EQ(v.clave, antes.clave);
  if (p.en_sesion) {
    // The direct session goes on: the viewer's candidates still reach it, and nothing closed it.
    ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c9"))));
    a.sincronizar(s);
    EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real", "candidato #1 c9"}));
  }
}

INSTANTIATE_TEST_SUITE_P(RedRegistrados, RedRegistradoTardio,
                         ::testing::Values(RegistradoTardio{"listo", false, false},
                                           RegistradoTardio{"en_sesion", true, false},
                                           RegistradoTardio{"tras_corte", true, true}),
                         [](const auto& i) { return std::string(i.param.nombre); });

// A second click on the consent while the offer waits and its answer is being made: every
// click sends its consent, but the session's screen source and input applier are made once,
// and the consent screen stays until the answer is made.
TEST(RedSesion, DobleClicAlConsentirHaceLasPiezasUnaVez) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  a.piezas->colgada = true;
  comun::AlSalir suelta([&] { a.piezas->soltar(); });
  ASSERT_NO_FATAL_FAILURE(e.pedir("s1"));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s1"});
  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_TRUE(a.cronica->esperar("contestar s1 #1 sdp-1 ice= teclado=real"));
  a.sincronizar(s);
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::Solicitud{"s1"})) << "the second click left the consent screen";
  a.piezas->soltar();
  ASSERT_EQ(s.trama(), respuesta("s1", "sdp-1"));
  ASSERT_EQ(s.trama(), local("s1", 1));
  ASSERT_TRUE(a.esperar_estado(estado::EnSesion{"s1"}));

  // The next session's answer is made on the workers after anything the clicks queued there.
  a.mandar(orden::Cortar{"s1"});
  ASSERT_EQ(s.trama_cruda(), corte("s1"));
  ASSERT_TRUE(s.trama());  // the new registrar
  ASSERT_NO_FATAL_FAILURE(e.abrir("s2", "sdp-2", 2));
  EXPECT_EQ(a.piezas->pantallas, 2u) << "a click made a second screen source for its session";
}

// The session ends while its answer is being made (the user's cut, the server's): the answer
// and the candidates it makes at last never reach the server; the next session's come first.
class RedCorteAlContestar : public ::testing::TestWithParam<bool> {};

TEST_P(RedCorteAlContestar, NadaDeLaSesionSaleTrasSuFin) {
  const bool del_servidor = GetParam();
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  a.piezas->colgada = true;
  comun::AlSalir suelta([&] { a.piezas->soltar(); });
  ASSERT_NO_FATAL_FAILURE(e.consentir_sin_respuesta("s1", "sdp-1"));
  if (del_servidor) {
    ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "s1"}, {"porQuien", "visor"}}));
  } else {
    a.mandar(orden::Cortar{"s1"});
    ASSERT_EQ(s.trama_cruda(), corte("s1"));
  }
  auto r = s.trama();
  ASSERT_TRUE(r && (*r)["tipo"] == "registrar");
  a.piezas->soltar();  // the answer is made now, and a local candidate follows on the workers
  ASSERT_TRUE(a.cronica->esperar("fin #1"));
  ASSERT_TRUE(s.mandar(registrado("123456789")));
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));

  a.piezas->colgada = false;
  // Had the first session's answer or candidate gone out, it would stand before these.
  ASSERT_NO_FATAL_FAILURE(e.abrir("s2", "sdp-2", 2));
}

INSTANTIATE_TEST_SUITE_P(Red, RedCorteAlContestar, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Servidor" : "Usuario"; });

// A refused message that carries TURN credentials is quoted without them: neither the user
// name nor the password reaches any log line.
TEST(RedServidor, CredencialesFueraDelRegistro) {
  Escena e(Tls::Ninguno);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  const std::string ice = R"([{"urls":"turn:turn.example:3478","username":"usuario-secreto","credential":"clave-secreta"}])";
  ASSERT_TRUE(s.mandar_texto(R"({"tipo":"solicitud-sesion","sesion":null,"ice":)" + ice + "}"));
  ASSERT_TRUE(s.mandar_texto(R"({"tipo":"registrado","ice":)" + ice + R"(,"id":5})"));
  a.sincronizar(s);  // a "registrado" nothing waits for is dropped: the loop goes on
  int citados = 0;
  for (const auto& l : a.lineas()) {
    EXPECT_EQ(l.find("usuario-secreto"), std::string::npos) << l;
    EXPECT_EQ(l.find("clave-secreta"), std::string::npos) << l;
    citados += l.starts_with("WARN Mensaje que no entiendo: ") && l.find("turn:turn.example:3478") != std::string::npos &&
               l.find(R"("username":***)") != std::string::npos;
  }
  EXPECT_EQ(citados, 2) << "both messages are still quoted, with the rest of them";
}

// A write that makes no progress within the limit ends the connection like the other limits:
// the failure screen, the log line, and the direct session goes with it.
TEST(RedSesion, UnServidorQueNoLeeCortaLaConexion) {
  Escena e(Tls::Ninguno);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  e.abrir("s1", "sdp-1", 1);
  // The agent may cut the connection before the last request has gone in (the sanitizers
  // slow the filling down more than the write limit): the filling stops there.
  ASSERT_TRUE(s.sordo());
  for (int i = 0; i < kPedidos; ++i)
    if (!s.mandar_suelto(solicitud(sesion_larga(i, kLargoPedido)))) break;
  ASSERT_TRUE(a.termino(60s));
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{"El servidor dejó de responder"}));
  EXPECT_EQ(a.cuantas("WARN El servidor no tomo lo que se le mandaba en 2 s; se corta"), 1);
  EXPECT_EQ(a.empiezan("ERROR Se corto: El servidor dejó de responder: "), 1);
  EXPECT_EQ(a.cronica->hechos(), (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real", "fin #1"}));
}

// After a direct session failed to open, the candidates of the next request are kept for
// it; a candidate of a session nobody waits for is dropped with a WARN.
TEST(RedSesion, CandidatosTrasUnFalloAlAbrir) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  a.piezas->sin_camino = true;
  ASSERT_TRUE(s.mandar(solicitud("s1")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s1"}));
  a.mandar(orden::Aceptar{"s1"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s1"));
  ASSERT_TRUE(s.mandar(oferta("s1", "sdp-1")));
  ASSERT_EQ(s.trama_cruda(), corte("s1"));
  ASSERT_TRUE(a.esperar_estado(estado::Listo{}));
  a.piezas->sin_camino = false;

  ASSERT_TRUE(s.mandar(solicitud("s2")));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{"s2"}));
  ASSERT_TRUE(s.mandar(candidato("s2", cand_obj("c1"))));
  ASSERT_TRUE(s.mandar(candidato("s1", cand_obj("c0"))));
  a.sincronizar(s);
  a.mandar(orden::Aceptar{"s2"});
  ASSERT_EQ(s.trama_cruda(), consentimiento("s2"));
  ASSERT_TRUE(s.mandar(candidato("s2", cand_obj("c2"))));
  ASSERT_TRUE(s.mandar(oferta("s2", "sdp-2")));
  ASSERT_EQ(s.trama(), respuesta("s2", "sdp-2"));
  ASSERT_EQ(s.trama(), local("s2", 2));
  EXPECT_EQ(a.cronica->tras(4),
            (std::vector<std::string>{"contestar s1 #1 sdp-1 ice= teclado=real", "contestar s2 #2 sdp-2 ice= teclado=real",
                                      "candidato #2 c1", "candidato #2 c2"}));
  EXPECT_EQ(a.cuantas("WARN Candidato de la sesion s1, que no espera conexion directa: se descarta"), 1);
}

// Texts from outside enter a log line escaped and cut, whatever line they reach: a 900 KB
// session id, and the separators and C1 controls that a terminal acts on.
TEST(RedServidor, TextosDeFueraEnElRegistro) {
  Escena e(Tls::Ninguno);
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  const std::string id(900 * 1024, 's');
  const std::string corto = std::string(comun::kLargoMostrado, 's') + "…";
  ASSERT_TRUE(s.mandar(solicitud(id)));
  ASSERT_TRUE(a.esperar_estado(estado::Solicitud{id}));
  a.mandar(orden::Rechazar{id});
  ASSERT_TRUE(s.trama());
  a.mandar(orden::Aceptar{id});
  ASSERT_TRUE(s.trama());
  a.mandar(orden::AceptarArchivo{id});
  a.mandar(orden::Cortar{id});
  ASSERT_TRUE(s.trama());
  ASSERT_TRUE(s.trama());
  ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "a\xC2\x85" "b"}, {"porQuien", "x\xE2\x80\xA8y"},
                        {"motivo", "c\xC2\x9B" "2J\xE2\x80\xA9"}}));
  ASSERT_TRUE(s.trama());
  ASSERT_TRUE(s.mandar({{"tipo", "error"}, {"motivo", "m"}, {"detalle", "d\xC2\x9B" "1m"}}));
  a.sincronizar(s);
  EXPECT_EQ(a.cuantas("INFO Alguien quiere entrar en la sesion " + corto), 1);
  EXPECT_EQ(a.cuantas("INFO El usuario rechazo la sesion " + corto), 1);
  EXPECT_EQ(a.cuantas("INFO El usuario acepto la sesion " + corto), 1);
  EXPECT_EQ(a.cuantas("INFO El usuario acepto recibir el archivo " + corto), 1);
  EXPECT_EQ(a.cuantas("INFO El usuario corto la sesion " + corto), 1);
  EXPECT_EQ(a.cuantas(R"(INFO Sesion a\u{85}b cortada por x\u{2028}y Some("c\u{9b}2J\u{2029}"))"), 1);
  EXPECT_EQ(a.cuantas(R"(ERROR El servidor rechazo: m Some("d\u{9b}1m"))"), 1);
  for (const auto& l : a.lineas()) EXPECT_LE(l.size(), 3 * comun::kLargoMostrado + 200) << l.substr(0, 300);
}

// A task that throws on a worker is logged and ends; the workers go on, and the lock it
// held stays poisoned, with each later update skipped and logged.
TEST(RedArranque, UnaTareaQueFallaNoTumbaElProceso) {
  Escena e;
  auto& s = e.servidor;
  auto& a = e.agente;
  e.registrar_con();
  a.piezas->tareas_rotas = std::max(1u, std::thread::hardware_concurrency());
  e.abrir("s1", "sdp-1", 1);  // the local candidate, queued after the failing tasks, still leaves
  ASSERT_TRUE(a.vista->envenenado());
  int fallos = 0;
  for (const auto& l : a.lineas())
    fallos += l.starts_with("ERROR Una tarea fallo en el obrero ") && l.ends_with(" del runtime: tarea rota");
  EXPECT_EQ(fallos, static_cast<int>(a.piezas->tareas_rotas.load()));
  ASSERT_TRUE(s.mandar(registrado("123456789")));
  EXPECT_TRUE(a.esperar_linea(std::string("ERROR Estado inaccesible: ") + comun::ErrorEnvenenado::kTexto));
}

// How the signalling session ends, each on the failure screen with a message in plain
// words and the library's text beneath it in the log.
struct Final {
  const char* nombre;
  const char* mensaje;
  const char* causa;  // part of the library's text in the log line
};

class RedFinal : public ::testing::TestWithParam<Final> {};

TEST_P(RedFinal, EnLaPantallaDeFallo) {
  const Final& f = GetParam();
  const std::string nombre = f.nombre;
  ServidorSenal s(Tls::Ninguno);
  ASSERT_TRUE(s.listo()) << s.error();
  // Addresses with nothing listening, or a listener that never answers.
  std::string direccion = s.url();
  int sordo = -1;
  comun::AlSalir cerrar_sordo([&] {
    if (sordo >= 0) ::close(sordo);
  });
  if (nombre == "rechazada" || nombre == "sin_respuesta") {
    sordo = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sordo, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
    socklen_t n = sizeof d;
    ASSERT_EQ(::getsockname(sordo, reinterpret_cast<sockaddr*>(&d), &n), 0);
    // Bound but not listening refuses; listening but never accepted leaves the upgrade unanswered.
    if (nombre == "sin_respuesta") {
      ASSERT_EQ(::listen(sordo, 4), 0);
    }
    direccion = "ws://127.0.0.1:" + std::to_string(ntohs(d.sin_port)) + "/senal";
  }
  Agente a(direccion);
  a.arrancar();
  if (direccion == s.url()) {
    ASSERT_TRUE(s.trama());
    ASSERT_TRUE(s.mandar(registrado("123456789")));
    ASSERT_TRUE(a.esperar_estado(estado::Listo{}));
    const std::string mib(1 << 20, 'x');
    if (nombre == "cierre") {
      ASSERT_TRUE(s.cerrar(1000));
    }
    if (nombre == "utf8") {
      ASSERT_TRUE(s.crudo("8102fffe", false));
    }
    if (nombre == "opcode") {
      ASSERT_TRUE(s.crudo("8300", false));
    }
    if (nombre == "sin_cierre") {  // a refused frame, and then neither a close answered nor the end of TCP
      ASSERT_TRUE(s.crudo("8102fffe", true));
    }
    if (nombre == "grande") {
      ASSERT_TRUE(s.mandar_texto(mib));  // exactly the limit: read, and not understood
      a.sincronizar(s);
      ASSERT_TRUE(s.mandar_texto(mib + "x"));
    }
  }
  ASSERT_TRUE(a.termino(60s));
  EXPECT_EQ(a.estado_actual(), estado::Estado(estado::SinConexion{f.mensaje}));
  const std::string linea = std::string("ERROR Se corto: ") + f.mensaje;
  int lineas = 0;
  for (const auto& l : a.lineas()) {
    if (!l.starts_with(linea)) continue;
    ++lineas;
    EXPECT_NE(l.find(f.causa), std::string::npos) << l;
  }
  EXPECT_EQ(lineas, 1);
  if (nombre == "sin_cierre") {
    EXPECT_EQ(a.cuantas("WARN El servidor no termino de cerrar la conexion en 2 s; se corta"), 1);
  }
  if (nombre == "grande") {
    EXPECT_EQ(a.cuantas("WARN El servidor mando un mensaje de mas de 1048576 bytes; se corta la conexion"), 1);
    EXPECT_TRUE(a.esperar_linea("WARN Mensaje que no entiendo: JSON mal formado (syntax error while parsing value - "
                                "invalid literal) en el byte 0 — " +
                                std::string(comun::kLargoMostrado, 'x') + "…"));
  }
}

std::string nombre_final(const ::testing::TestParamInfo<Final>& i) { return i.param.nombre; }

INSTANTIATE_TEST_SUITE_P(
    RedFinales, RedFinal,
    ::testing::Values(Final{"cierre", "El servidor cerró la conexión (código 1000)", "El servidor cerró la conexión"},
                      Final{"utf8", "El servidor mandó algo ilegible", "utf8"},
                      Final{"opcode", "El servidor mandó algo ilegible", "opcode"},
                      Final{"sin_cierre", "El servidor dejó de responder", "timeout"},
                      Final{"grande", "El servidor mandó un mensaje demasiado grande", "limit"},
                      Final{"rechazada", "No se pudo llegar al servidor", "Connection refused"},
                      Final{"sin_respuesta", "El servidor no respondió a tiempo", "timeout"}),
    nombre_final);

}  // namespace
