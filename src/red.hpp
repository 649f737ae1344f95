// The network thread: the signalling session over a secure WebSocket and the session control.
#pragma once

#include <memory>
#include <string>

#include "estado.hpp"
#include "identidad.hpp"
#include "medios.hpp"

namespace red {

// What the network thread is given when it starts, moved into it whole.
struct Arranque {
  std::string direccion;
  identidad::Identidad identidad;
  std::string equipo;
  std::string sistema;
  estado::VistaCompartida vista;
  estado::ReceptorOrdenes ordenes;
  std::shared_ptr<medios::Enlace> enlace;
};

// The body of the thread "red": builds the run time (worker threads for the other
// subsystems' tasks) and drives the signalling session on this thread until it ends.
void hilo(Arranque a);

}  // namespace red
