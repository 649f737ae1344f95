// The shared helpers that are not templates: UTF-8 checks and trimming, outside text made
// safe and cut for a log line, the allocator setting that hands frame-sized blocks back
// to the system, folders from the environment, system errors, and whole-file reads and writes.
#include "comun.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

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
  while (!s.empty()) {
    const std::size_t n = largo_utf8(s);
    r.push_back(n == 0 ? 0xFFFD : punto(s, n));
    s.remove_prefix(std::max<std::size_t>(n, 1));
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
  // Each session starts threads of its own (GStreamer's, the video thread, the capture);
  // without a bound every new one may get a heap of its own, and what those heaps keep
  // after the session grows the process by a couple of MiB a session.
  (void)mallopt(M_ARENA_MAX, 2);
}

std::size_t paso_utf8(std::string_view s) {
  if (s.empty()) return 0;
  return std::max<std::size_t>(1, largo_utf8(s));
}

std::optional<std::filesystem::path> ruta_del_entorno(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> carpeta_personal() {
  if (auto casa = ruta_del_entorno("HOME")) return casa;
  struct passwd pw {};
  struct passwd* r = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &r) != 0 || r == nullptr || pw.pw_dir == nullptr ||
      pw.pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

Error error_del_sistema(int codigo) {
  Error del_sistema(std::error_code(codigo, std::generic_category()).message());
  const char* palabras = nullptr;
  switch (codigo) {
    case ENOSPC: palabras = "no queda espacio en el disco"; break;
    case EDQUOT: palabras = "se acabó la cuota de disco"; break;
    case EROFS: palabras = "el disco es de solo lectura"; break;
    case EACCES:
    case EPERM: palabras = "no hay permiso"; break;
    case ENAMETOOLONG: palabras = "el nombre es demasiado largo"; break;
    case EIO: palabras = "falló la lectura o la escritura en el disco"; break;
    case ENOENT: palabras = "el archivo o la carpeta no existe"; break;
    default: return del_sistema;
  }
  return del_sistema.con_contexto(palabras);
}

const std::string& texto_original(const Error& e) {
  const Error* c = &e;
  while (c->causa()) c = c->causa();
  return c->mensaje();
}

Hecho escribir_todo(int fd, const void* datos, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(datos);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return error_del_sistema(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Resultado<std::string> leer_archivo(const std::filesystem::path& ruta, std::size_t maximo) {
  // Without waiting on a FIFO or device put in the file's place: only a regular file is read,
  // and O_NONBLOCK does nothing to one.
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return error_del_sistema(errno);
  AlSalir cerrar([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error_del_sistema(errno);
  if (!S_ISREG(st.st_mode)) return Fallo("no es un archivo comun");
  const auto demasiado = [&] { return Fallo("tiene mas de " + std::to_string(maximo) + " bytes"); };
  if (static_cast<std::uint64_t>(st.st_size) > maximo) return demasiado();
  std::string s;
  s.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return s;
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_del_sistema(errno);
    }
    // The file may have grown since fstat.
    if (static_cast<std::size_t>(n) > maximo - s.size()) return demasiado();
    s.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace comun
