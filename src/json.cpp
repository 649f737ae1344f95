// The strict JSON reader on nlohmann-json's SAX interface (unique keys, bounded depth, byte
// positions in its errors), records and tagged messages read by their field lists, and the
// compact writer.
#include "json.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

namespace json {
namespace {

// Appends the byte offset to a problem text. For example, ("clave repetida", 12) gives "clave
// repetida en el byte 12"; every error here that carries a position is built through it.
std::string en_byte(std::string_view problema, std::size_t posicion) {
  std::string s(problema);
  s += " en el byte ";
  s += std::to_string(posicion);
  return s;
}

using comun::largo_utf8;

// A piece of input quoted inside an error: escaped, and cut short so that a hostile
// megabyte text never ends up in a log line. Not comun::citar: the piece stands inside an
// error message as a JSON string, quotes and escapes as in the input's own syntax, and the
// whole message is cited again wherever it is logged.
std::string citar(std::string_view t) {
  constexpr std::size_t kMax = 40;
  std::size_t corte = 0;
  // Steps over whole UTF-8 sequences so the cut never splits a character. A byte that starts no
  // valid sequence has length 0, which is taken as 1, so the loop always advances.
  while (corte < t.size() && corte < kMax) {
    const std::size_t n = std::max<std::size_t>(1, largo_utf8(t.substr(corte)));
    // A sequence that would cross the 40-byte limit is left out entirely. With 39 ASCII bytes
    // followed by a 2-byte character, the cut stays at 39.
    if (corte + n > kMax) break;
    corte += n;
  }
  std::string s;
  poner_texto(s, t.substr(0, corte));
  // poner_texto has already wrapped the piece in quotes, so the ellipsis goes just before the
  // closing quote, e.g. "abc…".
  if (corte < t.size()) s.insert(s.size() - 1, "…");
  return s;
}

// What the lexer has read so far, seen byte by byte through the input iterator: where
// the current token began. The lexer reads every byte once, in order, and calls the
// SAX handler right after a token (numbers: after one byte of look-ahead).
struct Rastro {
  // Count of bytes consumed; each call to ver sees the byte at index leidos before it advances.
  std::size_t leidos = 0;
  std::size_t inicio_texto = 0;    // opening quote of the last string
  std::size_t inicio_escalar = 0;  // first byte of the last number or literal
  bool en_texto = false;
  bool escape = false;
  bool en_escalar = false;

  void ver(unsigned char c) {
    const std::size_t i = leidos++;
    // Inside a string only quotes and backslashes matter. The escape flag keeps an escaped quote
    // from ending the string.
    if (en_texto) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        en_texto = false;
      return;
    }
    // Outside strings, any byte other than white space and the structural characters belongs to a
    // number or a literal. The first such byte after a separator marks its start: in [12,true],
    // inicio_escalar becomes 1 and then 4.
    switch (c) {
      // An opening quote also ends any scalar run.
      case '"':
        en_texto = true;
        inicio_texto = i;
        en_escalar = false;
        break;
      case ' ': case '\t': case '\n': case '\r':
      case '{': case '}': case '[': case ']': case ',': case ':':
        en_escalar = false;
        break;
      default:
        if (!en_escalar) {
          en_escalar = true;
          inicio_escalar = i;
        }
    }
  }
};

// Input iterator over the raw bytes that reports each byte to the Rastro as the lexer steps past
// it. Equality compares only the pointer, so the begin and end iterators share one Rastro.
class Iterador {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Iterador(const char* p, Rastro* r) : p_(p), r_(r) {}
  reference operator*() const { return *p_; }
  // The byte is reported before the pointer moves, so ver sees every byte exactly once, in the
  // order the lexer consumes it.
  Iterador& operator++() {
    r_->ver(static_cast<unsigned char>(*p_));
    ++p_;
    return *this;
  }
  Iterador operator++(int) {
    Iterador t = *this;
    ++*this;
    return t;
  }
  bool operator==(const Iterador& o) const { return p_ == o.p_; }
  bool operator!=(const Iterador& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  Rastro* r_;
};

// Builds a Valor from the token stream and enforces what the DOM parser would not:
// unique keys, bounded depth, exact positions.
class Constructor final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds references to the text and the Rastro; both must outlive the parse.
  Constructor(std::string_view texto, const Rastro& r) : texto_(texto), r_(r) {}

