// The one strict JSON reader and writer behind every wire format of the agent: the
// signalling messages (tag "tipo"), the "datos" channel (tag "t") and the viewer's
// input events (tag "t").
//
// Reading rules, the same everywhere:
//   - exactly one JSON value; only space, tab, line feed and carriage return around it
//     (anything after it, and a leading byte-order mark, refuse the text);
//   - a key given twice in any object refuses the text (a generic value could not
//     hold both, and nothing may silently keep one of them);
//   - arrays and objects nested kProfundidadMaxima + 1 (= 128) levels deep or more refuse it;
//   - invalid UTF-8 (also lone surrogates in \u escapes) refuses it;
//   - numbers are kept exactly as read (signed or unsigned 64-bit, or double) together
//     with whether the literal was an integer (no fraction, no exponent); the readers
//     below never narrow silently: a value out of the asked type's range is an error;
//   - every error names the problem and its byte offset in the text (0 = first byte),
//     as "... en el byte N". Quoted input inside an error is escaped and cut short.
//
// Usage (a reader of a tagged message):
//
//   // The variants in wire order; each field with its presence.
//   //   Requerido:  missing  -> the message is refused
//   //   PorDefecto: missing  -> the typed reader's default; null is a (wrong) value
//   //   Opcional:   missing or null -> absent
//   static const json::Variante kDatos[] = {
//       {"chat", {{"texto"}}},
//       {"archivo-oferta", {{"id"}, {"nombre"}, {"tamano"}}},
//       {"archivo-cancela", {{"id"}, {"motivo", json::Presencia::Opcional}}},
//   };
//
//   comun::Resultado<Datos> leer_datos(std::string_view texto) {
//     auto m = json::leer_mensaje(texto, "t", kDatos);   // object (tag anywhere) or array form
//     if (!m) return m.error();
//     switch (m->variante()) {                            // index into kDatos
//       case 0: {
//         auto t = m->texto("texto");
//         if (!t) return t.error();                       // "\"texto\": se esperaba un texto ..."
//         return Datos{Chat{std::move(*t)}};
//       }
//       case 1: {
//         auto id = m->texto("id");
//         auto nombre = m->texto("nombre");
//         auto tamano = m->entero<std::uint64_t>("tamano");   // integer literal in 0..2^64-1 only
//         if (!id) return id.error();
//         ...
//       }
//       case 2: {
//         auto motivo = m->texto_opcional("motivo");      // std::optional<std::string>
//         ...
//       }
//     }
//   }
//
//   Fields of any other form go through Registro::con with a reader of a json::Valor:
//     auto ice = m->con("ice", [](const json::Valor& v) -> comun::Resultado<std::vector<X>> {
//       const auto* lista = v.lista();
//       if (!lista) return v.error_tipo("una lista");     // "se esperaba una lista y llego null ..."
//       for (const json::Valor& e : *lista) { auto r = json::leer_registro(e, kCamposDeX); ... }
//     });
//   The field's name is put in front of the reader's error. An absent field (only possible
//   for PorDefecto/Opcional) gives the reader's default-constructed result; check
//   m->campo("ice") == nullptr first when the default is something else.
//
//   A generic value (kept as written, e.g. an ICE candidate): m->generico("candidato")
//   gives a nlohmann::json, whose objects sort their keys.
//
// Writing (compact, tag first, fields in the order they are added):
//   std::string s = json::Escritor("t", "archivo-oferta")
//                       .texto("id", id).texto("nombre", nombre).entero("tamano", tamano)
//                       .terminar();
//   Texts are escaped exactly: the quotation mark, the reverse solidus and U+0000..U+001F
//   (as \b \t \n \f \r or \u00xx); everything else is written unchanged in UTF-8. Bytes that
//   are not valid UTF-8 are written as U+FFFD so that the output is always valid JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "comun.hpp"

namespace json {

// Deepest nesting accepted (the outermost array or object is level 1).
inline constexpr std::size_t kProfundidadMaxima = 127;

enum class Tipo : std::uint8_t { Nulo, Booleano, Numero, Texto, Lista, Objeto };

// "null", "un booleano", "un numero", "un texto", "una lista", "un objeto".
const char* describir(Tipo t);

// A number exactly as read.
struct Numero {
  enum class Forma : std::uint8_t {
    ConSigno,  // a negative integer that fits in int64: con_signo
    SinSigno,  // a non-negative integer that fits in uint64: sin_signo
    Real,      // everything else (fractions, exponents, integers too large): real
  };
  Forma forma = Forma::SinSigno;
  bool literal_entero = true;  // written without fraction and exponent (also when Real)
  std::int64_t con_signo = 0;
  std::uint64_t sin_signo = 0;
  double real = 0;

