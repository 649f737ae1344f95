// What the benchmarks read of a process from /proc: its CPU time and its memory figures.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace proc {

// CPU seconds of process p (all its threads, user and system); -1 when it cannot be read.
inline double cpu_de(pid_t p) {
  std::ifstream f("/proc/" + std::to_string(p) + "/stat");
  std::string l;
  std::getline(f, l);
  const auto cierre = l.rfind(')');  // the command may hold spaces and parentheses
  if (cierre == std::string::npos) return -1;
  std::istringstream r(l.substr(cierre + 2));
  std::string campo;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && r >> campo; ++i) {
    if (i == 14) utime = std::stoull(campo);
    if (i == 15) stime = std::stoull(campo);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One line of /proc/p/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is not there.
inline long memoria_de(pid_t p, const char* clave) {
  std::ifstream f("/proc/" + std::to_string(p) + "/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(clave, 0) == 0) return std::atol(l.c_str() + std::strlen(clave));
  return -1;
}

}  // namespace proc
