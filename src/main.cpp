// Start-up of the agent: logging, what the network side needs, the shared view state,
// the command channel, the network thread "red", then the window on this thread.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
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

// How long the end waits for the direct session to close before the process goes anyway.
constexpr auto kPlazoDelFin = std::chrono::milliseconds(1500);

// The end of the process, from the window closing or from SIGTERM, SIGHUP or SIGINT: the
// direct session closes first (what the viewer held down is let go, key repeat comes back,
// a file being received is deleted), then the process leaves.
void cerrar_la_sesion(red::Apagado& apagado) {
  if (!apagado.pedir_y_esperar(kPlazoDelFin))
    registro::de("tolmira_agente")->warn("La sesion no termino de cerrarse en {} ms; se sale igual", kPlazoDelFin.count());
}

// How long a second end signal waits for the first one's release of what the viewer holds
// down (it takes milliseconds) before the process goes anyway.
constexpr auto kPlazoDeLaSegunda = std::chrono::milliseconds(300);

// The end signals: the handler only passes the signal on to the threads below through a
// pipe, the first signal to one, the second to the other; from the third on the process
// ends at once.
int tubo_de_senales[2] = {-1, -1};
int tubo_de_la_segunda[2] = {-1, -1};
std::atomic<int> senales_recibidas{0};

extern "C" void al_recibir_senal(int s) {
  const int n = senales_recibidas.fetch_add(1);
  if (n > 1) {
    struct sigaction defecto {};
    defecto.sa_handler = SIG_DFL;
    sigaction(s, &defecto, nullptr);
    raise(s);  // delivered as the handler returns
    return;
  }
  const int e = errno;
  const char c = static_cast<char>(s);
  (void)!write(n == 0 ? tubo_de_senales[1] : tubo_de_la_segunda[1], &c, 1);
  errno = e;
}

const char* nombre_de_senal(int s) { return s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "SIGINT"; }

// Dies of the signal, as a program without a handler would, so the parent sees why.
[[noreturn]] void morir_por(int s) {
  registro::vaciar();
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction defecto {};
  defecto.sa_handler = SIG_DFL;
  sigaction(s, &defecto, nullptr);
  raise(s);
  std::_Exit(128 + s);
}

int leer_senal(int fd) {
  char c = 0;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return static_cast<unsigned char>(c);
}

void atender_senales(std::shared_ptr<red::Apagado> apagado) {
  const int s = leer_senal(tubo_de_senales[0]);
  registro::de("tolmira_agente")->info("Llego {}: se cierra la sesion y el programa", nombre_de_senal(s));
  cerrar_la_sesion(*apagado);
  morir_por(s);
}

// A second signal ends the process promptly, but never before what the viewer holds down
// is let go and key repeat is back (the first step of closing the direct session).
void atender_la_segunda(std::shared_ptr<red::Apagado> apagado) {
  const int s = leer_senal(tubo_de_la_segunda[0]);
  if (!apagado->pedir_y_esperar(kPlazoDeLaSegunda))
    registro::de("tolmira_agente")->warn("Llego {} otra vez: se sale sin esperar mas", nombre_de_senal(s));
  morir_por(s);
}

// Installs the handler for the end signals and starts the two threads that serve them.
bool escuchar_senales(std::shared_ptr<red::Apagado> apagado) {
  if (pipe2(tubo_de_senales, O_CLOEXEC) != 0 || pipe2(tubo_de_la_segunda, O_CLOEXEC) != 0) return false;
  try {
    std::thread(atender_la_segunda, apagado).detach();
    std::thread(atender_senales, std::move(apagado)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction accion {};
  accion.sa_handler = al_recibir_senal;
  sigemptyset(&accion.sa_mask);
  accion.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &accion, nullptr);
  return true;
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

  auto apagado = std::make_shared<red::Apagado>();
  if (!escuchar_senales(apagado))
    registro::de("tolmira_agente")->warn("No se pudieron atender SIGTERM, SIGHUP ni SIGINT: {}",
                                         comun::texto_original(comun::error_del_sistema(errno)));

  auto arranque = std::make_unique<red::Arranque>(red::Arranque{
      std::move(direccion), std::move(identidad), equipo.nombre, equipo.sistema, vista, std::move(receptor),
      medios::piezas_del_sistema(), red::Plazos{}, apagado});
  pthread_t hilo;
  const int e = pthread_create(&hilo, nullptr, cuerpo_de_red, arranque.get());
  if (e != 0) {
    std::fprintf(stderr, "no se pudo crear el hilo de red: %s\n",
                 comun::texto_original(comun::error_del_sistema(e)).c_str());
    salir(1);
  }
  arranque.release();  // the thread owns it now
  pthread_detach(hilo);

  comun::Hecho r = ventana::Ventana::correr(std::move(vista), std::move(ordenes));
  cerrar_la_sesion(*apagado);
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().descripcion().c_str());
    salir(1);
  }
  salir(0);
}