  // Literals and numbers take the start of their run in the Rastro as their position; strings take
  // their opening quote.
  bool null() override { return poner(Valor::de(nullptr, r_.inicio_escalar)); }
  bool boolean(bool b) override { return poner(Valor::de(b, r_.inicio_escalar)); }
  // Negative values are stored in the signed form. Non-negative ones go to sin_signo with Numero's
  // default form, as number_unsigned does.
  bool number_integer(number_integer_t n) override {
    Numero x;
    if (n < 0) {
      x.forma = Numero::Forma::ConSigno;
      x.con_signo = n;
    } else {
      x.sin_signo = static_cast<std::uint64_t>(n);
    }
    return poner(Valor::de(x, r_.inicio_escalar));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Numero x;
    x.sin_signo = n;
    return poner(Valor::de(x, r_.inicio_escalar));
  }
  // literal_entero records that the literal had no '.', 'e' or 'E'. This way an integer too large
  // for the integer forms, which the lexer hands over as a float, is still known to have been
  // written as an integer; error_entero relies on this.
  bool number_float(number_float_t d, const string_t& literal) override {
    Numero x;
    x.forma = Numero::Forma::Real;
    x.real = d;
    x.literal_entero = literal.find_first_of(".eE") == std::string::npos;
    return poner(Valor::de(x, r_.inicio_escalar));
  }
  bool string(string_t& s) override { return poner(Valor::de(std::move(s), r_.inicio_texto)); }
  // Text input never yields binary values, but one is refused at the current position.
  bool binary(binary_t&) override { return fallar("valor binario", r_.leidos); }

  // The depth check runs before the container is placed. The '{' is already counted in leidos,
  // hence leidos - 1 as its position.
  bool start_object(std::size_t) override {
    if (!abrir()) return false;
    Valor* v = poner_abierto(Valor::de(std::vector<Miembro>{}, r_.leidos - 1));
    if (!v) return false;
    // A fresh key set for each open object, so duplicates are detected per object:
    // {"a":1,"b":{"a":2}} passes.
    claves_.emplace_back();
    return true;
  }
  // A repeated key is reported at the opening quote of its second occurrence. Otherwise the key
  // and its position wait in clave_ until colocar attaches the next value to them.
  bool key(string_t& k) override {
    auto& vistas = claves_.back();
    if (vistas.count(k)) return fallar("clave repetida " + citar(k), r_.inicio_texto);
    vistas.insert(k);
    clave_ = std::move(k);
    posicion_clave_ = r_.inicio_texto;
    return true;
  }
  // The key set is dropped in step with the object closing.
  bool end_object() override {
    claves_.pop_back();
    return cerrar();
  }
  bool start_array(std::size_t) override {
    if (!abrir()) return false;
    return poner_abierto(Valor::de(std::vector<Valor>{}, r_.leidos - 1)) != nullptr;
  }
  bool end_array() override { return cerrar(); }

  // The lexer's position counts the offending byte as read, so it is stepped back by one to point
  // at that byte.
  bool parse_error(std::size_t posicion, const std::string&, const nlohmann::detail::exception& ex) override {
    const std::size_t donde = posicion > 0 ? posicion - 1 : 0;
    const std::string texto = ex.what();
    if (ex.id == 406) return fallar("numero fuera de rango", donde);
    // For trailing input, the position comes from the end of the root value moved past white
    // space. "1  x" reports byte 3 (the x), not wherever the look-ahead stopped.
    if (texto.find("expected end of input") != std::string::npos) {
      // Point at the first byte after the value rather than at the lexer's look-ahead.
      std::size_t p = fin_raiz_;
      while (p < texto_.size() && (texto_[p] == ' ' || texto_[p] == '\t' || texto_[p] == '\n' || texto_[p] == '\r'))
        ++p;
      // Without a finished root, or with only white space left, the lexer's own position is used.
      return fallar("sobran caracteres tras el valor JSON", hay_raiz_ && p < texto_.size() ? p : donde);
    }
    if (texto.find("ill-formed UTF-8") != std::string::npos) return fallar("UTF-8 invalido", donde);
    return fallar("JSON mal formado (" + detalle(texto) + ")", donde);
  }

