// The network thread's transport: its run time and workers, the WebSocket connection over
// TLS and its limits, and the signalling loop over its sources. The session control the loop
// hands each message, command and result to (consent, offers, candidates, the workers'
// `Taller`, the end of a session) is in red_sesion.cpp.
//
// Sections, in this order (each under a banner of the same name):
//   Limits of the connection         sizes, the failures' words for the user (`fallo`)
//   Waking the loop and its writer   `Timbre`: channel notices from any thread
//   The connection's parts           `Conexion`, the reader `leer`, the watchdogs `vigilar`
//                                    and `vigilar_escritura` (both cut through `cortar`),
//                                    the writer `escritor`
//   The signalling loop              `bucle` over its sources, the first "registrar" before it
//   Opening the connection           name, TCP, TLS, then the loop (`conversar`, `correr`)
//   The network thread               `hilo`: the loop's own thread, the workers' run time
//   The end of the process           `Apagado`

#include "red.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "red_interno.hpp"
#include "registro.hpp"

namespace red {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kSinExcepcion = asio::as_tuple(asio::use_awaitable);

bool es_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ---------------------------------------------------------------------------
// Limits of the connection and what its failures tell the user.
// ---------------------------------------------------------------------------
// Real signalling messages are about 10 KB; a larger one is refused by the WebSocket
// client and ends the connection.
constexpr std::size_t kMaxMensaje = 1 << 20;
// How often the watchdog looks whether the stream is still open (at most).
constexpr auto kVigilancia = std::chrono::milliseconds(5000);
// A message goes to the socket in pieces of this size; each piece is progress.
constexpr std::size_t kPieza = 64 * 1024;
// While more than this waits to be written, the server's messages stay in the socket: a
// server that sends faster than it reads is slowed down by TCP, not by the agent's memory.
constexpr std::size_t kMaxPorMandar = 4 << 20;

// For log lines: "30" for 30 s, "0.5" for half a second.
double segundos(std::chrono::milliseconds p) { return std::chrono::duration<double>(p).count(); }

// A failure of the connection in plain words for the user, the library's text beneath.
comun::Error fallo(std::string_view mensaje, const beast::error_code& ec) {
  return comun::Error(ec.message()).con_contexto(std::string(mensaje));
}

// How the reading ended, for the failure screen.
comun::Error fin_de_lectura(const beast::error_code& ec, const websocket::close_reason& razon) {
  if (ec == websocket::error::closed) {
    std::string m = "El servidor cerró la conexión";
    if (razon.code != websocket::close_code::none) {
      m += " (código " + std::to_string(razon.code);
      if (!razon.reason.empty()) m += ": " + comun::escapar(std::string_view(razon.reason.data(), razon.reason.size()));
      m += ")";
    }
    return comun::Error(std::move(m));
  }
  if (ec == websocket::error::message_too_big) {
    log()->warn("El servidor mando un mensaje de mas de {} bytes; se corta la conexion", kMaxMensaje);
    return fallo("El servidor mandó un mensaje demasiado grande", ec);
  }
  if (ec == websocket::condition::protocol_violation) return fallo("El servidor mandó algo ilegible", ec);
  if (ec == beast::error::timeout) return fallo("El servidor dejó de responder", ec);
  return fallo("Se perdió la conexión con el servidor", ec);
}

// ---------------------------------------------------------------------------
// Waking the loop and its writer. Channel notices come from any thread; they post a
// cancel of the waiting timers to the loop's own thread. Once the loop has left, notices
// do nothing (a sender may still hold a copy of the notice for a moment).
// ---------------------------------------------------------------------------
class Timbre : public std::enable_shared_from_this<Timbre> {
 public:
  Timbre(asio::any_io_executor ex, std::vector<asio::steady_timer*> esperas)
      : ex_(std::move(ex)), esperas_(std::move(esperas)) {}

  // From any thread.
  void tocar() {
    std::lock_guard<std::mutex> g(m_);
    if (!ex_) return;
    asio::post(*ex_, [yo = shared_from_this()] { yo->tocar_aqui(); });
  }
  // From the loop's thread only.
  void tocar_aqui() {
    for (auto* e : esperas_) e->cancel();
  }
  // From the loop's thread only, as it leaves.
  void apagar() {
    std::lock_guard<std::mutex> g(m_);
    ex_.reset();
    esperas_.clear();
  }

