// Test helpers for the network side: the scripted signalling server (senal_servidor.py)
// run as a child process, the test environment (test CA, data folder), a log recorder,
// and waiting with a deadline. Every wait has a timeout: a test never hangs forever.
//
//   ayuda_red::preparar_entorno();                 // once, before any agent thread starts
//   ayuda_red::ServidorSenal s(ayuda_red::Tls::Valido);
//   ASSERT_TRUE(s.listo()) << s.error();
//   ... start the agent with s.url() ...
//   auto t = s.trama();                            // next text frame the server got, as JSON
//   s.mandar({{"tipo", "registrado"}, {"id", "123456789"}});
//   s.ping(); s.cerrar(); s.soltar(); s.sordo(); s.oir(); s.crudo("8102fffe", true); s.peticiones();
//   s.congelar(); s.descongelar();                 // the whole server process stopped: a dead path
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "registro.hpp"

extern char** environ;

namespace ayuda_red {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: sanitizer builds are slow. A wait only takes this long when a test fails.
inline constexpr std::chrono::milliseconds kEspera = 20s;

// The process's scratch folder (test CA, certificates, the agent's data folder).
inline const std::filesystem::path& carpeta() {
  static const std::filesystem::path c = [] {
    std::string plantilla = (std::filesystem::temp_directory_path() / "tolmira-red-XXXXXX").string();
    if (!mkdtemp(plantilla.data())) std::abort();
    return std::filesystem::path(plantilla);
  }();
  static const struct Borrar {
    ~Borrar() {
      std::error_code ec;
      std::filesystem::remove_all(c, ec);
    }
  } borrar;
  return c;
}

inline std::filesystem::path archivo_ca() { return carpeta() / "ca" / "ca.pem"; }

// Once per process, before any other thread runs: the agent trusts the test CA only
// through OpenSSL's standard variable, keeps its ID file in the scratch folder, and a
// closed pipe never kills the test with SIGPIPE.
inline void preparar_entorno() {
  static std::once_flag una;
  std::call_once(una, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("SSL_CERT_FILE", archivo_ca().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (carpeta() / "datos").c_str(), 1);
  });
}