  // The value as a double (integers may round).
  double como_double() const;
};

struct Miembro;

class Valor {
 public:
  Valor() = default;  // null at byte 0

  Tipo tipo() const { return static_cast<Tipo>(v_.index()); }
  // Byte offset where the value starts in the text it was read from.
  std::size_t posicion() const { return posicion_; }

  bool es_nulo() const { return tipo() == Tipo::Nulo; }
  // nullptr when the value is of another type.
  const bool* booleano() const { return std::get_if<bool>(&v_); }
  const Numero* numero() const { return std::get_if<Numero>(&v_); }
  const std::string* texto() const { return std::get_if<std::string>(&v_); }
  const std::vector<Valor>* lista() const { return std::get_if<std::vector<Valor>>(&v_); }
  // The members of an object in text order (keys are unique).
  const std::vector<Miembro>* objeto() const { return std::get_if<std::vector<Miembro>>(&v_); }
  // The member of an object with this key; nullptr when there is none or this is no object.
  const Valor* buscar(std::string_view clave) const;

  // Typed readers; the error says what was expected, what came and where.
  comun::Resultado<bool> como_booleano() const;
  comun::Resultado<std::string> como_texto() const;
  // Any number (integer or not) as a double.
  comun::Resultado<double> como_real() const;
  // An integer literal (no fraction, no exponent) within T's range.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  comun::Resultado<T> como_entero() const;

  // The value as a generic nlohmann::json (objects sort their keys). Cannot fail.
  nlohmann::json a_generico() const;

  // "se esperaba <esperado> y llego <tipo> en el byte N".
  comun::Error error_tipo(std::string_view esperado) const;
  // "<problema> en el byte N".
  comun::Error error(std::string_view problema) const;

  // For the reader (json.cpp) and for tests that build values by hand.
  template <typename T>
  static Valor de(T v, std::size_t posicion);
  template <typename T>
  T* como_mutable() {
    return std::get_if<T>(&v_);
  }

 private:
  comun::Error error_entero(std::int64_t min, std::uint64_t max) const;

  std::variant<std::nullptr_t, bool, Numero, std::string, std::vector<Valor>, std::vector<Miembro>> v_;  // null by default
  std::size_t posicion_ = 0;
};

struct Miembro {
  std::string clave;
  std::size_t posicion_clave = 0;
  Valor valor;
};

// Defined here, where Miembro is complete (clang checks the body at once).
template <typename T>
Valor Valor::de(T v, std::size_t posicion) {
  Valor r;
  r.v_ = std::move(v);
  r.posicion_ = posicion;
  return r;
}

// Reads one JSON text under the rules above.
comun::Resultado<Valor> leer(std::string_view texto);

// ---------------------------------------------------------------------------
// Records and tagged messages.
// ---------------------------------------------------------------------------
enum class Presencia : std::uint8_t { Requerido, PorDefecto, Opcional };

struct Campo {
  std::string_view nombre;
  Presencia presencia = Presencia::Requerido;
};

struct Variante {
  std::string_view etiqueta;
  std::vector<Campo> campos;  // in wire order (also the positional order)
};

// How the positional array form may end.
enum class FormaLista : std::uint8_t {
  Recortable,  // trailing PorDefecto/Opcional fields may be left off
  Completa,    // every field must be given
};

// The fields of one record or message, after its shape was checked: every Requerido
// field is present, no element is left over. Types are checked by the readers below.
class Registro {
 public:
  // Index of the variant in the table given to leer_mensaje (0 for leer_registro).
  std::size_t variante() const { return variante_; }
  std::string_view etiqueta() const { return etiqueta_; }
  std::size_t posicion() const { return posicion_; }

  // The field's value; nullptr when absent (an Opcional field given as null is absent too)
  // or when the variant has no such field.
  const Valor* campo(std::string_view nombre) const;