 private:
  std::mutex m_;
  std::optional<asio::any_io_executor> ex_;
  std::vector<asio::steady_timer*> esperas_;  // touched on the loop's thread only
};

// ---------------------------------------------------------------------------
// The connection's parts: the one reader, the two watchdogs (closing and writing) and the
// one writer.
// ---------------------------------------------------------------------------
// One message the reader took from the socket, or how the reading ended.
struct Leido {
  beast::error_code ec;
  bool texto = false;
  std::string datos;
};

// The WebSocket connection, shared by the loop, its one reader and its one writer, which
// hold it until their last operation has completed.
template <class Flujo>
struct Conexion {
  template <class... A>
  explicit Conexion(asio::any_io_executor ex, A&&... a)
      : ws(std::forward<A>(a)...), lector_espera(ex), vigia_espera(ex), escritor_espera(ex), plazo_escritura(ex) {}
  websocket::stream<Flujo> ws;
  std::optional<Leido> leido;  // read and not yet taken by the loop
  bool fin = false;            // the loop has left
  bool vencido = false;        // the watchdog cut a closing that took too long
  asio::steady_timer lector_espera;
  asio::steady_timer vigia_espera;
  std::shared_ptr<Timbre> timbre;
  // The writer: waits here for `salida`; a piece that is not taken within the write limit
  // ends the connection.
  asio::steady_timer escritor_espera;
  asio::steady_timer plazo_escritura;
  bool escritura_vencida = false;
  std::optional<comun::Error> error_escritura;  // the writer has stopped; the loop leaves with this
  // What waits for the writer, in `salida`'s order, as text; `por_mandar` counts its bytes
  // (the message being written included).
  std::deque<std::string> cola;
  std::size_t por_mandar = 0;
  // The stream's time limits; the idle limit is held off while the reader waits on a loop
  // that does not read (the writes' own limit watches the server then).
  websocket::stream_base::timeout limites{};
  bool sin_leer = false;
};

constexpr auto kSiempre = asio::steady_timer::time_point::max();

// The one reader: reads a message, hands it to the loop and waits until the loop has
// taken it, so unread messages stay in the socket. Its reads are never cancelled while
// the connection is in use.
template <class Flujo>
asio::awaitable<void> leer(std::shared_ptr<Conexion<Flujo>> c) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await c->ws.async_read(buf, kSinExcepcion);
    (void)n;
    if (c->fin) co_return;
    c->leido = Leido{ec, c->ws.got_text(), ec ? std::string() : beast::buffers_to_string(buf.data())};
    c->timbre->tocar_aqui();
    if (ec) co_return;
    while (c->leido && !c->fin) {
      c->lector_espera.expires_at(kSiempre);
      co_await c->lector_espera.async_wait(kSinExcepcion);
    }
    if (c->fin) co_return;
  }
}

// How a watchdog cuts the connection when its limit `plazo` has passed: the reason in the
// log, its mark on the connection (the loop then tells the user the server stopped
// answering), and the socket closed, which ends the pending read and write with an error.
template <class Flujo>
void cortar(Conexion<Flujo>& c, bool& marca, spdlog::format_string_t<double> aviso, std::chrono::milliseconds plazo) {
  log()->warn(aviso, segundos(plazo));
  marca = true;
  beast::error_code ignorado;
  beast::get_lowest_layer(c.ws).socket().close(ignorado);
}

// The closing watchdog: a stream that has stopped being open while the reader still waits
// on it is given `plazo` to finish closing; then it is cut.
template <class Flujo>
asio::awaitable<void> vigilar(std::shared_ptr<Conexion<Flujo>> c, std::chrono::milliseconds plazo) {
  std::optional<asio::steady_timer::time_point> limite;
  while (!c->fin) {
    if (!c->ws.is_open() && !limite) limite = asio::steady_timer::clock_type::now() + plazo;
    if (limite && asio::steady_timer::clock_type::now() >= *limite) {
      cortar(*c, c->vencido, "El servidor no termino de cerrar la conexion en {} s; se corta", plazo);
      co_return;
    }
    c->vigia_espera.expires_after(limite ? *limite - asio::steady_timer::clock_type::now()
                                         : std::min<asio::steady_timer::duration>(kVigilancia, plazo));
    co_await c->vigia_espera.async_wait(kSinExcepcion);
  }
}

