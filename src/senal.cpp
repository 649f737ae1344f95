// The signalling messages written and read, ICE server entries and candidates, the server's
// address and its check, and the machine data sent at registration.
#include "senal.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "json.hpp"

#ifndef TOLMIRA_SERVIDOR_POR_DEFECTO
// A build may define this beforehand to change the built-in address; direccion_del_servidor falls
// back to it when the environment gives no usable value.
#define TOLMIRA_SERVIDOR_POR_DEFECTO "wss://senal.tolmira.example/senal"
#endif

namespace senal {
namespace {

using json::Presencia;

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------
struct Escribir {
  // There is one overload per Saliente alternative, so std::visit in escribir picks the overload
  // by the type held. Each text opens with the "tipo" tag naming the kind of message.
  std::string operator()(const saliente::Registrar& m) const {
    return json::Escritor("tipo", "registrar")
        .texto("id", m.id)
        .texto("claveHash", m.clave_hash)
        .texto("equipo", m.equipo)
        .texto("sistema", m.sistema)
        .texto("version", m.version)
        .terminar();
  }
  std::string operator()(const saliente::RespuestaSesion& m) const {
    return json::Escritor("tipo", "respuesta-sesion")
        .texto("sesion", m.sesion)
        .booleano("acepta", m.acepta)
        .texto_opcional("motivo", m.motivo)
        .terminar();
  }
  std::string operator()(const saliente::Respuesta& m) const {
    return json::Escritor("tipo", "respuesta").texto("sesion", m.sesion).texto("sdp", m.sdp).terminar();
  }
  std::string operator()(const saliente::Candidato& m) const {
    // The candidate goes out as the generic JSON value it holds, with no check or reshaping here.
    return json::Escritor("tipo", "candidato").texto("sesion", m.sesion).generico("candidato", m.candidato).terminar();
  }
  std::string operator()(const saliente::Cortar& m) const {
    return json::Escritor("tipo", "cortar").texto("sesion", m.sesion).texto("porQuien", m.por_quien).terminar();
  }
};

// ---------------------------------------------------------------------------
// Reading.
// ---------------------------------------------------------------------------
const json::Variante kEntrantes[] = {
    {"registrado", {{"id"}, {"ice", Presencia::PorDefecto}}},
    {"solicitud-sesion", {{"sesion"}, {"ice", Presencia::PorDefecto}}},
    {"oferta", {{"sesion"}, {"sdp"}}},
    {"respuesta", {{"sesion"}, {"sdp"}}},
    {"candidato", {{"sesion"}, {"candidato"}}},
    {"cortar", {{"sesion"}, {"porQuien"}, {"motivo", Presencia::Opcional}}},
    {"error", {{"motivo"}, {"detalle", Presencia::Opcional}}},
};

// A list entry must have "urls"; a missing user name or credential takes the reader's default
// instead of refusing the entry.
const json::Campo kServidorIce[] = {
    {"urls"},
    {"username", Presencia::PorDefecto},
    {"credential", Presencia::PorDefecto},
};

// Accepts one text, giving a single URL, or a list whose every element is a text. The loop stops
// at the first non-text, and the size comparison then tells a complete list from a cut one. An
// empty list gives an empty vector.
comun::Resultado<std::vector<std::string>> urls_de(const json::Valor& v) {
  if (const std::string* t = v.texto()) return std::vector<std::string>{*t};
  if (const auto* l = v.lista()) {
    std::vector<std::string> r;
    r.reserve(l->size());
    for (const json::Valor& e : *l) {
      const std::string* t = e.texto();
      if (!t) break;
      r.push_back(*t);
    }
    if (r.size() == l->size()) return r;
  }
  return v.error("no es ni un texto ni una lista de textos");
}

// The first entry that fails refuses the whole list with that entry's error, so a partly read list
// is never returned.
comun::Resultado<std::vector<ServidorIce>> lista_ice(const json::Valor& v) {
  const auto* l = v.lista();
  if (!l) return v.error_tipo("una lista de servidores ICE");
  std::vector<ServidorIce> r;
  r.reserve(l->size());
  for (const json::Valor& e : *l) {
    auto c = json::leer_registro(e, kServidorIce);
    if (!c) return c.error();
    auto urls = c->con("urls", urls_de);
    if (!urls) return urls.error();
    auto usuario = c->texto("username");
    if (!usuario) return usuario.error();
    auto credencial = c->texto("credential");
    if (!credencial) return credencial.error();
    r.push_back(ServidorIce{std::move(*urls), std::move(*usuario), std::move(*credencial)});
  }
  return r;
}

// Reads every field of one variant; the first wrong field refuses the message.
struct Campos {
  // The message record being read; it must outlive this helper.
  const json::Registro& m;
  // Only the first failure is kept. Later reads still run but return empty values, so entrante_de
  // can build the message unconditionally and check once at the end.
  std::optional<comun::Error> error;

