// Drives tests/visor.py (the independent aiortc viewer) as a child process: commands
// as JSON lines on its standard input, its reports read back line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pruebas {

class Visor {
 public:
  using json = nlohmann::json;

  // `guion`: the viewer's script in tests/ (the aiortc viewer, or visor_chromium.py).
  explicit Visor(const std::vector<std::string>& argumentos, const std::string& guion = "visor.py") {
    // The arguments are laid out before the fork: the child of a process with other threads
    // (the agent's, one of them perhaps inside malloc) must not allocate before its exec.
    std::vector<std::string> a = {"/usr/bin/python3", std::string(TOLMIRA_PRUEBAS_DIR) + "/" + guion};
    a.insert(a.end(), argumentos.begin(), argumentos.end());
    std::vector<char*> v;
    for (auto& s : a) v.push_back(s.data());
    v.push_back(nullptr);
    int entrada[2], salida[2];
    if (pipe2(entrada, O_CLOEXEC) != 0 || pipe2(salida, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(entrada[0], STDIN_FILENO);
      dup2(salida[1], STDOUT_FILENO);
      execv(v[0], v.data());
      _exit(127);
    }
    close(entrada[0]);
    close(salida[1]);
    escribir_ = entrada[1];
    leer_ = salida[0];
    lector_ = std::thread([this] { leer(); });
  }
  ~Visor() {
    cerrar_entrada();
    if (pid_ > 0) {
      for (int i = 0; i < 50 && !terminado(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!terminado()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (lector_.joinable()) lector_.join();
    if (leer_ >= 0) close(leer_);
  }
  Visor(const Visor&) = delete;
  Visor& operator=(const Visor&) = delete;

  void mandar(const json& j) {
    const std::string s = j.dump() + "\n";
    if (escribir_ >= 0) (void)!write(escribir_, s.data(), s.size());
  }
  // The first report not yet taken that satisfies `cumple`, waiting up to `espera`.
  std::optional<json> esperar(const std::function<bool(const json&)>& cumple, std::chrono::milliseconds espera) {
    std::unique_lock<std::mutex> g(m_);
    const auto hasta = std::chrono::steady_clock::now() + espera;
    while (true) {
      for (auto it = pendientes_.begin(); it != pendientes_.end(); ++it) {
        if (cumple(*it)) {
          json j = std::move(*it);
          pendientes_.erase(it);
          return j;
        }
      }
      if (fin_ || cv_.wait_until(g, hasta) == std::cv_status::timeout) {
        if (fin_ || std::chrono::steady_clock::now() >= hasta) {
          for (auto& j : pendientes_)
            if (cumple(j)) return j;
          return std::nullopt;
        }
      }
    }
  }
  std::optional<json> esperar(const std::string& t, std::chrono::milliseconds espera) {
    return esperar([&](const json& j) { return j.value("t", "") == t; }, espera);
  }
  // Sends a command and waits for the report of the same kind.
  std::optional<json> preguntar(const json& orden, std::chrono::milliseconds espera = std::chrono::seconds(10)) {
    const std::string t = orden.value("t", "");
    mandar(orden);
    return esperar(t, espera);
  }
  // Polls the viewer's state until `cumple` holds.
  std::optional<json> esperar_estado(const std::function<bool(const json&)>& cumple, std::chrono::milliseconds espera) {
    const auto hasta = std::chrono::steady_clock::now() + espera;
    while (std::chrono::steady_clock::now() < hasta) {
      auto e = preguntar({{"t", "estado"}}, std::chrono::seconds(5));
      if (e && cumple(*e)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  void matar() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void cerrar_entrada() {
    if (escribir_ >= 0) close(escribir_);
    escribir_ = -1;
  }

 private:
  bool terminado() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void leer() {
    std::string resto;
    char buf[65536];
    ssize_t n;
    while ((n = read(leer_, buf, sizeof buf)) > 0) {
      resto.append(buf, static_cast<std::size_t>(n));
      std::size_t p;
      while ((p = resto.find('\n')) != std::string::npos) {
        std::string linea = resto.substr(0, p);
        resto.erase(0, p + 1);
        auto j = json::parse(linea, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        std::lock_guard<std::mutex> g(m_);
        pendientes_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(m_);
    fin_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int escribir_ = -1;
  int leer_ = -1;
  std::thread lector_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<json> pendientes_;
  bool fin_ = false;
};

}  // namespace pruebas
