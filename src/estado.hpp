// The view state that the network side and the window share, and the window's commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "comun.hpp"

namespace estado {

// The connection state; chooses the window's screen.
struct Conectando {
  bool operator==(const Conectando&) const = default;
};
struct Listo {
  bool operator==(const Listo&) const = default;
};
struct Solicitud {
  std::string sesion;
  bool operator==(const Solicitud&) const = default;
};
struct EnSesion {
  std::string sesion;
  bool operator==(const EnSesion&) const = default;
};
struct SinConexion {
  std::string mensaje;
  bool operator==(const SinConexion&) const = default;
};
using Estado = std::variant<Conectando, Listo, Solicitud, EnSesion, SinConexion>;

struct LineaChat {
  std::string texto;
  bool del_otro = false;  // true on lines received from the viewer
  bool operator==(const LineaChat&) const = default;
};

enum class EstadoTransferencia : std::uint8_t {
  EsperandoRespuesta = 0,
  Mandando = 1,
  Llegando = 2,
  Entregado = 3,
  NoAceptado = 4,
  Cancelado = 5,
};

struct Transferencia {
  std::string id;
  std::string nombre;
  std::optional<std::string> ruta;
  std::uint64_t tamano = 0;
  std::uint64_t hecho = 0;
  bool entrante = false;
  EstadoTransferencia estado = EstadoTransferencia::EsperandoRespuesta;
  bool operator==(const Transferencia&) const = default;
};

// At most this many chat lines are kept; older ones are dropped first.
inline constexpr std::size_t kMaxLineasChat = 1000;

struct Vista {
  std::string id;
  std::string clave;
  std::string equipo;
  std::string sistema;
  Estado estado = Conectando{};
  std::vector<LineaChat> chat;
  std::vector<Transferencia> transferencias;
  std::optional<Transferencia> oferta_archivo;
  std::string aviso;
  bool canal_abierto = false;

  // Clears the session part: channel flag, chat, transfers, pending offer, notice.
  void olvidar_sesion();
  // Appends a chat line, keeping only the newest kMaxLineasChat.
  void agregar_chat(LineaChat linea);
};

// The one shared view state: one poisoning mutex, shared by reference counting.
using VistaCompartida = std::shared_ptr<comun::Envenenable<Vista>>;
VistaCompartida nueva_vista(Vista inicial);

// Logs ERROR "Estado inaccesible: {}" under `objetivo` with the lock's error.
void avisar_inaccesible(std::string_view objetivo, const comun::Error& error);

// One update of the shared view state, under its lock and nothing else. When the lock is
// poisoned the update is dropped (with the values it carries) and ERROR "Estado inaccesible: {}"
// is logged under `objetivo`. True when the update was applied.
template <typename F>
bool anotar(const VistaCompartida& vista, std::string_view objetivo, F&& cambio) {
  auto r = vista->con(std::forward<F>(cambio));
  if (r) return true;
  avisar_inaccesible(objetivo, r.error());
  return false;
}

// The window's commands to the network thread.
namespace orden {
struct Aceptar {
  std::string sesion;
};
struct Rechazar {
  std::string sesion;
};
struct Cortar {
  std::string sesion;
};
struct Chat {
  std::string texto;
};
struct AceptarArchivo {
  std::string id;
};
struct RechazarArchivo {
  std::string id;
};
// A file to send. `sesion` is the session shown when it was picked or dropped, so
// that a file chosen for one session is never sent in a later one.
struct MandarArchivo {
  std::string ruta;
  std::string sesion;
};
}  // namespace orden

using Orden = std::variant<orden::Aceptar, orden::Rechazar, orden::Cortar, orden::Chat, orden::AceptarArchivo,
                           orden::RechazarArchivo, orden::MandarArchivo>;

using EmisorOrdenes = comun::Emisor<Orden>;
using ReceptorOrdenes = comun::Receptor<Orden>;

// The session id an Estado carries (Solicitud, EnSesion), or nothing.
std::optional<std::string> sesion_de(const Estado& e);

}  // namespace estado
