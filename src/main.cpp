// Start-up of the agent: logging, what the network side needs, the shared view state,
// the command channel, the network thread "red", then the window on this thread.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "comun.hpp"
#include "estado.hpp"
#include "identidad.hpp"
#include "medios.hpp"
#include "red.hpp"
#include "registro.hpp"
#include "senal.hpp"
#include "ventana.hpp"
#include "x11.hpp"

namespace {

// Leaves at once without running static destructors: the network thread, its run time
// and the capture may still be running and must not see their globals torn down.
[[noreturn]] void salir(int codigo) {
  registro::vaciar();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(codigo);
}

void* cuerpo_de_red(void* p) {
  std::unique_ptr<red::Arranque> a(static_cast<red::Arranque*>(p));
  pthread_setname_np(pthread_self(), "red");
  red::hilo(std::move(*a));
  return nullptr;
}

}  // namespace

int main() {
  // The agent outlives whoever reads its log: a closed pipe on standard output only
  // drops the lines written to it, and sockets report EPIPE as an error.
  std::signal(SIGPIPE, SIG_IGN);
  comun::devolver_bloques_grandes();
  if (auto r = registro::instalar(); !r) {
    std::fprintf(stderr, "no se pudo instalar el registro: %s\n", r.error().descripcion().c_str());
    std::_Exit(1);
  }
  // Before any Xlib use, also GLFW's: the capture and the input applier use Xlib from
  // their own threads.
  x11::preparar();

  std::string direccion = senal::direccion_del_servidor();
  identidad::Identidad identidad = identidad::Identidad::cargar();
  senal::Equipo equipo = senal::datos_del_equipo();
  registro::de("tolmira_agente")->info("Arrancando en {} — {}", equipo.nombre, equipo.sistema);

  estado::Vista inicial;
  inicial.estado = estado::Conectando{};
  inicial.clave = identidad.clave;
  inicial.equipo = equipo.nombre;
  inicial.sistema = equipo.sistema;
  estado::VistaCompartida vista = estado::nueva_vista(std::move(inicial));

  auto [ordenes, receptor] = comun::Canal<estado::Orden>::nuevo();

  auto arranque = std::make_unique<red::Arranque>(red::Arranque{
      std::move(direccion), std::move(identidad), equipo.nombre, equipo.sistema, vista, std::move(receptor),
      medios::enlace_del_sistema()});
  pthread_t hilo;
  const int e = pthread_create(&hilo, nullptr, cuerpo_de_red, arranque.get());
  if (e != 0) {
    std::fprintf(stderr, "no se pudo crear el hilo de red: %s\n", std::strerror(e));
    salir(1);
  }
  arranque.release();  // the thread owns it now
  pthread_detach(hilo);

  comun::Hecho r = ventana::Ventana::correr(std::move(vista), std::move(ordenes));
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().descripcion().c_str());
    salir(1);
  }
  salir(0);
}
