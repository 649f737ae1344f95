// The built agent from outside: its standard output piped into a reader that goes away
// after the first line, as `tolmira-agente | head -n 1` does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ayuda_red.hpp"
#include "ayuda_xvfb.hpp"
#include "comun.hpp"

namespace {

namespace fs = std::filesystem;
using ayuda_red::json;
using namespace std::chrono_literals;

// Starts `argv` with the given environment and standard input and output; -1 on failure.
pid_t lanzar(std::vector<std::string> argv, const std::vector<std::string>& entorno, int entrada, int salida) {
  std::vector<char*> a, e;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  std::vector<std::string> copia = entorno;
  for (auto& x : copia) e.push_back(x.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, entrada, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&acciones, salida, STDOUT_FILENO);
  // The test ignores SIGPIPE for itself; the child starts as a user's program would.
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t por_defecto;
  sigemptyset(&por_defecto);
  sigaddset(&por_defecto, SIGPIPE);
  posix_spawnattr_setsigdefault(&atributos, &por_defecto);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &acciones, &atributos, a.data(), e.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acciones);
  return pid;
}

bool vivo(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

TEST(RedAgente, SobreviveAQuienLeeSuRegistro) {
  const std::string agente = std::string(TOLMIRA_BINARIOS_DIR) + "/tolmira-agente";
  if (::access(agente.c_str(), X_OK) != 0) GTEST_SKIP() << "falta " << agente;
  ayuda_red::preparar_entorno();
  ayuda_xvfb::Xvfb x(ayuda_xvfb::Opciones{.extra = {"+extension", "GLX"}, .poner_display = false});
  ASSERT_TRUE(x.arrancado());
  ayuda_red::ServidorSenal s(ayuda_red::Tls::Ninguno);
  ASSERT_TRUE(s.listo()) << s.error();

  const fs::path carpeta = ayuda_red::carpeta() / "agente";
  fs::create_directories(carpeta / "datos" / "Tolmira" / "Tolmira" / "data");
  std::ofstream(carpeta / "datos" / "Tolmira" / "Tolmira" / "data" / "id") << "987654321";
  const fs::path primera = carpeta / "primera-linea.txt";

  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  const int nada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int archivo = ::open(primera.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::vector<std::string> entorno = {"DISPLAY=" + x.pantalla(), "LIBGL_ALWAYS_SOFTWARE=1",
                                            "TOLMIRA_SERVIDOR=" + s.url(),
                                            "XDG_DATA_HOME=" + (carpeta / "datos").string(), "NO_COLOR=1",
                                            "HOME=" + carpeta.string(), "PATH=/usr/bin:/bin"};
  const pid_t head = lanzar({"head", "-n", "1"}, entorno, tubo[0], archivo);
  pid_t pid = lanzar({agente}, entorno, nada, tubo[1]);
  ::close(tubo[0]);
  ::close(tubo[1]);
  ::close(nada);
  ::close(archivo);
  ASSERT_GT(head, 0);
  ASSERT_GT(pid, 0);
  comun::AlSalir parar([&] {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  });

  // The first line is the start-up line; the reader leaves after it.
  int st = 0;
  ASSERT_TRUE(ayuda_red::esperar([&] { return ::waitpid(head, &st, WNOHANG) == head; }, 30s));
  std::ifstream f(primera);
  std::string linea;
  std::getline(f, linea);
  EXPECT_NE(linea.find(" INFO tolmira_agente: Arrancando en "), std::string::npos) << linea;

  // Every later log line meets a closed pipe: the agent registers all the same, with the
  // ID from its file, and answers a cut with a new registration.
  auto r = s.trama(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["tipo"], "registrar");
  EXPECT_EQ((*r)["id"], "987654321");
  ASSERT_TRUE(s.mandar({{"tipo", "registrado"}, {"id", "987654321"}, {"ice", json::array()}}));
  ASSERT_TRUE(s.mandar({{"tipo", "cortar"}, {"sesion", "s1"}, {"porQuien", "servidor"}}));
  r = s.trama(30s);
  ASSERT_TRUE(r) << "no new registrar after the cut";
  EXPECT_EQ((*r)["tipo"], "registrar");
  EXPECT_NE((*r)["claveHash"], json(nullptr));
  EXPECT_TRUE(vivo(pid)) << "the agent died with its log reader";
}

}  // namespace
