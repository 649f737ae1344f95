// The signalling messages on the wire, the server address and the machine data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "senal.hpp"

namespace {

using namespace senal;
using nlohmann::json;

TEST(Senal, EscrituraExacta) {
  CandidatoIce local{"candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host", "", 0, std::nullopt};
  struct Caso {
    Saliente m;
    std::string texto;
  };
  const Caso casos[] = {
      {saliente::Registrar{"", "ab12", "pc", "Debian GNU/Linux 12.0.0 (bookworm) [64-bit]"},
       R"({"tipo":"registrar","id":"","claveHash":"ab12","equipo":"pc","sistema":"Debian GNU/Linux 12.0.0 (bookworm) [64-bit]","version":"0.1.0"})"},
      {saliente::RespuestaSesion{"s1", true, std::nullopt}, R"({"tipo":"respuesta-sesion","sesion":"s1","acepta":true})"},
      {saliente::RespuestaSesion{"s1", false, "rechazado-por-usuario"},
       R"({"tipo":"respuesta-sesion","sesion":"s1","acepta":false,"motivo":"rechazado-por-usuario"})"},
      {saliente::Respuesta{"s1", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
       R"({"tipo":"respuesta","sesion":"s1","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})"},
      {saliente::Candidato{"s1", a_json(local)},
       R"({"tipo":"candidato","sesion":"s1","candidato":{"candidate":"candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})"},
      {saliente::Cortar{"s1"}, R"({"tipo":"cortar","sesion":"s1","porQuien":"agente"})"},
      // Only '"', '\' and U+0000..U+001F are escaped; '/', DEL and non-ASCII go as they are.
      {saliente::Cortar{std::string("é\"\\/\x01\x7f\t€"), "agente"},
       "{\"tipo\":\"cortar\",\"sesion\":\"é\\\"\\\\/\\u0001\x7f\\t€\",\"porQuien\":\"agente\"}"},
  };
  for (const auto& c : casos) EXPECT_EQ(escribir(c.m), c.texto);
}