// The write limit: while a piece is being written, `plazo_escritura` runs; when it falls
// due the connection is cut.
template <class Flujo>
asio::awaitable<void> vigilar_escritura(std::shared_ptr<Conexion<Flujo>> c, std::chrono::milliseconds plazo) {
  while (!c->fin) {
    co_await c->plazo_escritura.async_wait(kSinExcepcion);
    if (c->fin) co_return;
    // A wait that ends early was moved to a new piece's limit, or off between pieces.
    if (asio::steady_timer::clock_type::now() < c->plazo_escritura.expiry()) continue;
    cortar(*c, c->escritura_vencida, "El servidor no tomo lo que se le mandaba en {} s; se corta", plazo);
    co_return;
  }
}

// Writes one message as one text message, piece by piece, each within the write limit.
template <class Flujo>
asio::awaitable<comun::Hecho> escribir_mensaje(Conexion<Flujo>& c, const std::string& texto,
                                               std::chrono::milliseconds plazo) {
  std::size_t hecho = 0;
  do {
    const std::size_t n = std::min(kPieza, texto.size() - hecho);
    c.plazo_escritura.expires_after(plazo);
    auto [ec, escrito] =
        co_await c.ws.async_write_some(hecho + n == texto.size(), asio::buffer(texto.data() + hecho, n), kSinExcepcion);
    (void)escrito;
    c.plazo_escritura.expires_at(kSiempre);
    if (c.escritura_vencida) co_return fallo("El servidor dejó de responder", beast::error::timeout);
    if (ec) co_return fallo("Se perdió la conexión con el servidor", ec);
    hecho += n;
  } while (hecho < texto.size());
  co_return comun::Hecho{};
}