  // Absent -> por_defecto. Present -> must be a text (null is refused).
  comun::Resultado<std::string> texto(std::string_view nombre, std::string por_defecto = {}) const;
  // Absent -> nothing. Present -> must be a text.
  comun::Resultado<std::optional<std::string>> texto_opcional(std::string_view nombre) const;
  comun::Resultado<bool> booleano(std::string_view nombre, bool por_defecto = false) const;
  comun::Resultado<double> real(std::string_view nombre, double por_defecto = 0) const;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  comun::Resultado<T> entero(std::string_view nombre, T por_defecto = 0) const {
    return con(nombre, [](const Valor& v) { return v.como_entero<T>(); }, comun::Resultado<T>(por_defecto));
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  comun::Resultado<std::optional<T>> entero_opcional(std::string_view nombre) const {
    return con(nombre, [](const Valor& v) -> comun::Resultado<std::optional<T>> {
      auto r = v.como_entero<T>();
      if (!r) return r.error();
      return std::optional<T>(*r);
    });
  }
  // Absent -> JSON null. Any value is accepted.
  nlohmann::json generico(std::string_view nombre) const;

  // Runs lector(const Valor&) -> Resultado<T> on the field. Absent -> `ausente` (by
  // default a default-constructed T). The field's name goes in front of the error.
  template <typename F, typename R = std::invoke_result_t<F, const Valor&>>
  R con(std::string_view nombre, F&& lector, std::type_identity_t<std::optional<R>> ausente = std::nullopt) const {
    if (!declarado(nombre)) return no_declarado(nombre);
    const Valor* v = campo(nombre);
    if (!v) {
      if (ausente) return std::move(*ausente);
      return R(typename std::remove_cvref_t<decltype(std::declval<R>().valor())>{});
    }
    R r = std::forward<F>(lector)(*v);
    if (!r) return con_nombre(nombre, r.error());
    return r;
  }

  // For json.cpp.
  Registro(std::size_t variante, std::string_view etiqueta, std::size_t posicion, std::span<const Campo> campos,
           std::vector<std::optional<Valor>> valores)
      : variante_(variante), etiqueta_(etiqueta), posicion_(posicion), campos_(campos), valores_(std::move(valores)) {}

 private:
  bool declarado(std::string_view nombre) const;
  static comun::Error no_declarado(std::string_view nombre);
  static comun::Error con_nombre(std::string_view nombre, const comun::Error& e);

  std::size_t variante_;
  std::string_view etiqueta_;
  std::size_t posicion_;
  std::span<const Campo> campos_;  // points into the caller's (static) table
  std::vector<std::optional<Valor>> valores_;
};

// A record without tag: an object (keys matched exactly, unknown keys skipped) or an
// array of the fields in order. `campos` must outlive the result (use a static table).
comun::Resultado<Registro> leer_registro(const Valor& valor, std::span<const Campo> campos,
                                         FormaLista forma = FormaLista::Recortable);

// A tagged message: an object whose key `clave_etiqueta` (anywhere among the keys) holds
// one of the variants' tags, compared exactly; or an array whose first element is the
// tag and whose further elements are the fields in order (an empty array lacks the tag).
// Missing, non-text or unknown tags refuse it. `variantes` must outlive the result.
comun::Resultado<Registro> leer_mensaje(const Valor& valor, std::string_view clave_etiqueta,
                                        std::span<const Variante> variantes,
                                        FormaLista forma = FormaLista::Recortable);
// The same on a whole text (json::leer first).
comun::Resultado<Registro> leer_mensaje(std::string_view texto, std::string_view clave_etiqueta,
                                        std::span<const Variante> variantes,
                                        FormaLista forma = FormaLista::Recortable);

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------
// Appends `texto` as a JSON string (with its quotes) under the escaping rule above.
void poner_texto(std::string& destino, std::string_view texto);
// A generic value compact (keys sorted, texts escaped as above).
std::string compacto(const nlohmann::json& valor);

// One compact object, the tag first, then the members in the order they are added.
class Escritor {
 public:
  Escritor(std::string_view clave_etiqueta, std::string_view etiqueta);
  Escritor& texto(std::string_view clave, std::string_view valor);
  // Left out entirely when there is no value (never written as null).
  Escritor& texto_opcional(std::string_view clave, const std::optional<std::string>& valor);
  Escritor& booleano(std::string_view clave, bool valor);
  Escritor& entero(std::string_view clave, std::uint64_t valor);
  Escritor& entero_con_signo(std::string_view clave, std::int64_t valor);
  Escritor& generico(std::string_view clave, const nlohmann::json& valor);
  // An already written JSON value (e.g. a list built with poner_texto).
  Escritor& crudo(std::string_view clave, std::string_view json);
  std::string terminar();  // the finished text (the writer is then spent)

 private:
  void clave(std::string_view k);
  std::string s_;
};

// ---------------------------------------------------------------------------
// Template definitions.
// ---------------------------------------------------------------------------
template <std::integral T>
  requires(!std::same_as<T, bool>)
comun::Resultado<T> Valor::como_entero() const {
  constexpr std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  const Numero* n = numero();
  if (!n || !n->literal_entero) return error_entero(min, max);
  switch (n->forma) {
    case Numero::Forma::SinSigno:
      if (std::in_range<T>(n->sin_signo)) return static_cast<T>(n->sin_signo);
      break;
    case Numero::Forma::ConSigno:
      if (std::in_range<T>(n->con_signo)) return static_cast<T>(n->con_signo);
      break;
    case Numero::Forma::Real:
      break;
  }
  return error_entero(min, max);
}

}  // namespace json