TEST(Senal, LecturaDeEntrantes) {
  const ServidorIce stun{{"stun:a"}, "", ""};
  auto enes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xB1";
    return s;
  };
  struct Caso {
    std::string texto;
    std::optional<Entrante> esperado;  // nothing: refused
    std::string en_error = {};
  };
  const Caso casos[] = {
      {R"({"tipo":"registrado","id":"123"})", entrante::Registrado{"123", {}}},
      {R"({"tipo":"registrado","id":"123","ice":null})", std::nullopt, "\"ice\": se esperaba una lista"},
      {R"({"id":"123","otra":[1,{"a":[]}],"tipo":"registrado"}   )" "\n", entrante::Registrado{"123", {}}},
      {R"({"tipo":"Registrado","id":"1"})", std::nullopt, "\"tipo\" desconocido: \"Registrado\" en el byte 8"},
      {R"({"tipo":"ping"})", std::nullopt, "desconocido"},
      {R"({"id":"1"})", std::nullopt, "falta \"tipo\" en el byte 0"},
      {R"({"tipo":"registrado","id":"1","id":"2"})", std::nullopt, "clave repetida \"id\" en el byte 30"},
      {R"({"tipo":"registrado","tipo":"registrado","id":"1"})", std::nullopt, "clave repetida \"tipo\""},
      {R"({"tipo":"registrado","id":1})", std::nullopt, "\"id\": se esperaba un texto y llego un numero en el byte 26"},
      {R"({"tipo":"registrado"})", std::nullopt, "falta \"id\" de \"registrado\""},
      {R"({"tipo":"registrado","id":"1"} {})", std::nullopt, "sobran caracteres tras el valor JSON en el byte 31"},
      // An ID the window and the ID file can take: at most 64 characters, none of them control.
      {R"({"tipo":"registrado","id":")" + std::string(64, '9') + "\"}", entrante::Registrado{std::string(64, '9'), {}}},
      {R"({"tipo":"registrado","id":")" + std::string(65, '9') + "\"}", std::nullopt, "\"id\": mas de 64 caracteres"},
      {R"({"tipo":"registrado","id":")" + enes(64) + "\"}", entrante::Registrado{enes(64), {}}},  // characters, not bytes
      {R"({"tipo":"registrado","id":")" + enes(65) + "\"}", std::nullopt, "\"id\": mas de 64 caracteres"},
      {R"({"tipo":"registrado","id":"12\n3"})", std::nullopt, "caracteres de control"},
      {R"({"tipo":"registrado","id":"12\u0085"})", std::nullopt, "caracteres de control"},
      {R"({"tipo":"registrado","id":"12\u007f"})", std::nullopt, "caracteres de control"},
      {R"({"tipo":"cortar","sesion":"s","porQuien":"servidor"})", entrante::Cortar{"s", "servidor", std::nullopt}},
      {R"({"tipo":"cortar","sesion":"s","porQuien":"servidor","motivo":null})",
       entrante::Cortar{"s", "servidor", std::nullopt}},
      {R"({"tipo":"cortar","sesion":"s","porQuien":"visor","motivo":"cerro"})", entrante::Cortar{"s", "visor", "cerro"}},
      {R"({"tipo":"cortar","sesion":"s"})", std::nullopt, "falta \"porQuien\""},
      {R"({"tipo":"cortar","sesion":null,"porQuien":"x"})", std::nullopt, "\"sesion\": se esperaba un texto y llego null"},
      {R"({"tipo":"candidato","sesion":"s","candidato":null})", entrante::Candidato{"s", nullptr}},
      {R"({"tipo":"candidato","sesion":"s","candidato":5})", entrante::Candidato{"s", 5}},
      {R"({"tipo":"candidato","sesion":"s","candidato":{"sdpMid":"0","candidate":"c"}})",
       entrante::Candidato{"s", json{{"candidate", "c"}, {"sdpMid", "0"}}}},
      {R"({"tipo":"candidato","sesion":"s"})", std::nullopt, "falta \"candidato\""},
      {R"({"tipo":"oferta","sesion":"s","sdp":"v=0"})", entrante::Oferta{"s", "v=0"}},
      {R"({"tipo":"respuesta","sdp":"v=0","sesion":"s"})", entrante::Respuesta{"s", "v=0"}},
      {R"({"tipo":"error","motivo":"id-invalido"})", entrante::Error{"id-invalido", std::nullopt}},
      {R"({"tipo":"error","motivo":"m","detalle":null})", entrante::Error{"m", std::nullopt}},
      {R"({"tipo":"error","motivo":null})", std::nullopt, "\"motivo\""},
      // ICE servers: "urls" one text or many; username and credential default to empty.
      {R"({"tipo":"solicitud-sesion","sesion":"s","ice":[{"urls":"stun:a"}]})", entrante::SolicitudSesion{"s", {stun}}},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":["turn:a","turn:b"],"username":"u","credential":"c","x":0}]})",
       entrante::Registrado{"1", {ServidorIce{{"turn:a", "turn:b"}, "u", "c"}}}},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":[]},{"urls":""}]})",
       entrante::Registrado{"1", {ServidorIce{{}, "", ""}, ServidorIce{{""}, "", ""}}}},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":5}]})", std::nullopt,
       "\"ice\": \"urls\": no es ni un texto ni una lista de textos en el byte 45"},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":null}]})", std::nullopt, "no es ni un texto ni una lista"},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":{}}]})", std::nullopt, "no es ni un texto ni una lista"},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":["a",1]}]})", std::nullopt, "no es ni un texto ni una lista"},
      {R"({"tipo":"registrado","id":"1","ice":[{"username":"u"}]})", std::nullopt, "falta \"urls\""},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":"a","username":null}]})", std::nullopt, "\"username\""},
      {R"({"tipo":"registrado","id":"1","ice":[{"urls":"a","urls":"b"}]})", std::nullopt, "clave repetida \"urls\""},
      {R"({"tipo":"registrado","id":"1","ice":{"urls":"a"}})", std::nullopt, "\"ice\""},
      // The positional form.
      {R"(["registrado","1"])", entrante::Registrado{"1", {}}},
      {R"(["registrado","1",[["stun:a"],[["turn:a","turn:b"],"u","c"]]])",
       entrante::Registrado{"1", {stun, ServidorIce{{"turn:a", "turn:b"}, "u", "c"}}}},
      {R"(["registrado","1",[["a","u","c","d"]]])", std::nullopt, "sobra el elemento 3"},
      {R"(["cortar","s","agente"])", entrante::Cortar{"s", "agente", std::nullopt}},
      {R"(["cortar","s","agente",null])", entrante::Cortar{"s", "agente", std::nullopt}},
      {R"(["cortar","s","agente","m","x"])", std::nullopt, "sobra el elemento 4"},
      {R"(["oferta","s"])", std::nullopt, "falta \"sdp\""},
      {R"([])", std::nullopt, "falta \"tipo\""},
      {R"([7,"s"])", std::nullopt, "\"tipo\": se esperaba un texto"},
      // Not an object or array.
      {"null", std::nullopt, "se esperaba un objeto o una lista y llego null en el byte 0"},
      {R"("registrado")", std::nullopt, "se esperaba un objeto o una lista"},
      {"", std::nullopt, "en el byte 0"},
  };
  for (const auto& c : casos) {
    auto r = leer(c.texto);
    if (c.esperado) {
      ASSERT_TRUE(r.ok()) << c.texto << "\n" << r.error().mensaje();
      EXPECT_EQ(*r, *c.esperado) << c.texto;
    } else {
      ASSERT_FALSE(r.ok()) << c.texto;
      EXPECT_NE(r.error().mensaje().find(c.en_error), std::string::npos) << c.texto << "\n" << r.error().mensaje();
    }
  }
}