// The one writer: everything on `salida` (moved to the connection's queue by the loop),
// in channel order, one message at a time. The loop never waits for it, so the user's
// commands and a broken link are handled at once whatever the socket is doing; a failure
// ends the loop.
template <class Flujo>
asio::awaitable<void> escritor(std::shared_ptr<Conexion<Flujo>> c, std::chrono::milliseconds plazo) {
  while (!c->fin) {
    if (c->cola.empty()) {
      c->escritor_espera.expires_at(kSiempre);
      co_await c->escritor_espera.async_wait(kSinExcepcion);
      continue;
    }
    // The text stays in the queue (and counted) until it has left; adding to a deque
    // keeps the references to its elements.
    const std::string& texto = c->cola.front();
    auto r = co_await escribir_mensaje(*c, texto, plazo);
    if (c->fin) co_return;
    const bool lleno = c->por_mandar > kMaxPorMandar;
    c->por_mandar -= texto.size();
    c->cola.pop_front();
    if (lleno && c->por_mandar <= kMaxPorMandar) c->timbre->tocar_aqui();  // the loop reads again
    if (!r) {
      c->error_escritura = r.error();
      c->timbre->tocar_aqui();
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// The signalling loop, and the first "registrar" before it.
// ---------------------------------------------------------------------------
int azar_0_2() {
  thread_local std::minstd_rand azar(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 2)(azar);
}

// The loop over the sources, after the first "registrar" has been written: the socket,
// `ordenes` and `rotas`; what arrives on `salida` is handed to the writer at every turn.
// The socket is not read while the writer has more than kMaxPorMandar bytes to write.
template <class Flujo>
asio::awaitable<comun::Hecho> bucle(std::shared_ptr<Conexion<Flujo>> c, std::string equipo, std::string sistema,
                                    identidad::Identidad& identidad, estado::VistaCompartida vista,
                                    estado::ReceptorOrdenes& ordenes, medios::Piezas& piezas,
                                    asio::any_io_executor trabajo, const Plazos& plazos, Apagado& apagado) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer espera(ex);
  auto timbre = std::make_shared<Timbre>(ex, std::vector<asio::steady_timer*>{&espera, &c->escritor_espera});
  c->timbre = timbre;

  auto [emisor_salida, salida] = comun::Canal<senal::Saliente>::nuevo();
  auto [emisor_rotas, rotas] = comun::Canal<medios::Rota>::nuevo();
  auto [emisor_abiertos, abiertos] = comun::Canal<Abierto>::nuevo();
  auto aviso = [timbre] { timbre->tocar(); };
  ordenes.avisar(aviso);
  salida.avisar(aviso);
  rotas.avisar(aviso);
  abiertos.avisar(aviso);
  apagado.enlazar(aviso);

  EnCurso en_curso = EnCurso::nuevo(std::move(equipo), std::move(sistema));
  en_curso.registro_pedido = true;  // the first "registrar" went out
  Lazos lazos{identidad,         vista,   std::move(emisor_salida), std::move(emisor_rotas), piezas,
              std::move(trabajo), std::move(emisor_abiertos), plazos.respuesta, aviso};

  // Leaving, for whatever reason: the reader and the writer stop, the socket is dropped
  // without a close message, and no notice reaches this loop any more.
  comun::AlSalir al_salir([&] {
    ordenes.avisar(nullptr);
    apagado.soltar();
    timbre->apagar();
    c->fin = true;
    c->lector_espera.cancel();
    c->vigia_espera.cancel();
    c->escritor_espera.cancel();
    c->plazo_escritura.cancel();
    beast::error_code ignorado;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignorado);
    beast::get_lowest_layer(c->ws).socket().close(ignorado);
  });

  asio::co_spawn(ex, leer(c), asio::detached);
  asio::co_spawn(ex, vigilar(c, plazos.cierre), asio::detached);
  asio::co_spawn(ex, escritor(c, plazos.escritura), asio::detached);
  // Until the server answers the first "registrar".
  std::optional<asio::steady_timer::time_point> limite_registro =
      asio::steady_timer::clock_type::now() + plazos.registro;

  auto a_mandar = [&](const senal::Saliente& m) {
    std::string texto = senal::escribir(m);
    c->por_mandar += texto.size();
    c->cola.push_back(std::move(texto));
    c->escritor_espera.cancel();
  };
  for (;;) {
    // What the handlers and the other threads put on `salida` goes to the writer's queue,
    // then what the current direct session sent.
    while (auto m = salida.probar()) a_mandar(*m);
    if (en_curso.salida_directo)
      while (auto m = en_curso.salida_directo->probar()) a_mandar(*m);
    // The process is ending: the direct session closes now, nothing more is sent. What its
    // close left to the workers (a file being received deleted) is given a moment.
    if (apagado.pedido()) {
      auto cerrado = en_curso.cerrar_directo();
      en_curso.olvidar_sesion();
      if (cerrado && !cerrado->esperar_cierre(plazos.fin_directo))
        log()->warn("La sesion directa no termino de cerrarse en {} s; se sale igual", segundos(plazos.fin_directo));
      apagado.hecho();
      co_return comun::Hecho{};
    }
    if (c->error_escritura) co_return *c->error_escritura;
    // A message already read is looked at first: it may be the answer.
    if (limite_registro && !c->leido && asio::steady_timer::clock_type::now() >= *limite_registro) {
      log()->warn("El servidor no contesto al registro en {} s; se corta", segundos(plazos.registro));
      co_return fallo("El servidor no respondió a tiempo", beast::error::timeout);
    }
    // A direct session made on the workers takes its place at once.
    if (auto a = abiertos.probar()) {
      al_abrir(std::move(*a), lazos, en_curso);
      continue;
    }
    bool tomado = false;
    const int inicio = azar_0_2();
    for (int k = 0; k < 3 && !tomado; ++k) {
      switch ((inicio + k) % 3) {
        case 0: {
          if (!c->leido) break;
          if (c->por_mandar > kMaxPorMandar && !c->leido->ec) {
            // The reader keeps this message and reads nothing more until the writer has
            // caught up (it wakes the loop then); how the reading ended is taken at once.
            if (!c->sin_leer) {
              log()->debug("Hay {} bytes por mandar al servidor: no se le lee hasta que los tome", c->por_mandar);
              c->sin_leer = true;
              auto sin_inactividad = c->limites;
              sin_inactividad.idle_timeout = websocket::stream_base::none();
              c->ws.set_option(sin_inactividad);
            }
            break;
          }
          if (c->sin_leer) {
            // The reader's next read arms the idle limit again.
            c->sin_leer = false;
            c->ws.set_option(c->limites);
          }
          tomado = true;
          Leido l = std::move(*c->leido);
          c->leido.reset();
          c->lector_espera.cancel();
          // The server's close ends the session like any other end: the agent can no
          // longer be reached, so the window must not go on showing the key.
          if (l.ec && (c->vencido || c->escritura_vencida))
            co_return fallo("El servidor dejó de responder", beast::error::timeout);
          if (l.ec == beast::error::timeout)
            log()->warn("El servidor no dio señales de vida en {} s; se corta", segundos(plazos.inactividad));
          if (l.ec) co_return fin_de_lectura(l.ec, c->ws.reason());
          if (!l.texto) break;
          std::string tipo;
          auto m = senal::leer(l.datos, &tipo);
          if (!m) {
            log()->warn("Mensaje que no entiendo: {} — {}", comun::citar(m.error().mensaje()),
                        comun::citar(senal::sin_credenciales(l.datos)));
            // Without a usable registration the agent can never be reached; one that nothing
            // asked for is one more message dropped.
            if (tipo == "registrado" && en_curso.registro_pedido)
              co_return comun::Error(comun::citar(m.error().mensaje()))
                  .con_contexto("No se pudo usar la respuesta del servidor");
            break;
          }
          if (std::holds_alternative<senal::entrante::Registrado>(*m) ||
              std::holds_alternative<senal::entrante::Error>(*m)) {
            limite_registro.reset();
            en_curso.registro_pedido = false;
          }
          atender(std::move(*m), lazos, en_curso);
          break;
        }
        case 1: {
          if (auto o = ordenes.probar()) {
            tomado = true;
            obedecer(std::move(*o), lazos, en_curso);
          } else if (ordenes.agotado()) {
            co_return comun::Hecho{};
          }
          break;
        }
        case 2: {
          auto r = rotas.probar();
          if (!r) break;
          tomado = true;
          atender_rota(std::move(*r), lazos, en_curso);
          break;
        }
      }
    }
    if (!tomado) {
      // Sleep until a source wakes the loop (or the registration's limit falls due); a
      // wake-up that finds nothing is harmless.
      espera.expires_at(limite_registro ? *limite_registro : kSiempre);
      co_await espera.async_wait(kSinExcepcion);
    }
  }
}

template <class Flujo>
asio::awaitable<comun::Hecho> registrar_y_seguir(std::shared_ptr<Conexion<Flujo>> c, const senal::Direccion& d,
                                                 std::string equipo, std::string sistema,
                                                 identidad::Identidad& identidad, estado::VistaCompartida vista,
                                                 estado::ReceptorOrdenes& ordenes, medios::Piezas& piezas,
                                                 asio::any_io_executor trabajo, const Plazos& plazos,
                                                 Apagado& apagado) {
  // From here on the WebSocket stream keeps its own time limits.
  beast::get_lowest_layer(c->ws).expires_never();
  auto limites = websocket::stream_base::timeout::suggested(beast::role_type::client);
  limites.handshake_timeout = plazos.conexion;
  // A dead server or path is noticed by the WebSocket library's own pings.
  limites.idle_timeout = plazos.inactividad;
  limites.keep_alive_pings = true;
  c->limites = limites;
  c->ws.set_option(limites);
  c->ws.read_message_max(kMaxMensaje);
  auto [ec] = co_await c->ws.async_handshake(d.anfitrion, d.ruta, kSinExcepcion);
  if (ec == beast::error::timeout) co_return fallo("El servidor no respondió a tiempo", ec);
  if (ec) co_return fallo("El servidor no aceptó la conexión", ec);
  c->ws.text(true);
  // The write limit holds from the first "registrar" on; the watchdog leaves with the loop.
  c->plazo_escritura.expires_at(kSiempre);
  comun::AlSalir sin_vigia([&] {
    c->fin = true;
    c->plazo_escritura.cancel();
  });
  asio::co_spawn(co_await asio::this_coro::executor, vigilar_escritura(c, plazos.escritura), asio::detached);
  const std::string primero = senal::escribir(senal::saliente::Registrar{
      identidad.id, identidad.clave_hash(), equipo, sistema, senal::kVersion});
  if (auto r = co_await escribir_mensaje(*c, primero, plazos.escritura); !r) co_return r.error();
  co_return co_await bucle(c, std::move(equipo), std::move(sistema), identidad, std::move(vista), ordenes, piezas,
                           std::move(trabajo), plazos, apagado);
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening the connection: the server's name, TCP, TLS, then the loop; how it ended.
// ---------------------------------------------------------------------------
asio::awaitable<comun::Hecho> conversar(std::string direccion, std::string equipo, std::string sistema,
                                        identidad::Identidad& identidad, estado::VistaCompartida vista,
                                        estado::ReceptorOrdenes& ordenes, medios::Piezas& piezas,
                                        asio::any_io_executor trabajo, const Plazos& plazos, Apagado& apagado) {
  log()->info("Conectando a {}", direccion);
  auto d = senal::direccion_de(direccion);
  if (!d) co_return d.error();

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolvedor(ex);
  auto [er, puntos] = co_await resolvedor.async_resolve(d->host, d->puerto, kSinExcepcion);
  if (er) co_return fallo("No se encontró el servidor " + comun::escapar(comun::acortar(d->host)), er);
  const std::string inalcanzable = "No se pudo llegar al servidor";

  if (!d->segura) {
    auto c = std::make_shared<Conexion<beast::tcp_stream>>(ex, ex);
    beast::get_lowest_layer(c->ws).expires_after(plazos.conexion);
    auto [ec, fin] = co_await beast::get_lowest_layer(c->ws).async_connect(puntos, kSinExcepcion);
    (void)fin;
    if (ec) co_return fallo(inalcanzable, ec);
    co_return co_await registrar_y_seguir(std::move(c), *d, std::move(equipo), std::move(sistema), identidad,
                                          std::move(vista), ordenes, piezas, std::move(trabajo), plazos, apagado);
  }

  // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured by OpenSSL),
  // the peer's certificate required, and its name checked against the host.
  const std::string sin_cifrado = "No se pudo preparar la conexión cifrada";
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return fallo(sin_cifrado, ec);
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) co_return fallo(sin_cifrado, ec);

  auto c = std::make_shared<Conexion<beast::ssl_stream<beast::tcp_stream>>>(ex, ex, tls);
  auto& capa = c->ws.next_layer();
  capa.set_verify_callback(ssl::host_name_verification(d->host), ec);
  if (ec) co_return fallo(sin_cifrado, ec);
  // SNI carries host names only, never address literals.
  if (!es_ip(d->host) && !SSL_set_tlsext_host_name(capa.native_handle(), d->host.c_str()))
    co_return fallo(sin_cifrado,
                    beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  beast::get_lowest_layer(c->ws).expires_after(plazos.conexion);
  auto [ecc, fin] = co_await beast::get_lowest_layer(c->ws).async_connect(puntos, kSinExcepcion);
  (void)fin;
  if (ecc) co_return fallo(inalcanzable, ecc);
  auto [eh] = co_await capa.async_handshake(ssl::stream_base::client, kSinExcepcion);
  if (eh) co_return fallo("No se pudo establecer una conexión segura con el servidor", eh);
  co_return co_await registrar_y_seguir(std::move(c), *d, std::move(equipo), std::move(sistema), identidad,
                                        std::move(vista), ordenes, piezas, std::move(trabajo), plazos, apagado);
}

asio::awaitable<void> correr(Arranque a, asio::any_io_executor trabajo) {
  comun::Hecho r;
  try {
    r = co_await conversar(a.direccion, a.equipo, a.sistema, a.identidad, a.vista, a.ordenes, *a.piezas,
                           std::move(trabajo), a.plazos, *a.apagado);
  } catch (const std::exception& e) {
    r = comun::Fallo(e.what());
  }
  if (!r) {
    // The user reads the outermost message; the log keeps the library's text beneath it.
    log()->error("Se corto: {}", r.error().descripcion());
    anotar(a.vista, [m = r.error().mensaje()](estado::Vista& v) { v.estado = estado::SinConexion{m}; });
  }
  // Leaving drops the receiver of `ordenes`: the window's later commands fail to send.
}

// ---------------------------------------------------------------------------
// The network thread: the loop's own thread and the workers' run time.
// ---------------------------------------------------------------------------
namespace {
// One worker of the run time: a task that fails is logged and ends; the worker goes on
// with the others until the run time stops.
void servir(asio::io_context& trabajo, unsigned numero) {
  for (;;) {
    try {
      trabajo.run();
      return;
    } catch (const std::exception& e) {
      log()->error("Una tarea fallo en el obrero {} del runtime: {}", numero, comun::citar(e.what()));
    } catch (...) {
      log()->error("Una tarea fallo en el obrero {} del runtime: excepcion desconocida", numero);
    }
  }
}
}  // namespace

void hilo(Arranque a) {
  // The workers' queue outlives every task that may still post to it: when the session has
  // ended, the workers finish their outstanding work (within `plazos.obreros`) and return by
  // themselves. Should a task hang there, the queue is stopped and kept for the process's
  // life, with its workers, so that a late post finds it.
  auto trabajo = std::make_unique<asio::io_context>();
  auto guardia = asio::make_work_guard(*trabajo);
  struct Salidas {
    std::mutex m;
    std::condition_variable cv;
    unsigned n = 0;
  };
  auto salidas = std::make_shared<Salidas>();
  std::vector<std::thread> obreros;
  const auto plazo = a.plazos.obreros;
  auto parar = [&] {
    guardia.reset();
    std::unique_lock<std::mutex> g(salidas->m);
    const bool a_tiempo = salidas->cv.wait_for(g, plazo, [&] { return salidas->n == obreros.size(); });
    g.unlock();
    if (a_tiempo) {
      for (auto& t : obreros) t.join();
    } else {
      log()->warn("Las tareas del runtime no terminaron en {} s; se dejan", segundos(plazo));
      trabajo->stop();
      for (auto& t : obreros) t.detach();
      (void)trabajo.release();
    }
    obreros.clear();
  };
  try {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      obreros.emplace_back([t = trabajo.get(), salidas, i] {
        servir(*t, i + 1);
        std::lock_guard<std::mutex> g(salidas->m);
        ++salidas->n;
        salidas->cv.notify_all();
      });
  } catch (const std::system_error& e) {
    registro::de("tolmira_agente")->error("No se pudo arrancar el runtime: {}", e.code().message());
    parar();
    return;
  }
  {
    // The loop and its handlers run here, on this thread alone.
    asio::io_context propio(1);
    asio::co_spawn(propio, correr(std::move(a), trabajo->get_executor()), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log()->error("Se corto: {}", x.what());
      }
    });
    propio.run();
  }
  parar();
}

// ---------------------------------------------------------------------------
// The end of the process, asked from outside the loop.
// ---------------------------------------------------------------------------
bool Apagado::pedir_y_esperar(std::chrono::milliseconds espera) {
  std::function<void()> aviso;
  std::unique_lock<std::mutex> g(m_);
  pedido_ = true;
  aviso = aviso_;
  g.unlock();
  if (aviso) aviso();
  g.lock();
  return cv_.wait_for(g, espera, [&] { return hecho_ || !enlazado_; });
}

void Apagado::enlazar(std::function<void()> aviso) {
  std::lock_guard<std::mutex> g(m_);
  aviso_ = std::move(aviso);
  enlazado_ = true;
}

bool Apagado::pedido() const {
  std::lock_guard<std::mutex> g(m_);
  return pedido_;
}

void Apagado::hecho() {
  {
    std::lock_guard<std::mutex> g(m_);
    hecho_ = true;
  }
  cv_.notify_all();
}

void Apagado::soltar() {
  {
    std::lock_guard<std::mutex> g(m_);
    aviso_ = nullptr;
    enlazado_ = false;
  }
  cv_.notify_all();
}

}  // namespace red