  // The first recorded failure, if any; leer checks it before the parser's own result.
  std::optional<comun::Error>& error() { return error_; }
  Valor& raiz() { return raiz_; }

 private:
  // nlohmann's explanation without its prefix and without the echo of the input
  // ("last read: ..."), which may be long or not printable.
  static std::string detalle(const std::string& t) {
    // Removes everything up to the ": " after "column N", then cuts out the "; last read: '…'"
    // span while keeping a following "; expected …" part.
    std::string d = t;
    if (auto p = d.find("column "); p != std::string::npos) {
      if (auto q = d.find(": ", p); q != std::string::npos) d = d.substr(q + 2);
    }
    if (auto a = d.find("; last read: '"); a != std::string::npos) {
      const auto e = d.rfind("'; expected ");
      d = d.substr(0, a) + (e != std::string::npos && e > a ? d.substr(e + 1) : std::string());
    }
    // The result is capped at 200 bytes, and every byte outside printable ASCII becomes '?'.
    if (d.size() > 200) d.resize(200);
    for (char& c : d)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return d;
  }

  // Only the first problem is kept, so a precise report is not overwritten by a later one.
  // Returning false stops the parse.
  bool fallar(std::string problema, std::size_t posicion) {
    if (!error_) error_ = comun::Error(en_byte(problema, posicion));
    return false;
  }
  // Depth counts open containers. The bracket that would exceed kProfundidadMaxima is refused at
  // its own byte.
  bool abrir() {
    if (pila_.size() + 1 > kProfundidadMaxima)
      return fallar("anidamiento de mas de " + std::to_string(kProfundidadMaxima) + " niveles", r_.leidos - 1);
    return true;
  }
  // Closing the outermost container completes the root and records where it ended.
  bool cerrar() {
    pila_.pop_back();
    if (pila_.empty()) marcar_fin();
    return true;
  }
  // fin_raiz_ ends up as the offset just after the root value. For "12 " the number arrives after
  // the space is read (leidos 3); the byte before is not a digit, so the offset becomes 2. For
  // "12" with no look-ahead, it stays 2.
  void marcar_fin() {
    hay_raiz_ = true;
    fin_raiz_ = r_.leidos;
    // A number is reported after one byte of look-ahead, which is never a digit
    // while a number's last byte always is.
    if (raiz_.numero() && fin_raiz_ > 0 && !(texto_[fin_raiz_ - 1] >= '0' && texto_[fin_raiz_ - 1] <= '9'))
      --fin_raiz_;
  }
  // With no open container the value becomes the root. Otherwise it joins the innermost container,
  // as a list element or as a member under the pending key. Returns where the value now lives.
  Valor* colocar(Valor v) {
    if (pila_.empty()) {
      raiz_ = std::move(v);
      return &raiz_;
    }
    Valor* arriba = pila_.back();
    if (auto* l = arriba->como_mutable<std::vector<Valor>>()) {
      l->push_back(std::move(v));
      return &l->back();
    }
    // Only lists and objects are ever pushed on the stack, so this is the object case.
    auto* o = arriba->como_mutable<std::vector<Miembro>>();
    o->push_back(Miembro{std::move(clave_), posicion_clave_, std::move(v)});
    return &o->back().valor;
  }
  // A scalar placed with no open container is the whole document, so it ends the root.
  bool poner(Valor v) {
    colocar(std::move(v));
    if (pila_.empty()) marcar_fin();
    return true;
  }
  // Only the innermost open container ever grows, so these pointers stay valid.
  Valor* poner_abierto(Valor v) {
    // The container's address is pushed so that the values that follow nest inside it.
    Valor* p = colocar(std::move(v));
    pila_.push_back(p);
    return p;
  }

