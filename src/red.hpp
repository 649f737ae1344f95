// The network thread: the signalling session over a secure WebSocket and the session control.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comun.hpp"
#include "estado.hpp"
#include "identidad.hpp"
#include "medios.hpp"
#include "senal.hpp"

namespace red {

// The time limits of the signalling connection.
struct Plazos {
  // Reaching the server, the TLS handshake, and the WebSocket upgrade, each.
  std::chrono::milliseconds conexion = std::chrono::seconds(30);
  // A connection that has started closing (the server's close, or a frame the agent
  // refused) and does not finish.
  std::chrono::milliseconds cierre = std::chrono::seconds(30);
  // A write to the server that makes no progress (a server that stopped reading).
  std::chrono::milliseconds escritura = std::chrono::seconds(30);
  // An open connection on which nothing arrives: a WebSocket ping goes out at half of it,
  // and the connection ends when not even the pong comes back (a dead server or path).
  std::chrono::milliseconds inactividad = std::chrono::seconds(20);
  // From the first "registrar" to the server's answer ("registrado", or its "error").
  std::chrono::milliseconds registro = std::chrono::seconds(30);
  // Each step of the answer to the viewer's offer waiting for the WebRTC stack; past it the
  // direct session fails to open.
  std::chrono::milliseconds respuesta = medios::kPlazoPila;
  // The workers finishing their outstanding tasks once the signalling session has ended.
  std::chrono::milliseconds obreros = std::chrono::seconds(5);
  // The end of the process waiting for the closed direct session's last steps on the workers
  // (a file being received deleted); a disk that does not answer is not waited for longer.
  std::chrono::milliseconds fin_directo = std::chrono::seconds(1);
};

// The end of the process asked for from outside the signalling loop (a signal, the window
// closing): the loop closes the direct session at its next turn (the viewer's keys and
// buttons let go, key repeat restored, a file being received deleted; its pipeline then
// stops on the workers) and leaves. The loop's other work never waits for a write to the
// server nor on the WebRTC stack, so that turn comes at once.
class Apagado {
 public:
  // From any thread: asks for the end and waits until the direct session is closed, or no
  // loop runs, or `espera` has passed. True unless the time ran out.
  bool pedir_y_esperar(std::chrono::milliseconds espera);
  // The loop's side: `aviso` wakes the loop (from any thread), until `soltar`.
  void enlazar(std::function<void()> aviso);
  bool pedido() const;
  // The direct session is closed; the loop leaves.
  void hecho();
  void soltar();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> aviso_;
  bool enlazado_ = false;
  bool pedido_ = false;
  bool hecho_ = false;
};

// What the network thread is given when it starts, moved into it whole.
struct Arranque {
  std::string direccion;
  identidad::Identidad identidad;
  std::string equipo;
  std::string sistema;
  estado::VistaCompartida vista;
  estado::ReceptorOrdenes ordenes;
  std::shared_ptr<medios::Piezas> piezas;
  Plazos plazos = {};
  std::shared_ptr<Apagado> apagado = std::make_shared<Apagado>();
};

// The body of the thread "red": builds the run time (worker threads for the other
// subsystems' tasks) and drives the signalling session on this thread until it ends.
void hilo(Arranque a);

// One signalling session, run on an io_context driven by the calling thread alone;
// `trabajo` is the executor of the run time's workers, handed on to every direct
// session. A failure is logged and shown in the view state; there is no reconnection.
boost::asio::awaitable<void> correr(Arranque a, boost::asio::any_io_executor trabajo);

// Connects, registers and runs the loop until the server closes the connection, every
// sender of `ordenes` is gone, or a read or write fails (the error is returned).
// `apagado`: the end of the process asked from outside (the loop then leaves with success).
boost::asio::awaitable<comun::Hecho> conversar(std::string direccion, std::string equipo, std::string sistema,
                                               identidad::Identidad& identidad, estado::VistaCompartida vista,
                                               estado::ReceptorOrdenes& ordenes, medios::Piezas& piezas,
                                               boost::asio::any_io_executor trabajo, const Plazos& plazos,
                                               Apagado& apagado);

// Where the workers make the direct sessions of one connection (defined in red_sesion.cpp).
struct Taller;

// A direct session made on the workers, handed back to the loop (its fourth source).
struct Abierto {
  std::string sesion;
  std::uint64_t numero = 0;
  std::optional<std::string> sin_pantalla;  // the screen source did not start: why
  std::optional<comun::Error> error;         // the answer failed
  std::unique_ptr<medios::Directo> directo;  // dropping it closes it
};

// The loop's record of the current connection; only the loop touches it.
struct EnCurso {
  std::string equipo;
  std::string sistema;
  std::vector<senal::ServidorIce> ice;
  std::optional<std::pair<std::string, std::string>> oferta;  // (session id, SDP) kept until consent
  std::optional<std::string> sesion;                          // the session the user accepted
  std::vector<nlohmann::json> candidatos;                     // the viewer's, while no direct session exists
  // The queued candidates belong to the session whose direct session may come next: the
  // newest request shown or accepted. They stay within a bound; what is dropped is logged.
  std::optional<std::string> solicitada;  // the newest session shown to the user or accepted
  std::string sesion_candidatos;
  std::size_t bytes_candidatos = 0;
  bool candidatos_de_mas = false;
  std::unique_ptr<medios::Directo> directo;
  // The open direct session's number and session id: a broken-link report ends the
  // session only when it names both, so a replaced direct session's late report is ignored.
  std::uint64_t numero = 0;
  std::string sesion_directo;
  std::uint64_t ultimo_numero = 0;  // numbers are never reused on one connection
  // The direct session being made on the workers (its number; 0: none): a result that
  // carries another number comes from an opening given up on, and is closed.
  std::uint64_t abriendo = 0;
  bool rota_al_abrir = false;  // its link broke before its result came back
  std::shared_ptr<Taller> taller;  // made with the first consent
  bool con_piezas = false;         // the workers may hold a screen source and an input applier
  // What the direct session being made or open sends the server (its answer, its local
  // candidates): taken only while it is that session, so nothing of an ended one goes out.
  std::optional<comun::Receptor<senal::Saliente>> salida_directo;
  // A "registrar" went out and its "registrado" (or "error") has not come yet.
  bool registro_pedido = false;

