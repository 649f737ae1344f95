// The control channel's event reader, the key table and the pointer mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "entrada.hpp"

namespace {

using entrada::AccionRaton;
using entrada::AccionTecla;
using entrada::Evento;

struct Aceptado {
  const char* texto;
  Evento esperado;
};

class LeerEventoAcepta : public ::testing::TestWithParam<Aceptado> {};

TEST_P(LeerEventoAcepta, ElEventoEsperado) {
  auto r = entrada::leer_evento(GetParam().texto);
  ASSERT_TRUE(r.ok()) << GetParam().texto << ": " << r.error().mensaje();
  EXPECT_EQ(*r, GetParam().esperado) << GetParam().texto;
}

INSTANTIATE_TEST_SUITE_P(
    Formas, LeerEventoAcepta,
    ::testing::Values(
        Aceptado{R"({"t":"raton","x":0.25,"y":1,"accion":"mover"})", {Evento::Raton{0.25, 1, 0, AccionRaton::Mover}}},
        // Keys in any order, unknown keys skipped, white space around.
        Aceptado{" {\"accion\":\"abajo\",\"boton\":2,\"otra\":[1,{}],\"y\":-3,\"x\":7e0,\"t\":\"raton\"}\n",
                 {Evento::Raton{7, -3, 2, AccionRaton::Abajo}}},
        Aceptado{R"({"t":"raton","x":0,"y":0,"boton":255,"accion":"arriba"})",
                 {Evento::Raton{0, 0, 255, AccionRaton::Arriba}}},
        Aceptado{R"({"t":"raton","x":0,"y":0,"accion":2})", {Evento::Raton{0, 0, 0, AccionRaton::Arriba}}},
        Aceptado{R"({"t":"rueda","dx":-2147483648,"dy":2147483647})",
                 {Evento::Rueda{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}}},
        Aceptado{R"({"dy":-120,"t":"rueda","dx":0})", {Evento::Rueda{0, -120}}},
        Aceptado{R"({"t":"tecla","codigo":"KeyA","accion":"abajo"})", {Evento::Tecla{"KeyA", AccionTecla::Abajo}}},
        Aceptado{R"({"t":"tecla","codigo":"no existe","accion":1})", {Evento::Tecla{"no existe", AccionTecla::Arriba}}},
        // The positional form: the tag, then every field in order.
        Aceptado{R"(["raton",0.5,0.5,1,"abajo"])", {Evento::Raton{0.5, 0.5, 1, AccionRaton::Abajo}}},
        Aceptado{R"(["raton",0.5,0.5,0,0])", {Evento::Raton{0.5, 0.5, 0, AccionRaton::Mover}}},
        Aceptado{R"(["rueda",60,-60])", {Evento::Rueda{60, -60}}},
        Aceptado{R"(["tecla","ArrowUp","arriba"])", {Evento::Tecla{"ArrowUp", AccionTecla::Arriba}}}));

class LeerEventoRechaza : public ::testing::TestWithParam<const char*> {};

TEST_P(LeerEventoRechaza, ConUnError) {
  const auto r = entrada::leer_evento(GetParam());
  EXPECT_FALSE(r.ok()) << GetParam();
  if (!r.ok()) {
    EXPECT_FALSE(r.error().mensaje().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, LeerEventoRechaza,
    ::testing::Values(
        // Tag.
        R"({"x":0,"y":0,"accion":"mover"})", R"({"t":"Raton","x":0,"y":0,"accion":"mover"})",
        R"({"t":"clic","x":0,"y":0,"accion":"mover"})", R"({"t":1,"x":0,"y":0,"accion":"mover"})",
        // Missing or repeated keys.
        R"({"t":"raton","x":0,"y":0})", R"({"t":"raton","y":0,"accion":"mover"})", R"({"t":"rueda","dx":0})",
        R"({"t":"tecla","accion":"abajo"})", R"({"t":"tecla","codigo":"KeyA","accion":"abajo","codigo":"KeyB"})",
        R"({"t":"rueda","t":"rueda","dx":0,"dy":0})",
        // Actions.
        R"({"t":"raton","x":0,"y":0,"accion":"clic"})", R"({"t":"raton","x":0,"y":0,"accion":3})",
        R"({"t":"raton","x":0,"y":0,"accion":-1})", R"({"t":"raton","x":0,"y":0,"accion":1.0})",
        R"({"t":"raton","x":0,"y":0,"accion":null})", R"({"t":"tecla","codigo":"KeyA","accion":2})",
        R"({"t":"tecla","codigo":"KeyA","accion":"mover"})", R"({"t":"tecla","codigo":"KeyA","accion":"ABAJO"})",
        // "boton": an integer 0..255, nothing else.
        R"({"t":"raton","x":0,"y":0,"boton":256,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":-1,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":1.5,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":1.0,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":1e0,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":"1","accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":null,"accion":"abajo"})",
        R"({"t":"raton","x":0,"y":0,"boton":18446744073709551617,"accion":"abajo"})",
        // Wheel deltas: integers in the signed 32-bit range.
        R"({"t":"rueda","dx":2147483648,"dy":0})", R"({"t":"rueda","dx":0,"dy":-2147483649})",
        R"({"t":"rueda","dx":0.5,"dy":0})", R"({"t":"rueda","dx":120.0,"dy":0})", R"({"t":"rueda","dx":"1","dy":0})",
        R"({"t":"rueda","dx":true,"dy":0})",
        // Wrong types.
        R"({"t":"raton","x":"0","y":0,"accion":"mover"})", R"({"t":"raton","x":0,"y":null,"accion":"mover"})",
        R"({"t":"tecla","codigo":65,"accion":"abajo"})", R"({"t":"tecla","codigo":null,"accion":"abajo"})",
        // Positional form with too few or too many values.
        R"(["raton",0.5,0.5,"abajo"])", R"(["raton",0.5,0.5,1,"abajo",0])", R"(["rueda",1])", R"(["rueda",1,2,3])",
        R"(["tecla","KeyA"])", R"([])", R"(["nada"])",
        // Not one JSON object or array.
        R"({"t":"rueda","dx":0,"dy":0} x)", R"({"t":"rueda","dx":0,"dy":0}{})", R"("raton")", R"(12)", "",
        R"({"t":"rueda","dx":0,"dy":0)", "\xEF\xBB\xBF{\"t\":\"rueda\",\"dx\":0,\"dy\":0}",
        "{\"t\":\"tecla\",\"codigo\":\"\xff\",\"accion\":0}"));

TEST(Escaneo, CadaNombreUnaVezYCadaTeclaEnUnCodigoXDistinto) {
  std::set<std::string_view> nombres;
  std::set<unsigned> codigos;
  for (const entrada::Escaneo& e : entrada::escaneo) {
    EXPECT_TRUE(nombres.insert(e.nombre).second) << e.nombre;
    const auto x = entrada::tecla_x(e.nombre);
    ASSERT_TRUE(x.has_value()) << e.nombre;
    EXPECT_GE(*x, 8u);
    EXPECT_LE(*x, 255u);
    EXPECT_TRUE(codigos.insert(*x).second) << e.nombre << " shares X key code " << *x;
  }
}

TEST(Escaneo, CodigosXBajoEvdev) {
  struct Caso {
    const char* nombre;
    std::optional<unsigned> x;
  };
  const Caso casos[] = {
      {"Escape", 9},         {"KeyA", 38},       {"KeyQ", 24},        {"Enter", 36},         {"ShiftLeft", 50},
      {"NumpadMultiply", 63}, {"IntlBackslash", 94}, {"F11", 95},     {"F12", 96},           {"NumpadDecimal", 91},
      {"NumpadEnter", 104},  {"ControlRight", 105}, {"NumpadDivide", 106}, {"PrintScreen", 107}, {"AltRight", 108},
      {"Home", 110},         {"ArrowUp", 111},   {"PageUp", 112},     {"ArrowLeft", 113},    {"ArrowRight", 114},
      {"End", 115},          {"ArrowDown", 116}, {"PageDown", 117},   {"Insert", 118},       {"Delete", 119},
      {"MetaLeft", 133},     {"MetaRight", 134}, {"ContextMenu", 135},
      // No translation: other letter case, keys outside the table.
      {"keya", std::nullopt}, {"KEYA", std::nullopt}, {"Pause", std::nullopt}, {"NumpadEqual", std::nullopt},
      {"F13", std::nullopt}, {"IntlRo", std::nullopt}, {"", std::nullopt}, {"KeyA ", std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(entrada::tecla_x(c.nombre), c.x) << c.nombre;
  const auto flecha = entrada::buscar_escaneo("ArrowUp");
  ASSERT_TRUE(flecha);
  EXPECT_EQ(flecha->codigo, 0x48);
  EXPECT_TRUE(flecha->extendida);
  EXPECT_FALSE(entrada::buscar_escaneo("KeyA")->extendida);
}

TEST(APixel, Tabla) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  struct Caso {
    double v;
    std::uint32_t tamano;
    std::int32_t pixel;
  };
  const Caso casos[] = {
      {0, 1920, 0},         {1, 1920, 1919},       {0.5, 1920, 960},  // 959.5 rounds away from zero
      {0.5, 1281, 640},     {0.25, 1280, 320},     {0.75, 720, 539},  // 539.25
      {-3, 1280, 0},        {7, 1280, 1279},       {-0.0, 1280, 0},   {-inf, 1280, 0}, {inf, 1280, 1279},
      {nan, 1280, 0},       {0.9, 1, 0},           {1, 1, 0},         {0.5, 0, 0},     {1, 0, 0},
      {1, 2, 1},            {0.5, 2, 1},           {0.4999, 2, 0},
      {1, max, std::numeric_limits<std::int32_t>::max()},  // saturates
      {0.5, max, 2147483647},
  };
  for (const Caso& c : casos) EXPECT_EQ(entrada::a_pixel(c.v, c.tamano), c.pixel) << c.v << " over " << c.tamano;
}

}  // namespace
