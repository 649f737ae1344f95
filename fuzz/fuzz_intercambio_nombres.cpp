// nombre_seguro on arbitrary names from the viewer: whatever comes in, the name that comes
// out is valid UTF-8, not empty, has no folder part, no character Windows refuses, nothing
// invisible that reorders or hides text, no line break, and at most 121 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comun.hpp"
#include "intercambio.hpp"

namespace {

bool prohibido(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '<' || c == '>' || c == ':' ||
         c == '"' || c == '|' || c == '?' || c == '*' || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  const std::string nombre = intercambio::nombre_seguro(std::string_view(reinterpret_cast<const char*>(datos), n));
  const auto v = comun::escalares(nombre);
  std::string otra;
  for (char32_t c : v) {
    if (prohibido(c)) std::abort();
    comun::poner(otra, c);
  }
  if (otra != nombre) std::abort();  // not valid UTF-8
  if (v.empty() || v.size() > 121 || nombre == "." || nombre == "..") std::abort();
  return 0;
}
