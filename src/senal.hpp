// The signalling vocabulary: messages to and from the server, ICE server entries,
// the server address and the machine data sent at registration.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "comun.hpp"

namespace senal {

// The agent's version, as CMake's project() states it (the build defines TOLMIRA_VERSION).
inline constexpr const char* kVersion = TOLMIRA_VERSION;

// The stack-neutral ICE-server record (RTCIceServer): URLs, user name, credential
// and the credential type, which is always "password".
struct IceWebrtc {
  enum class Credencial { Password };
  std::vector<std::string> urls;
  std::string usuario;
  std::string credencial;
  Credencial tipo = Credencial::Password;
  bool operator==(const IceWebrtc&) const = default;
};

// One ICE server entry as the server hands it out.
struct ServidorIce {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const ServidorIce&) const = default;

  // The WebRTC stack's ICE-server record for this entry.
  IceWebrtc a_webrtc() const;
};

// The ICE candidate-initialisation record (RTCIceCandidateInit).
struct CandidatoIce {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const CandidatoIce&) const = default;
};

// Reads a candidate-initialisation record from a generic JSON value.
comun::Resultado<CandidatoIce> leer_candidato(const nlohmann::json& valor);
// The JSON object of a candidate record (keys sorted: candidate, sdpMLineIndex, sdpMid,
// usernameFragment; absent optionals written as null).
nlohmann::json a_json(const CandidatoIce& c);

// ---- agent to server ----
namespace saliente {
struct Registrar {
  std::string id;
  std::string clave_hash;
  std::string equipo;
  std::string sistema;
  std::string version = kVersion;
  bool operator==(const Registrar&) const = default;
};
struct RespuestaSesion {
  std::string sesion;
  bool acepta = false;
  std::optional<std::string> motivo;
  bool operator==(const RespuestaSesion&) const = default;
};
struct Respuesta {
  std::string sesion;
  std::string sdp;
  bool operator==(const Respuesta&) const = default;
};
struct Candidato {
  std::string sesion;
  nlohmann::json candidato;
  bool operator==(const Candidato&) const = default;
};
struct Cortar {
  std::string sesion;
  std::string por_quien = "agente";
  bool operator==(const Cortar&) const = default;
};
}  // namespace saliente

using Saliente = std::variant<saliente::Registrar, saliente::RespuestaSesion, saliente::Respuesta,
                              saliente::Candidato, saliente::Cortar>;

// One compact JSON text; cannot fail.
std::string escribir(const Saliente& m);

// ---- server to agent ----
namespace entrante {
struct Registrado {
  std::string id;
  std::vector<ServidorIce> ice;
  bool operator==(const Registrado&) const = default;
};
struct SolicitudSesion {
  std::string sesion;
  std::vector<ServidorIce> ice;
  bool operator==(const SolicitudSesion&) const = default;
};
struct Oferta {
  std::string sesion;
  std::string sdp;
  bool operator==(const Oferta&) const = default;
};
struct Respuesta {
  std::string sesion;
  std::string sdp;
  bool operator==(const Respuesta&) const = default;
};
struct Candidato {
  std::string sesion;
  nlohmann::json candidato;
  bool operator==(const Candidato&) const = default;
};
struct Cortar {
  std::string sesion;
  std::string por_quien;
  std::optional<std::string> motivo;
  bool operator==(const Cortar&) const = default;
};
struct Error {
  std::string motivo;
  std::optional<std::string> detalle;
  bool operator==(const Error&) const = default;
};
}  // namespace entrante

using Entrante = std::variant<entrante::Registrado, entrante::SolicitudSesion, entrante::Oferta,
                              entrante::Respuesta, entrante::Candidato, entrante::Cortar, entrante::Error>;

// Reads one incoming text; the error names the problem and its position. `tipo`, when
// given, receives the kind the text names when it is one of the kinds above, also when a
// field of it is refused (empty otherwise).
comun::Resultado<Entrante> leer(std::string_view texto, std::string* tipo = nullptr);

// A text from the server, or a library's record, as a log line may quote it: the values of
// "username" and "credential" (the TURN servers' user names and passwords), the user name and
// password of an ICE entry in list form, and the user part of every turn: or turns: URL (up to
// its "@"), replaced by *** wherever they stand, also in a text that is not valid JSON.
// Everything else is kept as it is (escaping and cutting are citar's).
std::string sin_credenciales(std::string_view texto);

// The signalling server's address: TOLMIRA_SERVIDOR when set and not blank, else the built-in default.
std::string direccion_del_servidor();

// The server's address taken apart for the connection: the one reading of an address,
// which the check below makes too, so that the host checked is the host connected.
struct Direccion {
  bool segura = true;     // "wss://"; else "ws://"
  std::string host;       // without brackets
  std::string puerto;     // "443" or "80" when the address has none
  std::string anfitrion;  // the Host header: the authority as written, without a user part
  std::string ruta;       // the request target; a fragment never goes to the server
};
// The address's parts, or the refusal's message for the user: the check below, then what
// a connection needs (a host, a port from 1 to 65535 when one is written).
comun::Resultado<Direccion> direccion_de(std::string_view direccion);
// Nothing when the address may be used; otherwise the message for the user. "wss://" is
// accepted; "ws://" only for the host "localhost", "127.0.0.1" or "[::1]" (the host after a
// user part, and an address with a user part is refused).
comun::Hecho comprobar_direccion(std::string_view direccion);

struct Equipo {
  std::string nombre;   // host name, or "desconocido"
  std::string sistema;  // one-line operating-system description
};
Equipo datos_del_equipo();
// The one-line system description from the contents of os-release and uname's system
// name, release and machine: "<NAME> <VERSION_ID as three numbers> (<VARIANT>)
// (<VERSION_CODENAME>) [64-bit|32-bit|unknown bitness]", each part only when known; without
// os-release the kernel's name and release stand in. Never empty.
std::string describir_sistema(std::string_view os_release, std::string_view nombre_nucleo,
                              std::string_view version_nucleo, std::string_view maquina);

}  // namespace senal
