// Logging: one line per record on standard output,
//   2026-01-02T03:04:05.123456Z  INFO tolmira_agente::red: message
// with a fixed per-target filter ("tolmira_agente=debug,info").
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "comun.hpp"

namespace registro {

// The fixed filter directive.
inline constexpr const char* kFiltro = "tolmira_agente=debug,info";

// Installs the formatter, the filter and the standard-output sink as the process-wide
// default. Colour codes are written unless NO_COLOR holds a non-empty text.
// Fails when logging was installed before.
comun::Hecho instalar();

// The logger of one target (a module path such as "tolmira_agente::red"). Its level
// is the filter's for that target. Safe from any thread; cheap after the first call.
std::shared_ptr<spdlog::logger> de(std::string_view objetivo);

// The most verbose level the filter lets through for a target.
spdlog::level::level_enum nivel_para(std::string_view objetivo);

// Entry of the bridge for libraries that log through a facility of their own:
// the record goes through the same filter and formatter under its own target.
void puente(std::string_view objetivo, spdlog::level::level_enum nivel, std::string_view mensaje);

// Flushes every logger (before the process leaves without running destructors).
void vaciar();

// Logs at ERROR under `objetivo` that the C callback `donde` threw `que` (nullptr: not a
// std::exception). Never throws; when even that fails, one line goes to standard error.
void excepcion_en_llamada(const char* objetivo, const char* donde, const char* que) noexcept;

// The body of every function that C code calls (GStreamer and GLib signals and log
// functions, Xlib error handlers, GLFW callbacks): an exception must not unwind through C
// frames. Runs `cuerpo`; whatever it throws is logged and `si_falla` is returned instead.
template <typename R, typename F>
R desde_c(const char* objetivo, const char* donde, R si_falla, F&& cuerpo) noexcept {
  try {
    return std::forward<F>(cuerpo)();
  } catch (const std::exception& e) {
    excepcion_en_llamada(objetivo, donde, e.what());
  } catch (...) {
    excepcion_en_llamada(objetivo, donde, nullptr);
  }
  return si_falla;
}
// The same for a callback that returns nothing.
template <typename F>
void desde_c(const char* objetivo, const char* donde, F&& cuerpo) noexcept {
  try {
    std::forward<F>(cuerpo)();
  } catch (const std::exception& e) {
    excepcion_en_llamada(objetivo, donde, e.what());
  } catch (...) {
    excepcion_en_llamada(objetivo, donde, nullptr);
  }
}

}  // namespace registro
