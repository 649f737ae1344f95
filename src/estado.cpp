// The view state's own operations: forgetting a session, the bounded chat, the shared
// handle, the session id of a state, and the log line of a poisoned state.
#include "estado.hpp"

#include "registro.hpp"

namespace estado {

void Vista::olvidar_sesion() {
  canal_abierto = false;
  chat.clear();
  transferencias.clear();
  oferta_archivo.reset();
  aviso.clear();
}

void Vista::agregar_chat(LineaChat linea) {
  chat.push_back(std::move(linea));
  if (chat.size() > kMaxLineasChat) chat.erase(chat.begin(), chat.begin() + (chat.size() - kMaxLineasChat));
}

VistaCompartida nueva_vista(Vista inicial) {
  return std::make_shared<comun::Envenenable<Vista>>(std::move(inicial));
}

void avisar_inaccesible(std::string_view objetivo, const comun::Error& error) {
  registro::de(objetivo)->error("Estado inaccesible: {}", error.mensaje());
}

std::optional<std::string> sesion_de(const Estado& e) {
  if (auto s = std::get_if<Solicitud>(&e)) return s->sesion;
  if (auto s = std::get_if<EnSesion>(&e)) return s->sesion;
  return std::nullopt;
}

}  // namespace estado