  std::string texto(std::string_view nombre) {
    auto r = m.texto(nombre);
    if (!r) {
      if (!error) error = r.error();
      return {};
    }
    return std::move(*r);
  }
  std::optional<std::string> opcional(std::string_view nombre) {
    auto r = m.texto_opcional(nombre);
    if (!r) {
      if (!error) error = r.error();
      return {};
    }
    return std::move(*r);
  }
  std::vector<ServidorIce> ice() {
    auto r = m.con("ice", lista_ice);
    if (!r) {
      if (!error) error = r.error();
      return {};
    }
    return std::move(*r);
  }
};

// An ID the window can show and the ID file can hold: short, and no control characters.
constexpr std::size_t kMaxId = 64;
// The byte bound is tested first because a scalar takes at most 4 UTF-8 bytes, so decoding is
// never needed for a text that cannot fit. C0 controls, DEL and the C1 range 0x80–0x9F are
// refused.
bool id_legible(std::string_view id) {
  if (id.size() > 4 * kMaxId) return false;
  const auto c = comun::escalares(id);
  return c.size() <= kMaxId &&
         std::none_of(c.begin(), c.end(), [](char32_t x) { return x < 0x20 || (x >= 0x7F && x <= 0x9F); });
}

// The cases follow the order of kEntrantes (0 "registrado" … 5 "cortar"), and the default is the
// last entry, "error". Changing that table's order requires changing these indices.
comun::Resultado<Entrante> entrante_de(const json::Registro& m) {
  Campos c{m, std::nullopt};
  Entrante e;
  switch (m.variante()) {
    case 0: {
      auto id = c.texto("id");
      // The legibility check runs only when the text itself was read, so a missing "id" reports
      // that error rather than this one.
      if (!c.error && !id_legible(id)) c.error = comun::Error("\"id\": mas de " + std::to_string(kMaxId) +
                                                          " caracteres o caracteres de control");
      e = entrante::Registrado{std::move(id), c.ice()};
      break;
    }
    case 1: {
      auto sesion = c.texto("sesion");
      e = entrante::SolicitudSesion{std::move(sesion), c.ice()};
      break;
    }
    case 2: {
      // "sesion" is read first so that, when several fields are wrong, its error is the one
      // reported.
      auto sesion = c.texto("sesion");
      e = entrante::Oferta{std::move(sesion), c.texto("sdp")};
      break;
    }
    case 3: {
      auto sesion = c.texto("sesion");
      e = entrante::Respuesta{std::move(sesion), c.texto("sdp")};
      break;
    }
    case 4: {
      auto sesion = c.texto("sesion");
      // The candidate is kept as generic JSON; its shape is checked later, by leer_candidato.
      e = entrante::Candidato{std::move(sesion), m.generico("candidato")};
      break;
    }
    case 5: {
      auto sesion = c.texto("sesion");
      auto por_quien = c.texto("porQuien");
      e = entrante::Cortar{std::move(sesion), std::move(por_quien), c.opcional("motivo")};
      break;
    }
    default: {
      auto motivo = c.texto("motivo");
      e = entrante::Error{std::move(motivo), c.opcional("detalle")};
      break;
    }
  }
  if (c.error) return *c.error;
  return e;
}

// ---------------------------------------------------------------------------
// Machine data.
// ---------------------------------------------------------------------------
// One value of an os-release line: unquoted, or in single or double quotes with
// backslash escapes.
std::string valor_os_release(std::string_view v) {
  // Quotes are stripped only when both ends carry the same quote character. Only inside double
  // quotes does a backslash make the next character literal: "a\"b" gives a"b. A final lone
  // backslash is kept.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char comilla = v.front();
    v = v.substr(1, v.size() - 2);
    std::string r;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (comilla == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      r += v[i];
    }
    return r;
  }
  return std::string(v);
}

std::optional<std::string> campo_os_release(std::string_view contenido, std::string_view clave) {
  std::optional<std::string> hallado;
  std::size_t i = 0;
  // Every line is scanned and a later match overwrites an earlier one, so the last usable
  // assignment wins. Values that are blank or not UTF-8 are skipped and leave the previous match
  // in place.
  while (i < contenido.size()) {
    std::size_t fin = contenido.find('\n', i);
    if (fin == std::string_view::npos) fin = contenido.size();
    std::string_view linea = comun::recortar(contenido.substr(i, fin - i));
    i = fin + 1;
    if (linea.empty() || linea.front() == '#') continue;
    const std::size_t igual = linea.find('=');
    // The key is compared exactly as written before "=", so "NAME =x" does not match "NAME".
    if (igual == std::string_view::npos || linea.substr(0, igual) != clave) continue;
    std::string v = valor_os_release(linea.substr(igual + 1));
    if (comun::es_utf8(v) && !comun::recortar(v).empty()) hallado = std::string(comun::recortar(v));
  }
  return hallado;
}

// "12" -> "12.0.0", "22.04" -> "22.4.0", "6.1.0-18-amd64" -> "6.1.0"; nothing when the
// text does not start with a number.
std::optional<std::string> tres_numeros(std::string_view v) {
  unsigned long long n[3] = {0, 0, 0};
  std::size_t i = 0;
  int partes = 0;
  while (partes < 3) {
    std::size_t j = i;
    unsigned long long x = 0;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9' && j - i < 18) x = x * 10 + static_cast<unsigned>(v[j++] - '0');
    if (j == i) break;
    // Parts that are not found stay 0, which gives "12" → "12.0.0".
    n[partes++] = x;
    i = j;
    if (i < v.size() && v[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  if (partes == 0) return std::nullopt;
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]);
}

}  // namespace

// ---------------------------------------------------------------------------
IceWebrtc ServidorIce::a_webrtc() const { return IceWebrtc{urls, username, credential, IceWebrtc::Credencial::Password}; }

// Writing cannot fail: every alternative of Saliente has an overload in Escribir.
std::string escribir(const Saliente& m) { return std::visit(Escribir{}, m); }

comun::Resultado<Entrante> leer(std::string_view texto, std::string* tipo) {
  // Cleared first, so a text that does not parse as a known kind leaves it empty.
  if (tipo) tipo->clear();
  auto m = json::leer_mensaje(texto, "tipo", kEntrantes);
  if (!m) return m.error();
  // Set before the fields are read, so the caller learns the kind even when entrante_de then
  // refuses a field.
  if (tipo) *tipo = kEntrantes[m->variante()].etiqueta;
  return entrante_de(*m);
}

// ---------------------------------------------------------------------------
// Credentials out of a quoted text.
// ---------------------------------------------------------------------------
namespace {
// JSON's whitespace set only. Other control characters fall through to the value branch.
bool es_espacio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that opens at `i` (just past its closing quote, or the text's end).
std::size_t fin_de_texto(std::string_view t, std::size_t i) {
  // A backslash skips the character after it, so an escaped quote does not close the string.
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at `i`: a string, an array or object (to its matching
// end, or the text's end), or a bare word up to the next separator.
std::size_t fin_de_valor(std::string_view t, std::size_t i) {
  // The caller guarantees i < t.size().
  if (t[i] == '"') return fin_de_texto(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Depth counts braces and brackets of both kinds together without checking that they pair.
    // Strings are skipped whole, so brackets quoted inside them do not count.
    std::size_t hondura = 0;
    for (std::size_t j = i; j < t.size();) {
      const char c = t[j];
      if (c == '"') {
        j = fin_de_texto(t, j);
        continue;
      }
      if (c == '{' || c == '[') ++hondura;
      if ((c == '}' || c == ']') && --hondura == 0) return j + 1;
      ++j;
    }
    return t.size();
  }
  std::size_t j = i;
  while (j < t.size() && !es_espacio(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}' && t[j] != ':' &&
         t[j] != '"' && t[j] != '[' && t[j] != '{')
    ++j;
  // Always moves forward at least one character, so sin_credenciales cannot stall on a character
  // that starts no value.
  return std::max(j, i + 1);
}

// A key as the JSON reader sees it, for comparing with ASCII names: escapes undone; any
// character beyond ASCII stands as one byte that matches no name.
std::string clave_de(std::string_view crudo) {
  std::string r;
  for (std::size_t j = 0; j < crudo.size(); ++j) {
    const char c = crudo[j];
    if (c != '\\' || j + 1 >= crudo.size()) {
      // Non-ASCII bytes become 0x01, which no ASCII key name contains, so such a key never
      // matches.
      r += static_cast<unsigned char>(c) < 0x80 ? c : '\x01';
      continue;
    }
    const char e = crudo[++j];
    if (e == 'u') {
      unsigned v = 0;
      bool bien = true;
      for (std::size_t k = 1; k <= 4 && bien; ++k) {
        const char h = j + k < crudo.size() ? crudo[j + k] : 'x';
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
        else bien = false;
      }
      r += bien && v < 0x80 ? static_cast<char>(v) : '\x01';
      if (bien) j += 4;
      continue;
    }
    r += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
  }
  return r;
}

// One open object or list on the stack of sin_credenciales. Each closing brace or bracket pops one
// level, whatever its kind.
struct Nivel {
  bool objeto = false;
  bool ice = false;          // a list of ICE entries
  bool entrada_ice = false;  // an ICE entry in list form: urls, user name, password
  bool espera_clave = true;  // objects: the next string is a key
  // The kind of the last key read in an object. A comma resets it to Otra.
  enum class Clave : std::uint8_t { Otra, Secreta, Ice } clave = Clave::Otra;
  std::size_t indice = 0;  // lists: the element being read
};

// The user part of every TURN URL in `r` (what stands between "turn:" or "turns:" and the
// "@"), whoever wrote it: the form the WebRTC stack's own records quote.
void sin_usuarios_turn(std::string& r) {
  // "turns:" is a separate pass: it never matches "turn:" because the fifth character differs.
  for (const std::string_view esquema : {"turn:", "turns:"}) {
    for (std::size_t i = r.find(esquema); i != std::string::npos; i = r.find(esquema, i + 1)) {
      const std::size_t desde = i + esquema.size();
      std::size_t fin = desde;
      // The user part ends at "@"; whitespace or a quote ends the search without change, so a
      // turn: URL with no "@" is kept whole.
      while (fin < r.size() && r[fin] != '@' && !std::isspace(static_cast<unsigned char>(r[fin])) && r[fin] != '\'' &&
             r[fin] != '"')
        ++fin;
      // Searching continues from i + 1 in the changed text. For example, "turn:bob@h" becomes
      // "turn:***@h".
      if (fin < r.size() && r[fin] == '@') r.replace(desde, fin - desde, "***");
    }
  }
}
}  // namespace

std::string sin_credenciales(std::string_view t) {
  std::string r;
  r.reserve(t.size());
  std::vector<Nivel> pila;
  std::size_t i = 0;
  // A single pass over the text with a stack of Nivel. Structure characters are copied as they are
  // and only update the stack, so even invalid JSON comes through with only the secret values
  // replaced.
  while (i < t.size()) {
    const char c = t[i];
    Nivel* arriba = pila.empty() ? nullptr : &pila.back();
    if (es_espacio(c) || c == ':') {
      r += c;
      ++i;
      continue;
    }
    // In an object, a comma means a new key comes next; in a list, it moves to the next element's
    // index.
    if (c == ',') {
      if (arriba && arriba->objeto) {
        arriba->espera_clave = true;
        arriba->clave = Nivel::Clave::Otra;
      } else if (arriba) {
        ++arriba->indice;
      }
      r += c;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (arriba) pila.pop_back();
      r += c;
      ++i;
      continue;
    }
    // A string in key position records which key follows. It is compared after clave_de, so
    // escaped spellings of the key names are recognised too.
    if (arriba && arriba->objeto && arriba->espera_clave && c == '"') {
      const std::size_t fin = fin_de_texto(t, i);
      // Without its quotes (an unclosed one runs to the end).
      const bool cerrada = fin > i + 1 && t[fin - 1] == '"';
      const std::string clave = clave_de(t.substr(i + 1, fin - i - 1 - (cerrada ? 1 : 0)));
      arriba->clave = clave == "username" || clave == "credential" ? Nivel::Clave::Secreta
                      : clave == "ice"                             ? Nivel::Clave::Ice
                                                                   : Nivel::Clave::Otra;
      arriba->espera_clave = false;
      r.append(t.substr(i, fin - i));
      i = fin;
      continue;
    }
    // A value starts here.
    const bool secreto = arriba && (arriba->objeto ? arriba->clave == Nivel::Clave::Secreta
                                                   : arriba->entrada_ice && arriba->indice >= 1);
    if (arriba && arriba->objeto) arriba->espera_clave = false;
    if (secreto) {
      r += "***";
      // The whole value, including a nested object or list, is replaced by a single ***.
      i = fin_de_valor(t, i);
      continue;
    }
    if (c == '{' || c == '[') {
      Nivel n;
      n.objeto = c == '{';
      if (!n.objeto && arriba) {
        // "ice" in an object, or the third element of a message in list form (the ICE
        // list of "registrado" and "solicitud-sesion").
        n.ice = arriba->objeto ? arriba->clave == Nivel::Clave::Ice : pila.size() == 1 && arriba->indice == 2;
        // A list directly inside an ICE list is an ICE entry in list form.
        n.entrada_ice = !arriba->objeto && arriba->ice;
      }
      pila.push_back(n);
      r += c;
      ++i;
      continue;
    }
    const std::size_t fin = fin_de_valor(t, i);
    r.append(t.substr(i, fin - i));
    i = fin;
  }
  // Runs last, over the already masked text, so URLs anywhere, also in keys or non-JSON text, lose
  // their user part.
  sin_usuarios_turn(r);
  return r;
}

// ---------------------------------------------------------------------------
// ICE candidates.
// ---------------------------------------------------------------------------
comun::Resultado<CandidatoIce> leer_candidato(const nlohmann::json& v) {
  const auto texto = [](const nlohmann::json& x, const char* k) -> comun::Resultado<std::optional<std::string>> {
    // null gives an absent value; any type other than text or null is refused.
    if (x.is_null()) return std::optional<std::string>();
    if (!x.is_string()) return comun::Fallo(std::string("\"") + k + "\" debe ser un texto o null");
    return std::optional<std::string>(x.get<std::string>());
  };
  const auto indice = [](const nlohmann::json& x) -> comun::Resultado<std::optional<std::uint16_t>> {
    if (x.is_null()) return std::optional<std::uint16_t>();
    // Both integer branches are needed because a non-negative integer may be held as signed or
    // unsigned. Floats are refused, even 2.0, and so are negatives: 3 is accepted, -1 refused.
    if (x.is_number_unsigned() && x.get<std::uint64_t>() <= 65535)
      return std::optional<std::uint16_t>(static_cast<std::uint16_t>(x.get<std::uint64_t>()));
    if (x.is_number_integer() && !x.is_number_unsigned() && x.get<std::int64_t>() >= 0 &&
        x.get<std::int64_t>() <= 65535)
      return std::optional<std::uint16_t>(static_cast<std::uint16_t>(x.get<std::int64_t>()));
    return comun::Fallo("\"sdpMLineIndex\" debe ser un entero de 0 a 65535 o null");
  };
  // Stands in for a missing optional key, so an absent key reads the same as an explicit null.
  static const nlohmann::json kNulo;
  const nlohmann::json *candidate, *mid, *linea, *fragmento;
  if (v.is_object()) {
    const auto tomar = [&](const char* k) {
      auto it = v.find(k);
      return it == v.end() ? &kNulo : &*it;
    };
    // "candidate" must be present; the other three keys may be absent.
    if (!v.contains("candidate")) return comun::Fallo("falta \"candidate\" en el candidato ICE");
    candidate = tomar("candidate");
    mid = tomar("sdpMid");
    linea = tomar("sdpMLineIndex");
    fragmento = tomar("usernameFragment");
  } else if (v.is_array()) {
    // The list form is ordered as [candidate, sdpMid, sdpMLineIndex, usernameFragment].
    if (v.size() != 4) return comun::Fallo("un candidato ICE en forma de lista lleva cuatro elementos");
    candidate = &v[0];
    mid = &v[1];
    linea = &v[2];
    fragmento = &v[3];
  } else {
    return comun::Fallo("el candidato ICE no es un objeto");
  }
  if (!candidate->is_string()) return comun::Fallo("\"candidate\" debe ser un texto");
  CandidatoIce c;
  c.candidate = candidate->get<std::string>();
  auto m = texto(*mid, "sdpMid");
  if (!m) return m.error();
  c.sdp_mid = std::move(*m);
  auto l = indice(*linea);
  if (!l) return l.error();
  c.sdp_mline_index = *l;
  auto f = texto(*fragmento, "usernameFragment");
  if (!f) return f.error();
  c.username_fragment = std::move(*f);
  return c;
}

nlohmann::json a_json(const CandidatoIce& c) {
  // Every key is always written, with null for an absent value.
  nlohmann::json j = nlohmann::json::object();
  j["candidate"] = c.candidate;
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json(nullptr);
  j["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json(nullptr);
  j["usernameFragment"] = c.username_fragment ? nlohmann::json(*c.username_fragment) : nlohmann::json(nullptr);
  return j;
}

// ---------------------------------------------------------------------------
// The server's address.
// ---------------------------------------------------------------------------
std::string direccion_del_servidor() {
  const char* v = std::getenv("TOLMIRA_SERVIDOR");
  if (v != nullptr) {
    const std::string_view s(v);
    // The value must be UTF-8 and not blank, but it is returned untrimmed.
    if (comun::es_utf8(s) && !comun::recortar(s).empty()) return std::string(s);
  }
  return TOLMIRA_SERVIDOR_POR_DEFECTO;
}

namespace {
// One reading of an address, as far as it goes; what may be used is decided below.
struct Partes {
  enum class Esquema { Wss, Ws, Otro } esquema = Esquema::Otro;
  bool usuario = false;        // the authority holds a user part
  std::string_view autoridad;  // without the user part
  std::string_view host;       // brackets dropped
  bool cerrado = true;         // a "[" has its "]"
  std::string_view tras;       // after the host: empty, or ":" and the port
  std::string_view ruta;       // from the first "/" or "?" on
};

Partes partes_de(std::string_view d) {
  Partes p;
  std::string_view resto;
  if (d.starts_with("wss://")) {
    p.esquema = Partes::Esquema::Wss;
    resto = d.substr(6);
  } else if (d.starts_with("ws://")) {
    p.esquema = Partes::Esquema::Ws;
    resto = d.substr(5);
  } else {
    return p;
  }
  // The authority runs up to the first "/" or "?"; a "#" does not end it. The host is the
  // one after a user part: the one that would be connected.
  const std::size_t fin = std::min(resto.find('/'), resto.find('?'));
  p.autoridad = resto.substr(0, fin);
  p.ruta = fin == std::string_view::npos ? std::string_view() : resto.substr(fin);
  // The last "@" is taken, so the host is whatever follows every user-like part.
  if (const std::size_t arroba = p.autoridad.rfind('@'); arroba != std::string_view::npos) {
    p.usuario = true;
    p.autoridad.remove_prefix(arroba + 1);
  }
  if (p.autoridad.starts_with("[")) {
    const std::size_t cierre = p.autoridad.find(']');
    p.cerrado = cierre != std::string_view::npos;
    // An unclosed bracket makes the host run to the end of the authority, with nothing after it.
    p.host = p.autoridad.substr(1, p.cerrado ? cierre - 1 : std::string_view::npos);
    if (p.cerrado) p.tras = p.autoridad.substr(cierre + 1);
  } else {
    const std::size_t dos = p.autoridad.find(':');
    p.host = p.autoridad.substr(0, dos);
    if (dos != std::string_view::npos) p.tras = p.autoridad.substr(dos);
  }
  return p;
}

bool es_puerto(std::string_view p) {
  // At most five digits, so stoul cannot overflow. Port 0 and values above 65535, such as "65536",
  // are refused.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const unsigned long n = std::stoul(std::string(p));
  return n >= 1 && n <= 65535;
}

comun::Fallo invalida(std::string_view d) {
  return comun::Fallo("La dirección del servidor no es válida: " + std::string(d));
}
}  // namespace

comun::Hecho comprobar_direccion(std::string_view d) {
  const Partes p = partes_de(d);
  if (p.esquema == Partes::Esquema::Otro) return invalida(d);
  // A wss address passes here on its scheme alone; direccion_de checks its host and port.
  if (p.esquema == Partes::Esquema::Wss) return {};
  // Plain ws is allowed only for these loopback hosts, and never with a user part, since partes_de
  // reads the host after it.
  if (!p.usuario && (p.host == "localhost" || p.host == "127.0.0.1" || p.host == "::1")) return {};
  return comun::Fallo("El servidor " + std::string(d) +
                      " no usa conexión cifrada (wss://). Por seguridad, Tolmira no se conecta así.");
}

comun::Resultado<Direccion> direccion_de(std::string_view d) {
  // The check and the split both use partes_de, so the host approved is the host used.
  if (auto c = comprobar_direccion(d); !c) return c.error();
  const Partes p = partes_de(d);
  if (p.host.empty() || !p.cerrado || p.autoridad.find('#') != std::string_view::npos) return invalida(d);
  std::string_view puerto = p.tras;
  if (!puerto.empty()) {
    // Text after the host that does not start with ":" is refused; "[::1]x" gives tras "x".
    if (puerto.front() != ':') return invalida(d);
    puerto.remove_prefix(1);
    // A bare ":" with no digits leaves puerto empty, so the scheme's default port applies.
    if (!puerto.empty() && !es_puerto(puerto)) return invalida(d);
  }
  Direccion r;
  r.segura = p.esquema == Partes::Esquema::Wss;
  r.host = std::string(p.host);
  r.puerto = !puerto.empty() ? std::string(puerto) : r.segura ? "443" : "80";
  // Keeps the port and the brackets as written, for the Host header.
  r.anfitrion = std::string(p.autoridad);
  const std::string_view ruta = p.ruta.substr(0, p.ruta.find('#'));
  // The fragment is dropped. An empty path becomes "/", and a lone query gets "/" in front: "?a"
  // gives "/?a".
  r.ruta = ruta.empty() ? "/" : ruta.front() == '?' ? "/" + std::string(ruta) : std::string(ruta);
  return r;
}

// ---------------------------------------------------------------------------
// Machine data.
// ---------------------------------------------------------------------------
std::string describir_sistema(std::string_view os_release, std::string_view nombre_nucleo,
                              std::string_view version_nucleo, std::string_view maquina) {
  std::string linea;
  std::optional<std::string> version;
  // With NAME, VERSION_ID is normalised when it starts with a number and kept as written
  // otherwise.
  if (auto nombre = campo_os_release(os_release, "NAME")) {
    linea = *nombre;
    if (auto v = campo_os_release(os_release, "VERSION_ID")) {
      version = tres_numeros(*v);
      if (!version) version = *v;
    }
  } else {
    // No os-release: the kernel's own name and release.
    linea = comun::es_utf8(nombre_nucleo) && !nombre_nucleo.empty() ? std::string(nombre_nucleo) : "Linux";
    version = tres_numeros(version_nucleo);
  }
  if (version) linea += " " + *version;
  // VARIANT and VERSION_CODENAME are appended whenever present, even on the kernel path.
  if (auto edicion = campo_os_release(os_release, "VARIANT")) linea += " (" + *edicion + ")";
  if (auto codigo = campo_os_release(os_release, "VERSION_CODENAME")) linea += " (" + *codigo + ")";

  const std::string m(maquina);
  const bool de64 = m.find("64") != std::string::npos;  // x86_64, aarch64, ppc64le, riscv64, s390x is below
  // The test for "64" comes first, so "arm64" is 64-bit and not caught by the "arm" prefix. "i?86"
  // matches i386 to i686; "s390x" is listed apart because it lacks "64".
  const bool de32 = (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") || m.starts_with("arm") ||
                    m == "mips" || m == "mipsel" || m == "ppc" || m == "s390" || m == "riscv32" || m == "sparc";
  if (de64 || m == "s390x")
    linea += " [64-bit]";
  else if (de32)
    linea += " [32-bit]";
  else
    linea += " [unknown bitness]";
  return linea;
}

Equipo datos_del_equipo() {
  Equipo e;
  char nombre[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer, which starts zeroed, keeps a terminating zero even if
  // the name is cut.
  if (gethostname(nombre, sizeof nombre - 1) == 0 && nombre[0] != '\0' && comun::es_utf8(nombre))
    e.nombre = nombre;
  else
    e.nombre = "desconocido";

  // os-release is a few hundred bytes; never read an unbounded file.
  constexpr std::size_t kMaxOs = 65536;
  auto os = comun::leer_archivo("/etc/os-release", kMaxOs);
  // The second path is tried when the first is unreadable or empty.
  if (!os || os->empty()) os = comun::leer_archivo("/usr/lib/os-release", kMaxOs);
  struct utsname u {};
  // When uname fails, the zeroed struct gives empty strings, which yields "Linux", no version and
  // "[unknown bitness]".
  if (uname(&u) != 0) u = {};
  e.sistema = describir_sistema(os ? *os : std::string(), u.sysname, u.release, u.machine);
  return e;
}

}  // namespace senal