  std::string_view texto_;
  const Rastro& r_;
  Valor raiz_;
  bool hay_raiz_ = false;
  std::size_t fin_raiz_ = 0;
  // Pointers to the open containers within raiz_, innermost last.
  std::vector<Valor*> pila_;
  // One set of seen keys per open object, parallel to the open objects on pila_.
  std::vector<std::set<std::string, std::less<>>> claves_;
  std::string clave_;
  std::size_t posicion_clave_ = 0;
  std::optional<comun::Error> error_;
};

}  // namespace

// The phrases fit into "se esperaba … y llego …"; "?" is returned only for a value outside the
// enumeration.
const char* describir(Tipo t) {
  switch (t) {
    case Tipo::Nulo: return "null";
    case Tipo::Booleano: return "un booleano";
    case Tipo::Numero: return "un numero";
    case Tipo::Texto: return "un texto";
    case Tipo::Lista: return "una lista";
    case Tipo::Objeto: return "un objeto";
  }
  return "?";
}

// Integers beyond 2^53 round to the nearest double.
double Numero::como_double() const {
  switch (forma) {
    case Forma::ConSigno: return static_cast<double>(con_signo);
    case Forma::SinSigno: return static_cast<double>(sin_signo);
    case Forma::Real: return real;
  }
  return real;
}

// Linear search over the members; a value that is not an object, or an absent key, gives null.
const Valor* Valor::buscar(std::string_view clave) const {
  if (const auto* o = objeto())
    for (const Miembro& m : *o)
      if (m.clave == clave) return &m.valor;
  return nullptr;
}

comun::Error Valor::error(std::string_view problema) const { return comun::Error(en_byte(problema, posicion_)); }

// For example, a text where a number was expected gives "se esperaba un numero y llego un texto en
// el byte 7".
comun::Error Valor::error_tipo(std::string_view esperado) const {
  std::string p = "se esperaba ";
  p += esperado;
  p += " y llego ";
  p += describir(tipo());
  return error(p);
}

// Separates three cases: not a number at all, a number written with a fraction or exponent, and an
// integer outside min..max.
comun::Error Valor::error_entero(std::int64_t min, std::uint64_t max) const {
  std::string esperado = "un entero de " + std::to_string(min) + " a " + std::to_string(max);
  const Numero* n = numero();
  if (!n) return error_tipo(esperado);
  if (!n->literal_entero) return error("se esperaba " + esperado + " y llego un numero con fraccion o exponente");
  return error("se esperaba " + esperado + " y llego un entero fuera de ese rango");
}

comun::Resultado<bool> Valor::como_booleano() const {
  if (const bool* b = booleano()) return *b;
  return error_tipo("un booleano");
}

comun::Resultado<std::string> Valor::como_texto() const {
  if (const std::string* t = texto()) return *t;
  return error_tipo("un texto");
}

comun::Resultado<double> Valor::como_real() const {
  if (const Numero* n = numero()) return n->como_double();
  return error_tipo("un numero");
}

// Each number keeps its own form (signed, unsigned or real) in the generic value.
nlohmann::json Valor::a_generico() const {
  switch (tipo()) {
    case Tipo::Nulo: return nullptr;
    case Tipo::Booleano: return *booleano();
    case Tipo::Numero: {
      const Numero& n = *numero();
      switch (n.forma) {
        case Numero::Forma::ConSigno: return n.con_signo;
        case Numero::Forma::SinSigno: return n.sin_signo;
        case Numero::Forma::Real: return n.real;
      }
      return n.real;
    }
    case Tipo::Texto: return *texto();
    case Tipo::Lista: {
      nlohmann::json r = nlohmann::json::array();
      for (const Valor& e : *lista()) r.push_back(e.a_generico());
      return r;
    }
    case Tipo::Objeto: {
      nlohmann::json r = nlohmann::json::object();
      for (const Miembro& m : *objeto()) r[m.clave] = m.valor.a_generico();
      return r;
    }
  }
  return nullptr;
}

