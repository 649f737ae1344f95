// Logging: one line per record on standard output,
//   2026-01-02T03:04:05.123456Z  INFO tolmira_agente::red: message
// with a fixed per-target filter ("tolmira_agente=debug,info").
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace registro
