// The strict JSON reader and writer shared by every wire format.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json.hpp"

namespace {

// One text for json::leer: whether it must be accepted and, when refused, a piece its error
// message must contain. Accepted cases leave en_error empty because it is never checked for them.
struct CasoTexto {
  std::string texto;
  bool acepta;
  std::string en_error;  // a piece the error must hold (the problem and its byte)
};

// anidado(3) is "[[[]]]". The table uses 127 and 128 levels so that the two cases sit either side
// of the nesting limit.
std::string anidado(std::size_t niveles) { return std::string(niveles, '[') + std::string(niveles, ']'); }

// Byte offsets are zero-based. In the repeated-key case the offset points at the opening quote of
// the second top-level "a": byte 19 of {"a":1,"b":{"a":2},"a":3}. The "a" inside "b" is a
// different object, so it is not a repeat.
TEST(Json, ReglasDelTexto) {
  const CasoTexto casos[] = {
      {" \t\r\n{\"a\":1} \n", true, ""},
      {"{\"a\":1} x", false, "sobran caracteres tras el valor JSON en el byte 8"},
      {"{\"a\":1}{}", false, "sobran caracteres tras el valor JSON en el byte 7"},
      {"12 3", false, "sobran caracteres tras el valor JSON en el byte 3"},
      {"", false, "en el byte 0"},
      {"\xEF\xBB\xBF{}", false, "marca de orden de bytes no admitida en el byte 0"},
      {"{\"a\":1,\"b\":{\"a\":2},\"a\":3}", false, "clave repetida \"a\" en el byte 19"},
      {"[{\"x\":1,\"x\":1}]", false, "clave repetida \"x\" en el byte 8"},
      {"\"\xC3\x28\"", false, "UTF-8 invalido en el byte 2"},
      {"\"\xED\xA0\x80\"", false, "UTF-8 invalido"},         // encoded surrogate
      {"\"\\ud800\"", false, "en el byte"},                   // lone surrogate escape
      {"\"\xC0\xAF\"", false, "UTF-8 invalido"},             // overlong
      {"[1e400]", false, "numero fuera de rango en el byte"},
      {"{\"a\":tru}", false, "JSON mal formado"},
      {"{\"a\":1,}", false, "JSON mal formado"},
      {"// x\n1", false, "JSON mal formado"},
      {anidado(127), true, ""},
      {anidado(128), false, "anidamiento de mas de 127 niveles en el byte 127"},
      {"[" + std::string(200000, '[') , false, "anidamiento"},
  };
  for (const auto& c : casos) {
    auto r = json::leer(c.texto);
    EXPECT_EQ(r.ok(), c.acepta) << c.texto.substr(0, 60);
    // The error piece is checked only when the reader and the table both say refused. A wrong
    // accept is reported once by the EXPECT_EQ above, and the substr keeps the 200000-bracket case
    // from flooding the output.
    if (!r.ok() && !c.acepta) {
      EXPECT_NE(r.error().mensaje().find(c.en_error), std::string::npos) << r.error().mensaje();
    }
  }
}

TEST(Json, HostilSinEcoLargo) {
  // A megabyte text with a bad byte at its end: refused, and the error stays short.
  std::string t = "\"" + std::string(1 << 20, 'a') + "\x01\"";
  auto r = json::leer(t);
  ASSERT_FALSE(r.ok());
  // A short message shows the offending text is not echoed back.
  EXPECT_LT(r.error().mensaje().size(), 300u);
  EXPECT_NE(r.error().mensaje().find("en el byte 1048577"), std::string::npos) << r.error().mensaje();
  // A number with a megabyte of digits overflows a double: refused, briefly.
  auto n = json::leer(std::string(1 << 20, '7'));
  ASSERT_FALSE(n.ok());
  // With 1048576 digits, the reported byte 1048575 is the last digit.
  EXPECT_EQ(n.error().mensaje(), "numero fuera de rango en el byte 1048575");
}

// Each row says whether the same text converts without narrowing to uint64, uint8 and int32, and
// what its double value is. "1.0" and "1e2" hold whole values yet refuse every integer type,
// because a fraction or exponent in the text alone rules an integer out. "18446744073709551616" is
// 2^64, one past UINT64_MAX.
TEST(Json, NumerosExactosYSinEstrechar) {
  struct Caso {
    const char* texto;
    bool u64, u8, i32;
    double real;
  };
  const Caso casos[] = {
      {"0", true, true, true, 0},
      {"255", true, true, true, 255},
      {"256", true, false, true, 256},
      {"-1", false, false, true, -1},
      {"-0", true, true, true, 0},
      {"2147483648", true, false, false, 2147483648.0},
      {"-2147483648", false, false, true, -2147483648.0},
      {"18446744073709551615", true, false, false, 18446744073709551615.0},
      {"18446744073709551616", false, false, false, 18446744073709551616.0},
      {"1.5", false, false, false, 1.5},
      {"1.0", false, false, false, 1.0},
      {"1e2", false, false, false, 100},
  };
  for (const auto& c : casos) {
    auto v = json::leer(c.texto);
    ASSERT_TRUE(v.ok()) << c.texto;
    EXPECT_EQ(v->como_entero<std::uint64_t>().ok(), c.u64) << c.texto;
    EXPECT_EQ(v->como_entero<std::uint8_t>().ok(), c.u8) << c.texto;
    EXPECT_EQ(v->como_entero<std::int32_t>().ok(), c.i32) << c.texto;
    ASSERT_TRUE(v->como_real().ok());
    EXPECT_EQ(*v->como_real(), c.real) << c.texto;
  }
  EXPECT_EQ(*json::leer("18446744073709551615")->como_entero<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(*json::leer("-9223372036854775808")->como_entero<std::int64_t>(), INT64_MIN);
  // The error names byte 1, where the value starts after the leading space.
  auto e = json::leer(" 1.5")->como_entero<std::uint8_t>();
  EXPECT_EQ(e.error().mensaje(), "se esperaba un entero de 0 a 255 y llego un numero con fraccion o exponente en el byte 1");
  auto t = json::leer("[true]")->lista()->front().como_entero<std::uint8_t>();
  EXPECT_EQ(t.error().mensaje(), "se esperaba un entero de 0 a 255 y llego un booleano en el byte 1");
}

TEST(Json, GenericoOrdenaYConservaNumeros) {
  auto v = json::leer(R"({"z":[1,-2,2.5,null,true],"a":{"y":"\u00e9","b":""}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::compacto(v->a_generico()), R"({"a":{"b":"","y":"é"},"z":[1,-2,2.5,null,true]})");
}

// A small message table in the form the readers use.
const json::Variante kPrueba[] = {
    {"uno", {{"a"}, {"b", json::Presencia::PorDefecto}, {"c", json::Presencia::Opcional}}},
    {"dos", {{"n"}}},
};

// The "t" value picks a kPrueba row by exact name, so "Uno" is refused. In object form the tag may
// come anywhere and unknown keys are skipped. In list form element 0 is the tag and the fields
// follow in table order a, b, c. A fifth element, "w" at byte 19, is therefore element 4 and
// refused.
TEST(Json, MensajeEtiquetado) {
  struct Caso {
    const char* texto;
    bool acepta;
    const char* en_error;
  };
  const Caso casos[] = {
      {R"({"t":"uno","a":"x"})", true, ""},
      {R"({"a":"x","zz":[1,{"q":null}],"t":"uno"})", true, ""},  // tag last, unknown key skipped
      {R"({"t":"uno","a":"x","c":null})", true, ""},             // null optional = absent
      {R"(["uno","x"])", true, ""},
      {R"(["uno","x","y",null])", true, ""},
      {R"(["uno","x","y","z","w"])", false, "sobra el elemento 4 de la lista de \"uno\" en el byte 19"},
      {R"([])", false, "falta \"t\" en el byte 0"},
      {R"(["uno"])", false, "falta \"a\" de \"uno\""},
      {R"([1,"x"])", false, "\"t\": se esperaba un texto y llego un numero en el byte 1"},
      {R"({"a":"x"})", false, "falta \"t\" en el byte 0"},
      {R"({"t":"Uno","a":"x"})", false, "\"t\" desconocido: \"Uno\" en el byte 5"},
      {R"({"t":7})", false, "\"t\": se esperaba un texto"},
      {R"({"t":"uno","t":"uno","a":"x"})", false, "clave repetida \"t\""},
      {R"({"t":"uno","a":"x","a":"y"})", false, "clave repetida \"a\" en el byte 19"},
      {R"({"t":"uno"})", false, "falta \"a\" de \"uno\" en el byte 0"},
      {R"("uno")", false, "se esperaba un objeto o una lista y llego un texto en el byte 0"},
  };
  for (const auto& c : casos) {
    auto m = json::leer_mensaje(c.texto, "t", kPrueba);
    EXPECT_EQ(m.ok(), c.acepta) << c.texto;
    if (!m.ok() && !c.acepta) {
      EXPECT_NE(m.error().mensaje().find(c.en_error), std::string::npos) << m.error().mensaje();
    }
  }
  // Completa refuses the same two-element list that the default form accepts with b and c left
  // out.
  auto completa = json::leer_mensaje(R"(["uno","x"])", "t", kPrueba, json::FormaLista::Completa);
  EXPECT_FALSE(completa.ok());
}

TEST(Json, CamposConTipo) {
  auto m = json::leer_mensaje(R"({"t":"uno","a":"x","b":null})", "t", kPrueba);
  ASSERT_TRUE(m.ok());
  // variante() is the row's index in kPrueba: 0 for "uno", 1 for "dos".
  EXPECT_EQ(m->variante(), 0u);
  EXPECT_EQ(*m->texto("a"), "x");
  // A defaulted field given as null is a value of the wrong type, not "absent".
  auto b = m->texto("b", "def");
  ASSERT_FALSE(b.ok());
  // Byte 23 is where null starts in the text.
  EXPECT_EQ(b.error().mensaje(), "\"b\": se esperaba un texto y llego null en el byte 23");
  EXPECT_EQ(*m->texto_opcional("c"), std::nullopt);

  auto sin_b = json::leer_mensaje(R"(["uno","x"])", "t", kPrueba);
  // An absent PorDefecto field yields the caller's default.
  EXPECT_EQ(*sin_b->texto("b", "def"), "def");

  auto n = json::leer_mensaje(R"({"n":300,"t":"dos"})", "t", kPrueba);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->variante(), 1u);
  // 300 overflows uint8 but fits uint16.
  EXPECT_FALSE(n->entero<std::uint8_t>("n").ok());
  EXPECT_EQ(*n->entero<std::uint16_t>("n"), 300);
  EXPECT_FALSE(n->texto("a").ok());  // not a field of "dos"
}

TEST(Json, EscrituraExacta) {
  std::string s;
  // The length is taken with sizeof so that the embedded NUL and "z" after it are kept. Reading it
  // as a C string would stop at the NUL.
  static constexpr char kCrudo[] = "a\"b\\c/\x01\x1f\x7f\b\t\n\f\r\0z é€😀";
  json::poner_texto(s, std::string(kCrudo, sizeof kCrudo - 1));
  EXPECT_EQ(s, std::string("\"a\\\"b\\\\c/\\u0001\\u001f\x7f\\b\\t\\n\\f\\r\\u0000z é€😀\""));
  std::string malo;
  json::poner_texto(malo, "a\xff" "b\xc3");
  // Each invalid byte, the lone \xff and the cut-short \xc3, becomes U+FFFD.
  EXPECT_EQ(malo, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // texto_opcional with nullopt writes no "m" key at all, and the generic value's keys come out
  // sorted.
  EXPECT_EQ(json::Escritor("t", "x").texto("a", "1").texto_opcional("m", std::nullopt).booleano("b", true)
                .entero("n", UINT64_MAX).generico("g", nlohmann::json::parse(R"({"z":1,"a":null})")).terminar(),
            R"({"t":"x","a":"1","b":true,"n":18446744073709551615,"g":{"a":null,"z":1}})");
  // What the writer writes, the reader reads back.
  std::string todo;
  // Every ASCII byte from 1 to 127, plus é and U+2028, must survive writing and reading back
  // unchanged.
  for (int c = 1; c < 0x80; ++c) todo += static_cast<char>(c);
  todo += "é\xE2\x80\xA8";
  std::string j;
  json::poner_texto(j, todo);
  EXPECT_EQ(*json::leer(j)->como_texto(), todo);
}

}  // namespace