  static EnCurso nuevo(std::string equipo, std::string sistema);
  // Closes and forgets everything of the current session (the ICE list stays); an opening on
  // its way is given up, and what was made for it goes.
  void olvidar_sesion();
  // Takes the open direct session out of the record and closes it (nothing when none is open).
  std::unique_ptr<medios::Directo> cerrar_directo();
  // Keeps one of the viewer's candidates until its direct session exists.
  void guardar_candidato(const std::string& sesion, nlohmann::json candidato);
  // Hands over the kept candidates (the list is empty afterwards).
  std::vector<nlohmann::json> tomar_candidatos();
};

// What the loop lends every handler.
struct Lazos {
  identidad::Identidad& identidad;
  estado::VistaCompartida vista;
  comun::Emisor<senal::Saliente> salida;
  comun::Emisor<medios::Rota> rotas;
  medios::Piezas& piezas;
  boost::asio::any_io_executor trabajo;
  comun::Emisor<Abierto> abiertos;  // the workers hand each opened direct session back here
  std::chrono::milliseconds plazo_respuesta = medios::kPlazoPila;
  std::function<void()> despertar;  // wakes the loop (from any thread)
};

// One change of the shared view state under its lock; a poisoned lock logs
// "Estado inaccesible: {}" (target "tolmira_agente::red") and the change is dropped.
template <typename F>
void anotar(const estado::VistaCompartida& vista, F&& cambio) {
  estado::anotar(vista, "tolmira_agente::red", std::forward<F>(cambio));
}

// The handlers of the loop; each runs to its end on the loop's thread, failures logged.
void atender(senal::Entrante mensaje, Lazos& l, EnCurso& e);
void obedecer(estado::Orden orden, Lazos& l, EnCurso& e);
// Starts the answer on the workers; its result comes back on `abiertos`, for al_abrir.
void abrir_directo(std::string sesion, std::string sdp, Lazos& l, EnCurso& e);
void al_abrir(Abierto a, Lazos& l, EnCurso& e);
// Starts making the screen source and the input applier of `sesion` on the workers (at
// consent: they are ready when the viewer's offer comes).
void preparar_piezas(const std::string& sesion, Lazos& l, EnCurso& e);
void terminar(Lazos& l, EnCurso& e);
// A broken direct connection reported on `rotas`.
void atender_rota(medios::Rota rota, Lazos& l, EnCurso& e);

}  // namespace red
