// SHA-256 for tests, written as lowercase hex: of a text, or of a file's bytes.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ayuda_sha256 {

// Each byte becomes two lowercase hex digits, so byte 0x0a adds "0a"; h holds the two digits plus
// the terminating NUL.
inline std::string hex(const unsigned char* d, unsigned n) {
  std::string s;
  char h[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02x", d[i]);
    s += h;
  }
  return s;
}

inline std::string de_texto(std::string_view t) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One-shot digest: for SHA-256 n comes back as 32, so the result is 64 hex characters.
  EVP_Digest(t.data(), t.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

inline std::string de_archivo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  // Reads 64 KiB at a time; the last short read fails the stream but gcount still counts its
  // bytes, so they are hashed before the loop ends. A file that cannot be opened gives the digest
  // of no bytes.
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(c, buf.data(), static_cast<std::size_t>(f.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  EVP_MD_CTX_free(c);
  return hex(d, n);
}

}  // namespace ayuda_sha256
