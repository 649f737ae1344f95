// The computer's identity: the ID file in the per-user data folder, the one-time key drawn
// from the system's cryptographic generator, and the key's SHA-256 hash.
#include "identidad.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "comun.hpp"
#include "registro.hpp"

namespace identidad {
namespace {

constexpr const char* kObjetivo = "tolmira_agente::identidad";
constexpr std::size_t kSimbolos = 27;
constexpr std::size_t kLargoClave = 8;
// An ID file is nine digits; anything much larger is not one and is not read whole.
constexpr std::size_t kMaxArchivo = 1 << 20;

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path (a relative one
// is ignored, as the XDG rules say), else ~/.local/share.
std::optional<std::filesystem::path> carpeta_de_datos() {
  if (auto x = comun::ruta_del_entorno("XDG_DATA_HOME")) return x;
  auto casa = comun::carpeta_personal();
  if (!casa) return std::nullopt;
  return *casa / ".local" / "share";
}

// Fills `destino` from the operating system's cryptographic generator.
void azar(unsigned char* destino, std::size_t n) {
  if (RAND_bytes(destino, static_cast<int>(n)) == 1) return;
  // OpenSSL's generator is seeded from the kernel; ask the kernel directly if it failed.
  std::size_t hecho = 0;
  while (hecho < n) {
    const ssize_t r = getrandom(destino + hecho, n - hecho, 0);
    if (r > 0) {
      hecho += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Never hand out a key that was not drawn from a strong source.
      std::fputs("tolmira: no hay generador aleatorio del sistema\n", stderr);
      std::abort();
    }
  }
}

comun::Hecho escribir_archivo(const std::filesystem::path& ruta, std::string_view datos) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return comun::error_del_sistema(errno);
  comun::Hecho escrito = comun::escribir_todo(fd, datos.data(), datos.size());
  if (::close(fd) != 0 && escrito) return comun::error_del_sistema(errno);
  return escrito;
}

}  // namespace

std::optional<std::filesystem::path> archivo_id() {
  auto base = carpeta_de_datos();
  if (!base) return std::nullopt;
  const std::filesystem::path carpeta = *base / "Tolmira" / "Tolmira" / "data";
  std::error_code ec;
  std::filesystem::create_directories(carpeta, ec);
  if (ec || !std::filesystem::is_directory(carpeta, ec)) return std::nullopt;
  return carpeta / "id";
}

std::string generar_clave() {
  // 243 = 9 × 27 is the largest multiple of 27 that fits in a byte: bytes below it map
  // onto the alphabet evenly, the others are drawn again.
  constexpr unsigned kLimite = 256 - 256 % kSimbolos;
  std::string clave;
  clave.reserve(kLargoClave);
  unsigned char bytes[16];
  while (clave.size() < kLargoClave) {
    azar(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      if (b >= kLimite) continue;
      clave += kAlfabeto[b % kSimbolos];
      if (clave.size() == kLargoClave) break;
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return clave;
}

Identidad Identidad::cargar() {
  Identidad yo;
  if (auto ruta = archivo_id()) {
    if (auto contenido = comun::leer_archivo(*ruta, kMaxArchivo); contenido && comun::es_utf8(*contenido)) {
      const std::string_view t = comun::recortar(*contenido);
      bool nueve_cifras = t.size() == 9;
      for (char c : t) nueve_cifras = nueve_cifras && c >= '0' && c <= '9';
      if (nueve_cifras) yo.id = std::string(t);
    }
  }
  yo.clave = generar_clave();
  return yo;
}

void Identidad::fijar_id(const std::string& nuevo) {
  if (nuevo == id) return;
  id = nuevo;
  comun::Hecho hecho = comun::Fallo("sin carpeta de datos");
  if (auto ruta = archivo_id()) hecho = escribir_archivo(*ruta, id);
  if (!hecho)
    registro::de(kObjetivo)->warn("No se pudo guardar el ID: {}. Se pedira uno nuevo al reiniciar.",
                                  comun::texto_original(hecho.error()));
}

void Identidad::renovar_clave() { clave = generar_clave(); }

std::string Identidad::clave_hash() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  EVP_Digest(clave.data(), clave.size(), md, &largo, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(2 * largo);
  for (unsigned int i = 0; i < largo; ++i) {
    r += kHex[md[i] >> 4];
    r += kHex[md[i] & 0xF];
  }
  return r;
}

}  // namespace identidad