// Runs f() until it holds or `espera` has passed; true when it held.
inline bool esperar(const std::function<bool()>& f, std::chrono::milliseconds espera = kEspera) {
  const auto fin = std::chrono::steady_clock::now() + espera;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------------------
// Log recorder: "LEVEL message" for every record of the agent's loggers.
// ---------------------------------------------------------------------------
class Apuntes final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The process's recorder, attached to the given targets (before their threads start).
  static std::shared_ptr<Apuntes> de(const std::vector<std::string>& objetivos = {"tolmira_agente::red",
                                                                                    "tolmira_agente"}) {
    static const auto a = std::make_shared<Apuntes>();
    static std::mutex m;
    static std::vector<std::string> puestos;
    std::lock_guard<std::mutex> g(m);
    for (const auto& o : objetivos) {
      if (std::find(puestos.begin(), puestos.end(), o) != puestos.end()) continue;
      registro::de(o)->sinks().push_back(a);
      puestos.push_back(o);
    }
    return a;
  }
  std::vector<std::string> lineas() {
    std::lock_guard<std::mutex> g(mutex_);
    return lineas_;
  }
  std::size_t cuantas() {
    std::lock_guard<std::mutex> g(mutex_);
    return lineas_.size();
  }
  // The lines from `desde` on.
  std::vector<std::string> desde(std::size_t desde) {
    std::lock_guard<std::mutex> g(mutex_);
    if (desde >= lineas_.size()) return {};
    return {lineas_.begin() + static_cast<std::ptrdiff_t>(desde), lineas_.end()};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string nivel = msg.level == spdlog::level::info    ? "INFO"
                        : msg.level == spdlog::level::warn  ? "WARN"
                        : msg.level == spdlog::level::err   ? "ERROR"
                        : msg.level == spdlog::level::debug ? "DEBUG"
                                                            : "OTRO";
    lineas_.push_back(nivel + " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lineas_;
};

// ---------------------------------------------------------------------------
// The scripted signalling server, as a child process.
// ---------------------------------------------------------------------------
enum class Tls { Valido, Autofirmado, OtroNombre, Ninguno };
inline const char* nombre_de(Tls t) {
  return t == Tls::Valido ? "valido" : t == Tls::Autofirmado ? "autofirmado" : t == Tls::OtroNombre ? "otro-nombre" : "ninguno";
}
// For test names and failure messages.
inline void PrintTo(Tls t, std::ostream* os) { *os << nombre_de(t); }

class ServidorSenal {
 public:
  explicit ServidorSenal(Tls tls = Tls::Valido, std::optional<std::string> registrar_como = std::nullopt) {
    preparar_entorno();
    int entrada[2], salida[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0 || ::pipe2(salida, O_CLOEXEC) != 0) {
      error_ = "pipe";
      return;
    }
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_adddup2(&acciones, entrada[0], 0);
    posix_spawn_file_actions_adddup2(&acciones, salida[1], 1);
    const char* modo = nombre_de(tls);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TOLMIRA_PRUEBAS_DIR) + "/senal_servidor.py",
                                     "--carpeta", (carpeta() / "ca").string(), "--tls", modo};
    if (registrar_como) {
      args.push_back("--registrar-como");
      args.push_back(*registrar_como);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = ::posix_spawn(&pid_, argv[0], &acciones, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acciones);
    ::close(entrada[0]);
    ::close(salida[1]);
    escribir_ = entrada[1];
    leer_ = salida[0];
    if (r != 0) {
      pid_ = -1;
      error_ = "no se pudo lanzar el servidor: " + std::to_string(r);
      return;
    }
    auto e = tomar([](const json& j) { return j.value("evento", "") == "escuchando"; }, kEspera);
    if (!e) {
      error_ = "el servidor no empezo a escuchar";
      return;
    }
    url_ = (*e)["url"].get<std::string>();
    puerto_ = (*e)["puerto"].get<int>();
  }

  ~ServidorSenal() {
    descongelar();
    if (escribir_ >= 0) ::close(escribir_);  // end of input: the server leaves
    if (pid_ > 0) {
      int estado = 0;
      bool fuera = esperar([&] { return ::waitpid(pid_, &estado, WNOHANG) == pid_; }, 5s);
      if (!fuera) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &estado, 0);
      }
    }
    if (leer_ >= 0) ::close(leer_);
  }
  ServidorSenal(const ServidorSenal&) = delete;
  ServidorSenal& operator=(const ServidorSenal&) = delete;

  bool listo() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  int puerto() const { return puerto_; }

  // The next event of any kind, in order.
  std::optional<json> evento(std::chrono::milliseconds espera = kEspera) {
    return tomar([](const json&) { return true; }, espera);
  }
  // The next text frame the server received, parsed as JSON (a frame that is not JSON
  // comes back as a JSON string). Other events are skipped over, not lost.
  std::optional<json> trama(std::chrono::milliseconds espera = kEspera) {
    auto e = tomar([](const json& j) { return j.value("evento", "") == "texto"; }, espera);
    if (!e) return std::nullopt;
    const std::string datos = (*e)["datos"].get<std::string>();
    auto j = json::parse(datos, nullptr, false);
    if (j.is_discarded()) return json(datos);
    return j;
  }
  // The next text frame exactly as received.
  std::optional<std::string> trama_cruda(std::chrono::milliseconds espera = kEspera) {
    auto e = tomar([](const json& j) { return j.value("evento", "") == "texto"; }, espera);
    if (!e) return std::nullopt;
    return (*e)["datos"].get<std::string>();
  }
  // Waits for the next event named `nombre` ("conectado", "cerrado", ...).
  std::optional<json> esperar_evento(const std::string& nombre, std::chrono::milliseconds espera = kEspera) {
    return tomar([&](const json& j) { return j.value("evento", "") == nombre; }, espera);
  }

  // Commands; each returns once the server has carried it out (false on failure or timeout).
  bool mandar(const json& mensaje) { return orden({{"orden", "mandar"}, {"json", mensaje}}); }
  bool mandar_texto(const std::string& texto) { return orden({{"orden", "mandar"}, {"texto", texto}}); }
  // Without waiting for the frame to leave (frames still leave in order).
  bool mandar_suelto(const json& mensaje) { return orden({{"orden", "mandar"}, {"json", mensaje}, {"suelto", true}}); }
  bool mandar_binario(const std::string& hex) { return orden({{"orden", "binario"}, {"hex", hex}}); }
  bool ping() { return orden({{"orden", "ping"}}); }
  bool cerrar(int codigo = 1000, const std::string& razon = "") {
    return orden({{"orden", "cerrar"}, {"codigo", codigo}, {"razon", razon}});
  }
  // Bytes written on the connection as they are; `sordo`: the client is no longer read.
  bool crudo(const std::string& hex, bool sordo) { return orden({{"orden", "crudo"}, {"hex", hex}, {"sordo", sordo}}); }
  bool soltar() { return orden({{"orden", "soltar"}}); }
  // Stops reading the client (a small receive buffer, reads paused), and reads again.
  bool sordo() { return orden({{"orden", "sordo"}}); }
  bool oir() { return orden({{"orden", "oir"}}); }
  // The server process stopped (SIGSTOP) and let go on: its kernel still takes the bytes,
  // but nothing is answered, not even a WebSocket ping. What a dead path looks like.
  bool congelar() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  bool descongelar() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }
  // How many WebSocket upgrade requests ever reached the server; -1 on timeout.
  int peticiones() {
    if (!escribir_linea(json{{"orden", "cuenta"}}.dump())) return -1;
    auto e = tomar([](const json& j) { return j.value("evento", "") == "cuenta"; }, kEspera);
    return e ? (*e)["peticiones"].get<int>() : -1;
  }
  bool orden(const json& o) {
    if (!escribir_linea(o.dump())) return false;
    const std::string nombre = o["orden"].get<std::string>();
    auto e = tomar(
        [&](const json& j) {
          const std::string ev = j.value("evento", "");
          return (ev == "hecho" || ev == "fallo") && j.value("orden", "") == nombre;
        },
        kEspera);
    if (!e) return false;
    if ((*e)["evento"] == "fallo") ultimo_fallo_ = (*e).value("mensaje", "");
    return (*e)["evento"] == "hecho";
  }
  const std::string& ultimo_fallo() const { return ultimo_fallo_; }

 private:
  bool escribir_linea(std::string linea) {
    linea += '\n';
    std::size_t hecho = 0;
    while (hecho < linea.size()) {
      const ssize_t n = ::write(escribir_, linea.data() + hecho, linea.size() - hecho);
      if (n <= 0) return false;
      hecho += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The first event (kept ones first) that satisfies `f`; the others stay kept, in order.
  std::optional<json> tomar(const std::function<bool(const json&)>& f, std::chrono::milliseconds espera) {
    for (auto it = guardados_.begin(); it != guardados_.end(); ++it) {
      if (f(*it)) {
        json j = std::move(*it);
        guardados_.erase(it);
        return j;
      }
    }
    const auto fin = std::chrono::steady_clock::now() + espera;
    for (;;) {
      while (auto linea = linea_lista()) {
        auto j = json::parse(*linea, nullptr, false);
        if (j.is_discarded()) continue;
        if (f(j)) return j;
        guardados_.push_back(std::move(j));
      }
      const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (falta.count() <= 0 || leer_ < 0) return std::nullopt;
      pollfd p{leer_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(falta.count()));
      if (r <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(leer_, buf, sizeof buf);
      if (n <= 0) {
        ::close(leer_);
        leer_ = -1;
        continue;
      }
      pendiente_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> linea_lista() {
    const auto p = pendiente_.find('\n');
    if (p == std::string::npos) return std::nullopt;
    std::string l = pendiente_.substr(0, p);
    pendiente_.erase(0, p + 1);
    return l;
  }

  pid_t pid_ = -1;
  int escribir_ = -1;
  int leer_ = -1;
  std::string pendiente_;
  std::deque<json> guardados_;
  std::string url_;
  int puerto_ = 0;
  std::string error_;
  std::string ultimo_fallo_;
};

}  // namespace ayuda_red
