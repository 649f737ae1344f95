#include "comun.hpp"

#include <malloc.h>

#include <algorithm>

namespace comun {

std::size_t largo_utf8(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

bool es_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = largo_utf8(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

namespace {

char32_t punto(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool es_espacio(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t espacio_al_final(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const std::string_view cola = s.substr(s.size() - n);
    if (largo_utf8(cola) == n) return es_espacio(punto(cola, n)) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view recortar(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = largo_utf8(s);
    if (n == 0 || !es_espacio(punto(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = espacio_al_final(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {
// "\u{1b}": the form the log lines use for characters that must not reach a terminal raw.
std::string hex_de(char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string d;
  for (int s = 20; s >= 0; s -= 4)
    if ((c >> s) != 0 || s == 0) d += kHex[(c >> s) & 0xF];
  return "\\u{" + d + "}";
}
}  // namespace

std::vector<char32_t> escalares(std::string_view s) {
  std::vector<char32_t> r;
  r.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, c = b & 0x07, min = 0x10000;
    } else {
      r.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool bien = i + n < s.size();
    std::size_t k = 1;
    for (; bien && k <= n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        bien = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    if (!bien || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      r.push_back(0xFFFD);
      ++i;
      continue;
    }
    r.push_back(c);
    i += n + 1;
  }
  return r;
}

void poner(std::string& d, char32_t c) {
  if (c < 0x80) {
    d += static_cast<char>(c);
  } else if (c < 0x800) {
    d += static_cast<char>(0xC0 | (c >> 6));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    d += static_cast<char>(0xE0 | (c >> 12));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    d += static_cast<char>(0xF0 | (c >> 18));
    d += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// The one escaping of outside text for log lines: each character as it is or in its escaped
// form, and the whole cut once the escaped text would pass `maximo` characters.
void escapar_en(std::string& d, std::string_view texto, std::size_t maximo, bool comillas) {
  // No more than `maximo` characters are written, so no more than 4 * `maximo` bytes are read.
  const bool entero = maximo >= texto.size() / 4;
  std::size_t n = 0;
  for (char32_t c : escalares(entero ? texto : texto.substr(0, 4 * maximo + 4))) {
    std::string e;
    switch (c) {
      case '\\': e = "\\\\"; break;
      case '\n': e = "\\n"; break;
      case '\r': e = "\\r"; break;
      case '\t': e = "\\t"; break;
      case '"':
        if (comillas) e = "\\\"";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) e = hex_de(c);
    }
    const std::size_t largo = e.empty() ? 1 : e.size();  // escaped forms are ASCII
    if (n + largo > maximo) {
      d += "…";
      return;
    }
    n += largo;
    if (e.empty())
      poner(d, c);
    else
      d += e;
  }
  if (!entero) d += "…";
}
}  // namespace

std::string escapar(std::string_view texto) {
  std::string s;
  escapar_en(s, texto, std::string_view::npos, false);
  return s;
}

std::string citar(std::string_view texto) {
  std::string s;
  escapar_en(s, texto, kLargoMostrado, false);
  return s;
}

std::string citar_opcional(const std::optional<std::string>& texto) {
  if (!texto) return "None";
  std::string s = "Some(\"";
  escapar_en(s, *texto, kLargoMostrado, true);
  return s + "\")";
}

std::string acortar(std::string_view texto, std::size_t maximo) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < maximo && i < texto.size(); ++n) i += std::max<std::size_t>(1, largo_utf8(texto.substr(i)));
  if (i >= texto.size()) return std::string(texto);
  return std::string(texto.substr(0, i)) + "…";
}

void devolver_bloques_grandes() {
  // A fixed threshold also stops glibc from raising it after each large free, which is
  // what lets frame-sized blocks pile up in per-thread arenas.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace comun
