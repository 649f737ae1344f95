// What the network module's own files share and nobody else uses: its log target. The
// module's public face is red.hpp.
#pragma once

#include <memory>

#include "registro.hpp"

namespace red {

inline const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = registro::de("tolmira_agente::red");
  return l;
}

}  // namespace red
