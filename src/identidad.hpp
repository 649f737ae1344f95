// The computer's identity towards the signalling server: the ID the server assigned
// (kept in one small file) and the one-time key (never written anywhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace identidad {

inline constexpr const char* kAlfabeto = "ACDEFGHJKMNPQRTUVWXYZ234679";

struct Identidad {
  std::string id;     // empty when none is known
  std::string clave;  // eight symbols of kAlfabeto

  // The ID from the ID file (or empty) and a fresh key. Never fails.
  static Identidad cargar();
  // Stores a new ID from the server; writes the file only when it changed.
  void fijar_id(const std::string& nuevo);
  // Draws a new key.
  void renovar_clave();
  // SHA-256 of the key, 64 lowercase hex digits.
  std::string clave_hash() const;
};

// The ID file's path (creating its folders), or nothing.
std::optional<std::filesystem::path> archivo_id();
// A fresh key of eight symbols.
std::string generar_clave();

}  // namespace identidad