TEST(Senal, LimiteDeAnidamientoEnUnaClaveDesconocida) {
  // The message's object is level 1: 126 more levels are read, 127 more are not.
  const auto con = [](std::size_t n) {
    return R"({"tipo":"registrado","id":"1","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_TRUE(leer(con(126)).ok());
  auto r = leer(con(127));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().mensaje().find("anidamiento"), std::string::npos) << r.error().mensaje();
}

// The kind a refused text names, for the loop to know what could not be used.
TEST(Senal, TipoDeUnMensajeRehusado) {
  const struct {
    const char* texto;
    const char* tipo;
  } casos[] = {
      {R"({"tipo":"registrado","id":5})", "registrado"},
      {R"({"id":"1","tipo":"registrado","ice":7})", "registrado"},
      {R"(["solicitud-sesion",null])", "solicitud-sesion"},
      {R"({"tipo":"otro"})", ""},
      {R"({"tipo":"registrado","id":"1","id":"2"})", ""},
      {"no es json", ""},
  };
  for (const auto& c : casos) {
    std::string tipo = "sin tocar";
    EXPECT_FALSE(leer(c.texto, &tipo).ok()) << c.texto;
    EXPECT_EQ(tipo, c.tipo) << c.texto;
  }
}

// TURN user names and passwords never stay in a text quoted in the log, whatever form the
// message takes; the rest is kept byte for byte.
TEST(Senal, SinCredenciales) {
  const struct {
    std::string texto;
    std::string esperado;
  } casos[] = {
      {R"({"tipo":"registrado","ice":[{"urls":"turn:t","username":"U","credential":"P"}],"id":5})",
       R"({"tipo":"registrado","ice":[{"urls":"turn:t","username":***,"credential":***}],"id":5})"},
      {R"({"tipo":"solicitud-sesion","sesion":null,"ice":[{"credential": "P" , "username" :"U"}]})",
       R"({"tipo":"solicitud-sesion","sesion":null,"ice":[{"credential": *** , "username" :***}]})"},
      // Values of any kind, keys written with escapes, a key given twice.
      {R"({"ice":[{"username":["U",{"x":"P]"}],"credential":{"a":"P}"}}]})", R"({"ice":[{"username":***,"credential":***}]})"},
      {R"({"user\u006eame":"U","cred\u0065ntial":12345})", R"({"user\u006eame":***,"cred\u0065ntial":***})"},
      {R"({"username":"U","username":"V"})", R"({"username":***,"username":***})"},
      {R"({"a":{"b":[{"credential":"P\"Q"}]}})", R"({"a":{"b":[{"credential":***}]}})"},
      // ICE entries in list form: urls, user name, password; and messages in list form.
      {R"({"tipo":"registrado","id":5,"ice":[["turn:t","U","P"]]})", R"({"tipo":"registrado","id":5,"ice":[["turn:t",***,***]]})"},
      {R"(["registrado",5,[["turn:t","U","P"],{"urls":"turn:u","username":"V"}]])",
       R"(["registrado",5,[["turn:t",***,***],{"urls":"turn:u","username":***}]])"},
      // Broken texts: cut short inside a secret, or inside the key.
      {R"({"ice":[{"username":"U-sin-fin)", R"({"ice":[{"username":***)"},
      {R"({"credential":["P",)", R"({"credential":***)"},
      {R"({"credential)", R"({"credential)"},
      // Names that only look alike, and secrets' names as values, stay.
      {R"({"Username":"u","usernames":"v","x":"username","y":["credential","w"]})",
       R"({"Username":"u","usernames":"v","x":"username","y":["credential","w"]})"},
      {"no es json: username credential", "no es json: username credential"},
      // The user part of a TURN URL, in a message or in free text as the WebRTC stack's
      // records quote it; one without "@" before its end stays.
      {R"({"ice":[{"urls":["turns:ana:clave@t:5349","turn:t"],"username":"U"}]})",
       R"({"ice":[{"urls":["turns:***@t:5349","turn:t"],"username":***}]})"},
      {"Could not set TURN server turn://ana:clave%2F@10.0.0.1:3478 on libnice",
       "Could not set TURN server turn:***@10.0.0.1:3478 on libnice"},
      {"parse turn server 'turns://otro:ajena@host:5349?transport=tcp'", "parse turn server 'turns:***@host:5349?transport=tcp'"},
      {"turn:host:3478 de ana@correo", "turn:host:3478 de ana@correo"},
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(sin_credenciales(c.texto), c.esperado) << c.texto;
}

TEST(Senal, IceAWebrtc) {
  const ServidorIce s{{"turn:a", "turn:b"}, "", "x"};
  const IceWebrtc w = s.a_webrtc();
  EXPECT_EQ(w.urls, s.urls);
  EXPECT_EQ(w.usuario, "");
  EXPECT_EQ(w.credencial, "x");
  EXPECT_EQ(w.tipo, IceWebrtc::Credencial::Password);
}

TEST(Senal, CandidatoIce) {
  struct Caso {
    json valor;
    std::optional<CandidatoIce> esperado;
  };
  const Caso casos[] = {
      {json::parse(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})"),
       CandidatoIce{"c", "0", 1, "u"}},
      {json::parse(R"({"candidate":"c"})"), CandidatoIce{"c", std::nullopt, std::nullopt, std::nullopt}},
      {json::parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"x":[1]})"),
       CandidatoIce{"", std::nullopt, std::nullopt, std::nullopt}},
      {json::parse(R"({"candidate":"c","sdpMLineIndex":65535})"), CandidatoIce{"c", std::nullopt, 65535, std::nullopt}},
      {json::parse(R"({"candidate":"c","sdpMLineIndex":65536})"), std::nullopt},
      {json::parse(R"({"candidate":"c","sdpMLineIndex":-1})"), std::nullopt},
      {json::parse(R"({"candidate":"c","sdpMLineIndex":1.0})"), std::nullopt},
      {json::parse(R"({"candidate":"c","sdpMLineIndex":"1"})"), std::nullopt},
      {json::parse(R"({"candidate":"c","sdpMid":0})"), std::nullopt},
      {json::parse(R"({"candidate":null})"), std::nullopt},
      {json::parse(R"({"sdpMid":"0"})"), std::nullopt},
      {json::parse(R"(["c","0",2,"u"])"), CandidatoIce{"c", "0", 2, "u"}},
      {json::parse(R"(["c",null,null,null])"), CandidatoIce{"c", std::nullopt, std::nullopt, std::nullopt}},
      {json::parse(R"(["c","0",2])"), std::nullopt},
      {json::parse(R"(["c","0",2,"u",5])"), std::nullopt},
      {json("c"), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = leer_candidato(c.valor);
    EXPECT_EQ(r.ok(), c.esperado.has_value()) << c.valor;
    if (r.ok() && c.esperado) {
      EXPECT_EQ(*r, *c.esperado) << c.valor;
    }
  }
  const CandidatoIce todo{"c", "m", 3, "f"};
  EXPECT_EQ(*leer_candidato(a_json(todo)), todo);
}

TEST(Senal, ComprobarDireccion) {
  const std::string kCifrada = " no usa conexión cifrada (wss://). Por seguridad, Tolmira no se conecta así.";
  struct Caso {
    std::string direccion;
    std::string error;  // empty: accepted
  };
  const Caso casos[] = {
      {"wss://", ""},
      {"wss://senal.example.com:8443/senal?x#y", ""},
      {"ws://localhost", ""},
      {"ws://localhost:8080/senal", ""},
      {"ws://127.0.0.1?x=1", ""},
      {"ws://[::1]:9000/senal", ""},
      {"ws://[127.0.0.1]", ""},
      {"ws://[::1", ""},
      {"ws://::1/senal", "El servidor ws://::1/senal" + kCifrada},
      {"ws://", "El servidor ws://" + kCifrada},
      {"ws://LOCALHOST", "El servidor ws://LOCALHOST" + kCifrada},
      {"ws://localhost#x", "El servidor ws://localhost#x" + kCifrada},
      {"ws://10.0.0.2", "El servidor ws://10.0.0.2" + kCifrada},
      {"ws://user@localhost", "El servidor ws://user@localhost" + kCifrada},
      {"ws://localhost.example", "El servidor ws://localhost.example" + kCifrada},
      // The host checked is the host after a user part, and a user part is refused.
      {"ws://localhost:1@127.0.0.2:9/senal", "El servidor ws://localhost:1@127.0.0.2:9/senal" + kCifrada},
      {"ws://127.0.0.1:9@127.0.0.2:9/senal", "El servidor ws://127.0.0.1:9@127.0.0.2:9/senal" + kCifrada},
      {"ws://[::1]@127.0.0.2/senal", "El servidor ws://[::1]@127.0.0.2/senal" + kCifrada},
      {"ws://u@localhost:9/senal", "El servidor ws://u@localhost:9/senal" + kCifrada},
      {"ws://localhost/@127.0.0.2", ""},  // after the authority: part of the path
      {"ws:/", "La dirección del servidor no es válida: ws:/"},
      {"WSS://host", "La dirección del servidor no es válida: WSS://host"},
      {"Ws://localhost", "La dirección del servidor no es válida: Ws://localhost"},
      {"https://host/senal", "La dirección del servidor no es válida: https://host/senal"},
      {" wss://a", "La dirección del servidor no es válida:  wss://a"},
      {"", "La dirección del servidor no es válida: "},
  };
  for (const auto& c : casos) {
    auto r = comprobar_direccion(c.direccion);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.direccion << ": " << r.error().mensaje();
    } else {
      ASSERT_FALSE(r.ok()) << c.direccion;
      EXPECT_EQ(r.error().mensaje(), c.error);
    }
  }
}

