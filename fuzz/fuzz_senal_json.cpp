// Any bytes through the strict JSON reader: read or refused, never a crash; what is read
// is written back as valid JSON that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);
  auto v = json::leer(texto);
  if (!v.ok()) {
    if (v.error().mensaje().empty() || v.error().mensaje().size() >= 600) __builtin_trap();
    return 0;
  }
  const nlohmann::json generico = v->a_generico();
  auto otra = json::leer(json::compacto(generico));
  if (!otra.ok() || otra->a_generico() != generico) __builtin_trap();
  return 0;
}
