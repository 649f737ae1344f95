// Runs a piece of a test in a child process and hands back what it wrote on standard
// output: the way to see log lines exactly as the agent prints them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace pruebas {

struct Salida {
  std::string texto;
  int estado = -1;  // the child's exit status
};

inline Salida salida_de_hija(const std::function<void()>& cuerpo) {
  int tubo[2];
  if (pipe(tubo) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(tubo[0]);
    dup2(tubo[1], STDOUT_FILENO);
    close(tubo[1]);
    cuerpo();
    std::fflush(stdout);
    _exit(0);
  }
  close(tubo[1]);
  Salida s;
  char buf[4096];
  ssize_t n;
  while ((n = read(tubo[0], buf, sizeof buf)) > 0) s.texto.append(buf, static_cast<std::size_t>(n));
  close(tubo[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  s.estado = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

}  // namespace pruebas