comun::Resultado<Valor> leer(std::string_view texto) {
  // The lexer would skip a byte-order mark silently; only white space may surround the value.
  if (texto.size() >= 3 && texto.substr(0, 3) == "\xEF\xBB\xBF")
    return comun::Error(en_byte("marca de orden de bytes no admitida", 0));
  // The Rastro is shared by both iterators and read by the Constructor, so it must live until
  // sax_parse returns.
  Rastro rastro;
  Constructor c(texto, rastro);
  // Strict mode requires the input to end after the value; comments are refused.
  const bool ok = nlohmann::json::sax_parse(Iterador(texto.data(), &rastro),
                                            Iterador(texto.data() + texto.size(), &rastro), &c,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  // The Constructor's own error, with its precise position, takes priority over the parser's
  // verdict.
  if (c.error()) return *c.error();
  // A parse that failed without a recorded reason reports the number of bytes read.
  if (!ok) return comun::Error(en_byte("JSON mal formado", rastro.leidos));
  return std::move(c.raiz());
}

// ---------------------------------------------------------------------------
// Records and tagged messages.
// ---------------------------------------------------------------------------
namespace {

// Puts double quotes around a name, without escaping it.
std::string nombrar(std::string_view n) {
  std::string s = "\"";
  s += n;
  s += '"';
  return s;
}

// Matches `valor` (an object, or an array whose fields start at element `desde`) against
// `campos`. `clave_etiqueta` names the tag key to leave aside in the object form.
// With `mover` the field values are moved out of `valor` (a document nobody reads again).
comun::Resultado<Registro> armar(Valor& valor, bool mover, std::size_t desde, std::span<const Campo> campos,
                                 std::size_t variante, std::string_view etiqueta, std::string_view clave_etiqueta,
                                 FormaLista forma) {
  // Both vectors are indexed like campos.
  std::vector<std::optional<Valor>> valores(campos.size());
  std::vector<bool> visto(campos.size(), false);
  // For the tag "chat" this gives the suffix ` de "chat"`, which is appended to the errors; it is
  // empty for plain records.
  const std::string de = etiqueta.empty() ? std::string() : " de " + nombrar(etiqueta);

  auto guardar = [&](std::size_t i, Valor& v) {
    visto[i] = true;
    // A null in an optional field counts as seen but stores nothing, so campo() returns null for
    // it, as for an absent field.
    if (campos[i].presencia == Presencia::Opcional && v.es_nulo()) return;
    if (mover)
      valores[i] = std::move(v);
    else
      valores[i] = v;
  };
  const std::size_t posicion = valor.posicion();

  // Object form: members are matched to fields by name, and the tag key is passed over.
  if (auto* miembros = valor.como_mutable<std::vector<Miembro>>()) {
    bool etiqueta_vista = false;
    for (Miembro& m : *miembros) {
      if (!clave_etiqueta.empty() && m.clave == clave_etiqueta) {
        // The parser refuses repeated keys; a hand-built value is checked here too.
        if (etiqueta_vista) return comun::Error(en_byte("clave repetida " + nombrar(clave_etiqueta), m.posicion_clave));
        etiqueta_vista = true;
        continue;
      }
      // Keys that name no declared field are ignored without error.
      for (std::size_t i = 0; i < campos.size(); ++i) {
        if (campos[i].nombre != m.clave) continue;
        if (visto[i]) return comun::Error(en_byte("clave repetida " + nombrar(m.clave), m.posicion_clave));
        guardar(i, m.valor);
        break;
      }
    }
    // After the scan, each required field not seen is an error at the object's own position.
    for (std::size_t i = 0; i < campos.size(); ++i)
      if (!visto[i] && campos[i].presencia == Presencia::Requerido)
        return valor.error("falta " + nombrar(campos[i].nombre) + de);
  } else if (auto* elementos = valor.como_mutable<std::vector<Valor>>()) {
    // Array form: elements from desde on map to fields by index, and a desde past the end gives
    // zero elements. With desde 1 and two fields, a 3-element list gives dados 2; a 4-element list
    // fails with "sobra el elemento 3 de la lista".
    const std::size_t dados = elementos->size() - std::min(desde, elementos->size());
    if (dados > campos.size())
      return (*elementos)[desde + campos.size()].error("sobra el elemento " + std::to_string(desde + campos.size()) +
                                                        " de la lista" + de);
    for (std::size_t i = 0; i < dados; ++i) guardar(i, (*elementos)[desde + i]);
    // With FormaLista::Completa every field must be present; otherwise trailing optional fields
    // may be left out.
    for (std::size_t i = dados; i < campos.size(); ++i)
      if (forma == FormaLista::Completa || campos[i].presencia == Presencia::Requerido)
        return valor.error("falta " + nombrar(campos[i].nombre) + de + " (elemento " + std::to_string(desde + i) +
                           " de la lista)");
  } else {
    return valor.error_tipo("un objeto o una lista");
  }
  return Registro(variante, etiqueta, posicion, campos, std::move(valores));
}

// The tag is the member named clave_etiqueta in an object, or the first element of a list. It must
// be a text equal to some variant's etiqueta, whose index becomes the record's variante.
comun::Resultado<Registro> mensaje(Valor& valor, bool mover, std::string_view clave_etiqueta,
                                   std::span<const Variante> variantes, FormaLista forma) {
  const Valor* etiqueta = nullptr;
  if (valor.objeto()) {
    etiqueta = valor.buscar(clave_etiqueta);
  } else if (const auto* l = valor.lista()) {
    if (!l->empty()) etiqueta = &l->front();
  } else {
    return valor.error_tipo("un objeto o una lista");
  }
  if (!etiqueta) return valor.error("falta " + nombrar(clave_etiqueta));
  const std::string* t = etiqueta->texto();
  // The tag's type error is prefixed with its key, e.g. "\"t\": se esperaba un texto y llego un
  // numero en el byte 5".
  if (!t) return comun::Error(nombrar(clave_etiqueta) + ": " + etiqueta->error_tipo("un texto").mensaje());
  for (std::size_t i = 0; i < variantes.size(); ++i)
    if (variantes[i].etiqueta == *t)
      return armar(valor, mover, 1, variantes[i].campos, i, variantes[i].etiqueta, clave_etiqueta, forma);
  // An unknown tag is quoted through citar, so a huge value stays short in the message.
  return etiqueta->error(nombrar(clave_etiqueta) + " desconocido: " + citar(*t));
}

}  // namespace

comun::Resultado<Registro> leer_registro(const Valor& valor, std::span<const Campo> campos, FormaLista forma) {
  // With mover false, armar copies field values and leaves the caller's value unchanged.
  return armar(const_cast<Valor&>(valor), /*mover=*/false, 0, campos, 0, {}, {}, forma);
}

comun::Resultado<Registro> leer_mensaje(const Valor& valor, std::string_view clave_etiqueta,
                                        std::span<const Variante> variantes, FormaLista forma) {
  return mensaje(const_cast<Valor&>(valor), /*mover=*/false, clave_etiqueta, variantes, forma);
}

comun::Resultado<Registro> leer_mensaje(std::string_view texto, std::string_view clave_etiqueta,
                                        std::span<const Variante> variantes, FormaLista forma) {
  auto v = leer(texto);
  if (!v) return v.error();
  // The parsed document belongs to this call alone, so its field values are moved into the record
  // instead of copied.
  return mensaje(*v, /*mover=*/true, clave_etiqueta, variantes, forma);
}

bool Registro::declarado(std::string_view nombre) const {
  return std::any_of(campos_.begin(), campos_.end(), [&](const Campo& c) { return c.nombre == nombre; });
}

comun::Error Registro::no_declarado(std::string_view nombre) {
  return comun::Error("campo no declarado " + nombrar(nombre));
}

comun::Error Registro::con_nombre(std::string_view nombre, const comun::Error& e) {
  return comun::Error(nombrar(nombre) + ": " + e.mensaje());
}

// Returns null both for an undeclared name and for a declared field that was absent or null;
// declarado tells these apart.
const Valor* Registro::campo(std::string_view nombre) const {
  for (std::size_t i = 0; i < campos_.size(); ++i)
    if (campos_[i].nombre == nombre) return valores_[i] ? &*valores_[i] : nullptr;
  return nullptr;
}

comun::Resultado<std::string> Registro::texto(std::string_view nombre, std::string por_defecto) const {
  return con(nombre, [](const Valor& v) { return v.como_texto(); },
             comun::Resultado<std::string>(std::move(por_defecto)));
}

// Unlike texto, no default is given; a present field is wrapped in an optional.
comun::Resultado<std::optional<std::string>> Registro::texto_opcional(std::string_view nombre) const {
  return con(nombre, [](const Valor& v) -> comun::Resultado<std::optional<std::string>> {
    auto t = v.como_texto();
    if (!t) return t.error();
    return std::optional<std::string>(std::move(*t));
  });
}

comun::Resultado<bool> Registro::booleano(std::string_view nombre, bool por_defecto) const {
  return con(nombre, [](const Valor& v) { return v.como_booleano(); }, comun::Resultado<bool>(por_defecto));
}

comun::Resultado<double> Registro::real(std::string_view nombre, double por_defecto) const {
  return con(nombre, [](const Valor& v) { return v.como_real(); }, comun::Resultado<double>(por_defecto));
}

nlohmann::json Registro::generico(std::string_view nombre) const {
  const Valor* v = campo(nombre);
  // An absent or null field becomes JSON null.
  return v ? v->a_generico() : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------
void poner_texto(std::string& d, std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserves room for the plain case (the text plus two quotes); escapes may grow the string
  // further.
  d.reserve(d.size() + t.size() + 2);
  d += '"';
  std::size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    // Bytes from 0x80 up are copied as whole UTF-8 sequences, unescaped; invalid bytes are
    // replaced one at a time, so the output is always valid UTF-8.
    if (c >= 0x80) {
      const std::size_t n = largo_utf8(t.substr(i));
      if (n == 0) {
        d += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
      } else {
        d.append(t.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': d += "\\\""; break;
      case '\\': d += "\\\\"; break;
      case '\b': d += "\\b"; break;
      case '\t': d += "\\t"; break;
      case '\n': d += "\\n"; break;
      case '\f': d += "\\f"; break;
      case '\r': d += "\\r"; break;
      default:
        if (c < 0x20) {
          d += "\\u00";
          d += kHex[c >> 4];
          d += kHex[c & 0xF];
        } else {
          d += static_cast<char>(c);
        }
    }
    ++i;
  }
  d += '"';
}

std::string compacto(const nlohmann::json& valor) {
  // Same escaping as poner_texto: only '"', '\' and U+0000..U+001F, the rest raw UTF-8.
  return valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The tag pair is written first, so each later field can start with a comma.
Escritor::Escritor(std::string_view clave_etiqueta, std::string_view etiqueta) {
  s_ = "{";
  poner_texto(s_, clave_etiqueta);
  s_ += ':';
  poner_texto(s_, etiqueta);
}

void Escritor::clave(std::string_view k) {
  s_ += ',';
  poner_texto(s_, k);
  s_ += ':';
}

Escritor& Escritor::texto(std::string_view k, std::string_view v) {
  clave(k);
  poner_texto(s_, v);
  return *this;
}

// An absent optional field writes nothing, not null.
Escritor& Escritor::texto_opcional(std::string_view k, const std::optional<std::string>& v) {
  if (v) texto(k, *v);
  return *this;
}

Escritor& Escritor::booleano(std::string_view k, bool v) {
  clave(k);
  s_ += v ? "true" : "false";
  return *this;
}

Escritor& Escritor::entero(std::string_view k, std::uint64_t v) {
  clave(k);
  s_ += std::to_string(v);
  return *this;
}

Escritor& Escritor::entero_con_signo(std::string_view k, std::int64_t v) {
  clave(k);
  s_ += std::to_string(v);
  return *this;
}

Escritor& Escritor::generico(std::string_view k, const nlohmann::json& v) {
  clave(k);
  s_ += compacto(v);
  return *this;
}

// j is appended exactly as given; the result is valid JSON only if j is.
Escritor& Escritor::crudo(std::string_view k, std::string_view j) {
  clave(k);
  s_ += j;
  return *this;
}

// Moves the buffer out, so call it once, after the last field.
std::string Escritor::terminar() {
  s_ += '}';
  return std::move(s_);
}

}  // namespace json
