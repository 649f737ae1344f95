// Logging: the line form (time stamp, level, target, message; colour unless NO_COLOR), the
// fixed per-target filter, one logger per target, and the bridge for other libraries' records.
#include "registro.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace registro {
namespace {

// Colours unless NO_COLOR holds a non-empty text; a value that is not valid UTF-8 is no text.
bool con_color() {
  // An unset or empty NO_COLOR keeps colour, and so does one whose bytes are not valid UTF-8.
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !comun::es_utf8(v);
}

// Time stamp, level, target and message; nothing else.
class Formato final : public spdlog::formatter {
 public:
  explicit Formato(bool color) : color_(color) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto t = msg.time;
    // The stamp is split into whole seconds and the microseconds past them: 12:00:05.123456 gives
    // 12:00:05 and 123456, written as "...T12:00:05.123456Z".
    const auto segundos = time_point_cast<seconds>(t);
    const auto micros = duration_cast<microseconds>(t - segundos).count();
    const std::time_t tt = system_clock::to_time_t(segundos);
    std::tm tm{};
    // UTC breakdown, matching the trailing "Z" of the stamp.
    gmtime_r(&tt, &tm);
    char marca[40];
    // The 27-character stamp fits in 40 bytes; `n` is its length without the terminator.
    const int n = std::snprintf(marca, sizeof marca, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<long long>(micros));
    auto poner = [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    // With colour on, every coloured or dimmed piece is closed by a reset, so no colour leaks into
    // the message text.
    if (color_) poner("\x1b[2m");
    poner(std::string_view(marca, static_cast<std::size_t>(n)));
    if (color_) poner("\x1b[0m");
    poner(" ");
    if (color_) poner(color_de(msg.level));
    // Level names are padded to five characters so the targets line up; critical prints as ERROR.
    poner(nombre_de(msg.level));
    if (color_) poner("\x1b[0m");
    poner(" ");
    if (color_) poner("\x1b[2m");
    poner(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    poner(":");
    if (color_) poner("\x1b[0m");
    poner(" ");
    poner(std::string_view(msg.payload.data(), msg.payload.size()));
    poner("\n");
  }

  // A clone keeps the colour choice made when the sink was built.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Formato>(color_); }

 private:
  static std::string_view nombre_de(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return " INFO";
      case spdlog::level::warn: return " WARN";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "ERROR";
      default: return "     ";
    }
  }
  static std::string_view color_de(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "\x1b[35m";
      case spdlog::level::debug: return "\x1b[34m";
      case spdlog::level::info: return "\x1b[32m";
      case spdlog::level::warn: return "\x1b[33m";
      default: return "\x1b[31m";
    }
  }
  bool color_;
};

// `g_mutex` guards the shared sink and the installed flag; every logger writes through the one
// stdout sink.
std::mutex g_mutex;
std::shared_ptr<spdlog::sinks::stdout_sink_mt> g_sumidero;
bool g_instalado = false;

std::shared_ptr<spdlog::sinks::stdout_sink_mt> sumidero() {
  // Called with g_mutex held.
  if (!g_sumidero) {
    g_sumidero = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // NO_COLOR is read once, when the first logger needs the sink.
    g_sumidero->set_formatter(std::make_unique<Formato>(con_color()));
  }
  return g_sumidero;
}

}  // namespace

// The root target and the targets under it ("tolmira_agente::red") log from debug; any other
// target, such as "tolmira_agentes" or another library's, logs from info.
spdlog::level::level_enum nivel_para(std::string_view objetivo) {
  constexpr std::string_view raiz = "tolmira_agente";
  if (objetivo == raiz || (objetivo.size() > raiz.size() + 1 && objetivo.substr(0, raiz.size()) == raiz &&
                           objetivo.substr(raiz.size(), 2) == "::"))
    return spdlog::level::debug;
  return spdlog::level::info;
}

comun::Hecho instalar() {
  std::lock_guard<std::mutex> g(g_mutex);
  // Only one installation is allowed; a second call fails without touching the default logger.
  if (g_instalado) return comun::Fallo("el registro ya estaba instalado");
  g_instalado = true;
  auto s = sumidero();
  auto raiz = std::make_shared<spdlog::logger>("tolmira_agente", s);
  raiz->set_level(nivel_para("tolmira_agente"));
  // Every record is flushed as it is written, so nothing is lost if the process stops abruptly.
  raiz->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(raiz);
  return {};
}

std::shared_ptr<spdlog::logger> de(std::string_view objetivo) {
  const std::string nombre(objetivo);
  // The first lookup skips the lock on the common path; the second, under the lock, keeps two
  // threads asking for the same new target from both registering it, which spdlog refuses.
  if (auto l = spdlog::get(nombre)) return l;
  std::lock_guard<std::mutex> g(g_mutex);
  if (auto l = spdlog::get(nombre)) return l;
  auto l = std::make_shared<spdlog::logger>(nombre, sumidero());
  l->set_level(nivel_para(objetivo));
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

void puente(std::string_view objetivo, spdlog::level::level_enum nivel, std::string_view mensaje) {
  // Records below the target's level are dropped here, before a logger for that target is made.
  if (nivel < nivel_para(objetivo)) return;
  de(objetivo)->log(nivel, "{}", mensaje);
}

// Must not throw, since it is reached from C callbacks; if logging itself fails, a fixed line goes
// to stderr instead.
void excepcion_en_llamada(const char* objetivo, const char* donde, const char* que) noexcept {
  try {
    de(objetivo)->error("Excepcion en {}: {}", donde, que ? comun::citar(que) : std::string("(desconocida)"));
  } catch (...) {
    std::fputs("tolmira: excepcion en una llamada desde C\n", stderr);
  }
}

// Flushes every registered logger, including those made by `de`.
void vaciar() { spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); }); }

}  // namespace registro
