// A private X server for tests and benchmarks: Xvfb on a display number of its own choosing
// (-displayfd), so programs running side by side never clash; stopped with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace ayuda_xvfb {

struct Opciones {
  std::string geometria = "1280x720x24";  // the one screen, WIDTHxHEIGHTxDEPTH
  std::vector<std::string> extra;         // further arguments, e.g. {"+extension", "GLX"}
  bool poner_display = true;              // point DISPLAY at the new server
  bool callar = true;                     // Xvfb's own messages to /dev/null
};

class Xvfb {
 public:
  Xvfb() : Xvfb(Opciones{}) {}
  explicit Xvfb(Opciones o) {
    int tubo[2];
    if (pipe(tubo) != 0) return;
    // -noreset: the server (and the root window) stays as it is when its last client leaves.
    std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(tubo[1]), "-screen", "0",
                                     o.geometria, "-nolisten", "tcp",                   "-noreset"};
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addclose(&acciones, tubo[0]);
    if (o.callar) posix_spawn_file_actions_addopen(&acciones, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int r = posix_spawnp(&pid_, "Xvfb", &acciones, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acciones);
    close(tubo[1]);
    if (r != 0) {
      close(tubo[0]);
      pid_ = -1;
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string numero;
    char c;
    pollfd p{tubo[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(tubo[0], &c, 1) == 1 && c != '\n') numero += c;
    close(tubo[0]);
    if (numero.empty()) {
      matar();
      return;
    }
    pantalla_ = ":" + numero;
    if (o.poner_display) setenv("DISPLAY", pantalla_.c_str(), 1);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { matar(); }

  // Stops the server now (a test may do so to see a lost display handled).
  void matar() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool arrancado() const { return !pantalla_.empty(); }
  const std::string& pantalla() const { return pantalla_; }  // ":N", empty when it did not start
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string pantalla_;
};

}  // namespace ayuda_xvfb