// What the connection takes from an accepted address: the same host the check looked at.
TEST(Senal, PartesDeLaDireccion) {
  struct Caso {
    std::string direccion;
    std::optional<Direccion> partes;  // nothing: refused
  };
  const Caso casos[] = {
      {"wss://senal.example/senal", Direccion{true, "senal.example", "443", "senal.example", "/senal"}},
      {"wss://senal.example:8443/senal?a=1#y", Direccion{true, "senal.example", "8443", "senal.example:8443", "/senal?a=1"}},
      {"wss://u:p@senal.example", Direccion{true, "senal.example", "443", "senal.example", "/"}},
      {"wss://a@b@senal.example/x", Direccion{true, "senal.example", "443", "senal.example", "/x"}},
      {"ws://127.0.0.1?x=1", Direccion{false, "127.0.0.1", "80", "127.0.0.1", "/?x=1"}},
      {"ws://[::1]:9000/senal", Direccion{false, "::1", "9000", "[::1]:9000", "/senal"}},
      {"ws://localhost:/senal", Direccion{false, "localhost", "80", "localhost:", "/senal"}},
      {"wss://", std::nullopt},
      {"wss://:443/senal", std::nullopt},
      {"wss://senal.example:0", std::nullopt},
      {"wss://senal.example:65536", std::nullopt},
      {"wss://senal.example:8a", std::nullopt},
      {"wss://senal.example:1:2", std::nullopt},
      {"wss://[::1]x", std::nullopt},
      {"ws://[::1", std::nullopt},
      {"wss://senal.example#x", std::nullopt},
      {"ws://localhost:1@127.0.0.2:9/senal", std::nullopt},
      {"ws://10.0.0.2", std::nullopt},
      {"http://senal.example", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = direccion_de(c.direccion);
    ASSERT_EQ(r.ok(), c.partes.has_value()) << c.direccion;
    if (!r) continue;
    EXPECT_EQ(r->segura, c.partes->segura) << c.direccion;
    EXPECT_EQ(r->host, c.partes->host) << c.direccion;
    EXPECT_EQ(r->puerto, c.partes->puerto) << c.direccion;
    EXPECT_EQ(r->anfitrion, c.partes->anfitrion) << c.direccion;
    EXPECT_EQ(r->ruta, c.partes->ruta) << c.direccion;
  }
  EXPECT_EQ(direccion_de("ws://u@localhost").error().mensaje(), comprobar_direccion("ws://u@localhost").error().mensaje());
  EXPECT_EQ(direccion_de("wss://senal.example:0").error().mensaje(),
            "La dirección del servidor no es válida: wss://senal.example:0");
}

TEST(Senal, DireccionDelServidor) {
  unsetenv("TOLMIRA_SERVIDOR");
  const std::string defecto = direccion_del_servidor();
  EXPECT_TRUE(defecto.starts_with("wss://")) << defecto;
  EXPECT_TRUE(defecto.ends_with("/senal")) << defecto;
  EXPECT_TRUE(comprobar_direccion(defecto).ok());
  struct Caso {
    const char* valor;
    std::string esperado;
  };
  const Caso casos[] = {
      {"", defecto},
      {"  \t\n", defecto},
      {"\xC2\xA0", defecto},  // a no-break space only is blank too
      {"\xFFwss://a", defecto},  // not valid UTF-8
      {"ws://localhost:9000/senal", "ws://localhost:9000/senal"},
      {" wss://a", " wss://a"},  // returned untrimmed
  };
  for (const auto& c : casos) {
    setenv("TOLMIRA_SERVIDOR", c.valor, 1);
    EXPECT_EQ(direccion_del_servidor(), c.esperado) << c.valor;
  }
  unsetenv("TOLMIRA_SERVIDOR");
}

TEST(Senal, LineaDelSistema) {
  struct Caso {
    std::string os_release, nucleo, version, maquina, linea;
  };
  const Caso casos[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       "Linux", "6.1.0-18-amd64", "x86_64", "Debian GNU/Linux 12.0.0 (bookworm) [64-bit]"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", "Linux", "5.15.0", "aarch64",
       "Ubuntu 22.4.0 (jammy) [64-bit]"},
      {"# a comment\nNAME='Fedora Linux'\nVERSION_ID=39\nVARIANT=\"Workstation Edition\"\n", "Linux", "6.5", "x86_64",
       "Fedora Linux 39.0.0 (Workstation Edition) [64-bit]"},
      {"NAME=\"Arch \\\"Linux\\\"\"\nBUILD_ID=rolling\n", "Linux", "6.6.1-arch1", "i686", "Arch \"Linux\" [32-bit]"},
      {"NAME=Raspbian\nVERSION_ID=\"11.7.2.9\"\n", "Linux", "6.1", "armv7l", "Raspbian 11.7.2 [32-bit]"},
      {"NAME=Gentoo\nVERSION_ID=rolling\n", "Linux", "6.1", "x86_64", "Gentoo rolling [64-bit]"},
      {"", "Linux", "6.1.0-18-amd64", "riscv128x", "Linux 6.1.0 [unknown bitness]"},
      {"garbage without equals\n", "", "", "", "Linux [unknown bitness]"},
  };
  for (const auto& c : casos) EXPECT_EQ(describir_sistema(c.os_release, c.nucleo, c.version, c.maquina), c.linea);
}

TEST(Senal, DatosDeEsteEquipo) {
  char nombre[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(nombre, sizeof nombre - 1), 0);
  const Equipo e = datos_del_equipo();
  EXPECT_EQ(e.nombre, nombre[0] ? std::string(nombre) : std::string("desconocido"));
  EXPECT_FALSE(e.sistema.empty());
  EXPECT_EQ(e.sistema.back(), ']') << e.sistema;
}

}  // namespace
