// The direct session over webrtcbin against the independent aiortc viewer, with a
// synthetic screen encoded by the real encoder; the pure pieces table-tested.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <pthread.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "ayuda_registro.hpp"
#include "codec.hpp"
#include "registro.hpp"
#include "salida_hija.hpp"
#include "entrada.hpp"
#include "medios.hpp"
#include "medios_interno.hpp"
#include "visor.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;

// While set, the threads std::thread would start cannot be created, as when the system
// refuses one more thread; the library's own threads (GLib's) are not touched.
std::atomic<bool> sin_hilos_std{false};

extern "C" int pthread_create(pthread_t* hilo, const pthread_attr_t* atributos, void* (*inicio)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info donde;
  if (sin_hilos_std.load() && dladdr(reinterpret_cast<void*>(inicio), &donde) && donde.dli_fname &&
      std::strstr(donde.dli_fname, "libstdc++"))
    return EAGAIN;
  return real(hilo, atributos, inicio, arg);
}

namespace {

// ---- pure pieces ----

TEST(MediosImagenClave, SoloPerdidaDeImagenYPedidoCompleto) {
  struct Caso {
    unsigned tipo, formato;
    bool pide;
  } casos[] = {
      {206, 1, true},   // picture loss
      {206, 4, true},   // full intra request
      {206, 2, false},  // slice loss
      {206, 3, false},  // reference picture selection
      {206, 15, false}, // application layer (REMB)
      {205, 1, false},  // generic NACK
      {205, 15, false}, // transport-wide feedback
      {201, 1, false},  // receiver report
  };
  for (const auto& c : casos) EXPECT_EQ(medios::pide_imagen_clave(c.tipo, c.formato), c.pide) << c.tipo << "/" << c.formato;
}

TEST(MediosImagenClave, ReconoceIdrEnAnnexB) {
  const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9, 9};
  const std::vector<std::uint8_t> p = {0, 0, 0, 1, 0x41, 9, 9, 9, 0, 0, 1, 0x41, 1};
  const std::vector<std::uint8_t> corto = {0, 0, 1};
  EXPECT_TRUE(medios::es_imagen_clave(idr.data(), idr.size()));
  EXPECT_FALSE(medios::es_imagen_clave(p.data(), p.size()));
  EXPECT_FALSE(medios::es_imagen_clave(corto.data(), corto.size()));
}

// Each of webrtcbin's connection states is logged under GStreamer's own name for it; a value
// it does not have is "Unspecified".
TEST(MediosEstados, CadaEstadoDeGStreamerConSuNombre) {
  auto* clase = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
  ASSERT_NE(clase, nullptr);
  std::set<medios::EstadoConexion> vistos;
  for (guint i = 0; i < clase->n_values; ++i) {
    const GEnumValue& v = clase->values[i];
    const auto estado = medios::estado_de_gst(v.value);
    EXPECT_STREQ(medios::texto_de_estado(estado), v.value_nick) << v.value_name;
    vistos.insert(estado);
  }
  EXPECT_EQ(vistos.size(), clase->n_values);
  EXPECT_EQ(vistos.count(medios::EstadoConexion::Unspecified), 0u);
  EXPECT_EQ(medios::estado_de_gst(-1), medios::EstadoConexion::Unspecified);
  EXPECT_EQ(medios::estado_de_gst(clase->maximum + 1), medios::EstadoConexion::Unspecified);
  g_type_class_unref(clase);
  EXPECT_STREQ(medios::texto_de_estado(medios::EstadoConexion::Unspecified), "Unspecified");
}

TEST(MediosIce, ServidoresConvertidos) {
  senal::IceWebrtc stun{{"stun:stun.ejemplo.org:19302", "stun:otro.ejemplo.org"}, "", ""};
  senal::IceWebrtc turn{{"turn:turn.ejemplo.org:3478?transport=udp", "turns:turn.ejemplo.org"}, "ana@x", "p:s/w%d"};
  auto a = medios::ajustes_ice({stun, turn});
  ASSERT_TRUE(a) << a.error().mensaje();
  EXPECT_EQ(a->stun, "stun://stun.ejemplo.org:19302");
  EXPECT_EQ(a->stun_sin_usar, std::vector<std::string>{"stun:otro.ejemplo.org"});
  ASSERT_EQ(a->turn.size(), 2u);
  EXPECT_EQ(a->turn[0], "turn://ana%40x:p%3As%2Fw%25d@turn.ejemplo.org:3478?transport=udp");
  EXPECT_EQ(a->turn[1], "turns://ana%40x:p%3As%2Fw%25d@turn.ejemplo.org:5349");

  auto vacio = medios::ajustes_ice({});
  ASSERT_TRUE(vacio);
  EXPECT_TRUE(vacio->stun.empty());
  EXPECT_TRUE(vacio->turn.empty());

  for (const char* malo : {"http://x.org", "stun:", "stun:host:0", "stun:host:99999", "stun:host:12a",
                           "turn:host?transport=sctp", "nada", "stun:[::1"}) {
    EXPECT_FALSE(medios::ajustes_ice({senal::IceWebrtc{{malo}, "u", "c"}})) << malo;
  }
  // No more TURN servers than the ICE agent holds; the rest only counted. The secrets of the
  // ones used, as given and as they appear in the URLs.
  std::vector<senal::IceWebrtc> muchos;
  for (int i = 0; i < 11; ++i)
    muchos.push_back({{"turn:10.0.0." + std::to_string(i)}, "u" + std::to_string(i), "c/" + std::to_string(i)});
  auto limitado = medios::ajustes_ice(muchos);
  ASSERT_TRUE(limitado);
  ASSERT_EQ(limitado->turn.size(), medios::kMaxTurn);
  EXPECT_EQ(limitado->turn.back(), "turn://u7:c%2F7@10.0.0.7:3478");
  EXPECT_EQ(limitado->turn_de_mas, 3u);
  EXPECT_NE(std::find(limitado->secretos.begin(), limitado->secretos.end(), "c%2F7"), limitado->secretos.end());
  EXPECT_NE(std::find(limitado->secretos.begin(), limitado->secretos.end(), "c/7"), limitado->secretos.end());
  EXPECT_EQ(std::find(limitado->secretos.begin(), limitado->secretos.end(), "u8"), limitado->secretos.end());

  // The server's text in an error is escaped: it may end up in a log line.
  auto raro = medios::ajustes_ice({senal::IceWebrtc{{"ra\nro:x"}, "", ""}});
  ASSERT_FALSE(raro);
  EXPECT_EQ(raro.error().descripcion().find('\n'), std::string::npos) << raro.error().descripcion();
  EXPECT_NE(raro.error().descripcion().find("ra\\nro"), std::string::npos) << raro.error().descripcion();
}

// Which answers send video, and what the touch-up changes in each: only the H.264 line that
// sends, and only its own payload; the data line always gets the largest message size.
TEST(MediosRespuesta, SoloSeTocaLaLineaH264QueManda) {
  const std::string cabeza = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
  const std::string datos = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\n";
  const std::string oferta = cabeza +
                             "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
                             "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
                             "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n" + datos;
  struct Caso {
    const char* nombre;
    std::string video;
    std::optional<unsigned> sale;
  } casos[] = {
      {"H.264 after VP8, sending", "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=mid:0\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\n"
                                   "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n", 102u},
      {"H.264, no direction", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n", 102u},
      {"VP8 only, receive-only", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n",
       std::nullopt},
      {"VP8 only, inactive", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=inactive\r\na=rtpmap:96 VP8/90000\r\n",
       std::nullopt},
      {"H.264 High, inactive", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=inactive\r\na=rtpmap:102 H264/90000\r\n",
       std::nullopt},
      {"H.264 refused (port 0)", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = medios::retocar_respuesta(cabeza + c.video + datos, oferta, 1234);
    ASSERT_TRUE(r) << r.error().mensaje();
    EXPECT_EQ(medios::video_que_sale(*r), c.sale) << *r;
    EXPECT_NE(r->find("a=max-message-size:65536\r\n"), std::string::npos) << *r;
    EXPECT_EQ(r->find("a=fmtp:96"), std::string::npos) << "the VP8 payload was touched: " << *r;
    if (c.sale) {
      EXPECT_NE(r->find("a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"), std::string::npos) << *r;
      EXPECT_NE(r->find("a=ssrc:1234 msid:tolmira pantalla\r\n"), std::string::npos) << *r;
    } else {
      EXPECT_EQ(r->find("profile-level-id"), std::string::npos) << "a line that sends nothing was touched: " << *r;
      EXPECT_EQ(r->find("a=ssrc:"), std::string::npos) << *r;
    }
  }
}

// webrtcbin sends retransmissions on a second ssrc: the answer keeps the pair, the video's
// first, each ssrc with the same msid and cname, so that a viewer can put them together.
TEST(MediosRespuesta, ConservaLasRetransmisiones) {
  const std::string cabeza = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string oferta = cabeza +
                             "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:0\r\na=recvonly\r\n"
                             "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
                             "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:0\r\na=sendonly\r\n"
                            "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
                            "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
  struct Caso {
    const char* nombre;
    std::string ssrc;
    std::vector<std::string> esperadas;  // in this order
    std::vector<std::string> ausentes;
  } casos[] = {
      {"webrtcbin's pair",
       "a=ssrc-group:FID 1234 5678\r\na=ssrc:1234 msid:user1@host-1 webrtctransceiver0\r\na=ssrc:1234 cname:user1@host-1\r\n"
       "a=ssrc:5678 msid:user1@host-1 webrtctransceiver0\r\na=ssrc:5678 cname:user1@host-1\r\n",
       {"a=ssrc-group:FID 1234 5678\r\n", "a=ssrc:1234 msid:tolmira pantalla\r\n", "a=ssrc:1234 cname:tolmira\r\n",
        "a=ssrc:5678 msid:tolmira pantalla\r\n", "a=ssrc:5678 cname:tolmira\r\n"},
       {"user1@host-1"}},
      {"no retransmissions", "a=ssrc:1234 cname:user1@host-1\r\n",
       {"a=ssrc:1234 msid:tolmira pantalla\r\n", "a=ssrc:1234 cname:tolmira\r\n"},
       {"ssrc-group", "user1@host-1"}},
      {"a group naming ssrc 0", "a=ssrc-group:FID 1234 0\r\n", {"a=ssrc:1234 cname:tolmira\r\n"}, {"ssrc-group", "a=ssrc:0"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = medios::retocar_respuesta(cabeza + video + c.ssrc, oferta, 1234);
    ASSERT_TRUE(r) << r.error().mensaje();
    std::size_t desde = 0;
    for (const auto& l : c.esperadas) {
      const auto en = r->find(l, desde);
      ASSERT_NE(en, std::string::npos) << l << " in order in:\n" << *r;
      desde = en + l.size();
    }
    for (const auto& l : c.ausentes) EXPECT_EQ(r->find(l), std::string::npos) << l << " in:\n" << *r;
  }
}

// The viewer's certificate against the offer's fingerprints, with a certificate made here and
// its fingerprints computed by the openssl command.
TEST(MediosHuella, CertificadoContraLaOferta) {
  const auto dir = std::filesystem::temp_directory_path() / ("tolmira-huella-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  comun::AlSalir borrar([&] { std::filesystem::remove_all(dir); });
  const std::string cert = (dir / "c.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                         "/CN=visor -keyout " + (dir / "k.pem").string() + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  std::ifstream f(cert);
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto huella = [&](const char* algoritmo) {
    FILE* p = popen(("openssl x509 -noout -fingerprint -" + std::string(algoritmo) + " -in " + cert).c_str(), "r");
    char linea[512] = {};
    if (p) {
      if (!std::fgets(linea, sizeof linea, p)) linea[0] = 0;
      pclose(p);
    }
    std::string l = linea;
    l = l.substr(l.find('=') + 1);
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
    return l;
  };
  const std::string sha256 = huella("sha256");
  ASSERT_EQ(sha256.size(), 95u) << sha256;
  std::string otra = sha256;
  otra[0] = otra[0] == 'A' ? 'B' : 'A';
  std::string minusculas = sha256;
  for (auto& c : minusculas) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Caso {
    const char* nombre;
    std::vector<medios::Huella> huellas;
    bool vale;
  } casos[] = {
      {"sha-256", {{"sha-256", sha256}}, true},
      {"lower case, upper-case name", {{"SHA-256", minusculas}}, true},
      {"sha-1", {{"sha-1", huella("sha1")}}, true},
      {"sha-224", {{"sha-224", huella("sha224")}}, true},
      {"sha-384", {{"sha-384", huella("sha384")}}, true},
      {"sha-512", {{"sha-512", huella("sha512")}}, true},
      {"one digit off", {{"sha-256", otra}}, false},
      {"the strongest right, a weaker one wrong", {{"sha-256", sha256}, {"sha-1", otra}}, true},
      {"the strongest wrong, a weaker one right", {{"sha-1", huella("sha1")}, {"sha-256", otra}}, false},
      {"an unknown hash beside the right one", {{"sha-3-256", "AB:CD"}, {"sha-256", sha256}}, true},
      {"a second certificate's beside ours", {{"sha-256", otra}, {"sha-256", sha256}}, true},
      {"only other certificates'", {{"sha-256", otra}, {"sha-256", otra}}, false},
      {"a malformed one of the strongest beside the right one", {{"sha-256", sha256}, {"sha-256", "AB:CD"}}, false},
      {"a malformed one of a weaker function, ignored", {{"sha-256", sha256}, {"sha-1", "nada"}}, true},
      {"the strongest without a value", {{"sha-512", ""}, {"sha-256", sha256}}, false},
      {"the right value under another name", {{"sha-384", sha256}}, false},
      {"unknown algorithm", {{"md5", huella("md5")}}, false},
      {"only unknown names", {{"sha-3-256", "AB:CD"}, {"SHA256", sha256}}, false},
      {"each m-line its own, both right", {{"sha-256", sha256, 0}, {"sha-384", huella("sha384"), 1}}, true},
      {"the second m-line names another certificate", {{"sha-256", sha256, 0}, {"sha-256", otra, 1}}, false},
      {"the second m-line only an unknown name", {{"sha-256", sha256, 0}, {"sha-3-256", "AB:CD", 1}}, false},
      {"no fingerprint", {}, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(medios::comprobar_certificado(pem, c.huellas).ok(), c.vale);
  }
  EXPECT_FALSE(medios::comprobar_certificado("", {{"sha-256", sha256}}).ok()) << "no certificate";
  EXPECT_FALSE(medios::comprobar_certificado("-----BEGIN CERTIFICATE-----\nnada\n-----END CERTIFICATE-----\n",
                                             {{"sha-256", sha256}})
                   .ok());

  // Where the offer gives them: every m-line's own; the session's only for an m-line without.
  const auto h = medios::huellas_de_oferta(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-1 AA:BB\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=fingerprint:sha-256 " + sha256 + "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=fingerprint:sha-512 CC:DD\r\n");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].algoritmo, "sha-256");
  EXPECT_EQ(h[0].valor, sha256);
  EXPECT_EQ(h[0].linea, 0u);
  EXPECT_EQ(h[1].algoritmo, "sha-512");
  EXPECT_EQ(h[1].valor, "CC:DD");
  EXPECT_EQ(h[1].linea, 1u);
  const auto sesion = medios::huellas_de_oferta(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + sha256 + "\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=fingerprint:sha-1 AA:BB\r\n");
  ASSERT_EQ(sesion.size(), 2u);
  EXPECT_EQ(sesion[0].algoritmo, "sha-256");
  EXPECT_EQ(sesion[0].linea, 0u);
  EXPECT_EQ(sesion[1].algoritmo, "sha-1");
  EXPECT_EQ(sesion[1].linea, 1u);
  // The second line names another certificate: refused, though the session's is right.
  EXPECT_FALSE(medios::comprobar_certificado(pem, sesion).ok());
  EXPECT_TRUE(medios::comprobar_certificado(pem, medios::huellas_de_oferta(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + sha256 + "\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n")).ok()) << "the session's for every line";
}

// The retransmission rules on a clock of the test's own: one resend of a packet per round
// trip, and no more bytes resent than the video sent over the last second.
TEST(MediosReenvios, LimiteDeReenvios) {
  using D = medios::LimiteDeReenvios::Decision;
  enum Op { Sale, Pide, Rtt, Presupuesto };
  struct Paso {
    int ms;
    Op op;
    std::uint16_t seq;
    std::size_t n;  // Sale: bytes; Rtt: ms; Presupuesto: the bytes expected
    D esperada = D::Reenviar;
  };
  struct Caso {
    const char* nombre;
    std::vector<Paso> pasos;
  } casos[] = {
      {"the same packet within the assumed round trip is dropped, after it allowed",
       {{0, Sale, 1, 1000}, {0, Sale, 2, 1000}, {0, Sale, 3, 1000}, {10, Pide, 1, 0, D::Reenviar},
        {60, Pide, 1, 0, D::Reciente},
        {109, Pide, 1, 0, D::Reciente}, {111, Pide, 1, 0, D::Reenviar}}},
      {"another packet in the same round trip goes",
       {{0, Sale, 1, 1000}, {0, Sale, 2, 1000}, {0, Sale, 3, 1000}, {10, Pide, 1, 0}, {20, Pide, 2, 0}}},
      {"the measured round trip replaces the assumed one",
       {{0, Sale, 1, 500}, {0, Sale, 2, 500}, {0, Sale, 3, 500}, {0, Rtt, 0, 300}, {10, Pide, 1, 0},
        {200, Pide, 1, 0, D::Reciente}, {309, Pide, 1, 0, D::Reciente}, {311, Pide, 1, 0}}},
      {"a shorter round trip allows it sooner",
       {{0, Sale, 1, 500}, {0, Sale, 2, 500}, {0, Sale, 3, 500}, {0, Rtt, 0, 20}, {10, Pide, 1, 0},
        {29, Pide, 1, 0, D::Reciente}, {31, Pide, 1, 0}}},
      {"the budget runs out: the request is dropped, not kept",
       {{0, Sale, 1, 1000}, {0, Sale, 2, 1000}, {0, Sale, 3, 1000}, {10, Pide, 1, 0}, {10, Pide, 2, 0},
        {10, Presupuesto, 0, 3000 - 2 * 1002}, {10, Pide, 3, 0, D::SinPresupuesto},
        {10, Presupuesto, 0, 3000 - 2 * 1002}}},
      {"video sent fills it again",
       {{0, Sale, 1, 1000}, {0, Sale, 2, 1000}, {10, Pide, 1, 0}, {20, Pide, 2, 0, D::SinPresupuesto},
        {30, Sale, 3, 1000}, {40, Pide, 2, 0}}},
      {"never more than the last second's video",
       {{0, Sale, 1, 1000}, {500, Sale, 2, 1000}, {999, Presupuesto, 0, 2000}, {1000, Presupuesto, 0, 1000},
        {1500, Presupuesto, 0, 0}, {1500, Pide, 1, 0, D::SinPresupuesto}, {1600, Sale, 3, 800},
        {1700, Sale, 4, 800}, {1800, Sale, 5, 800}, {1800, Presupuesto, 0, 2400}}},
      {"a still screen saves nothing up",
       {{0, Sale, 1, 1000}, {1500, Sale, 2, 1000}, {3000, Sale, 3, 1000}, {4500, Sale, 4, 1000},
        {4500, Presupuesto, 0, 1000}}},
      {"a packet never sent, or out of the history, is not resent",
       {{0, Sale, 1, 100}, {0, Pide, 7, 0, D::Desconocido}, {0, Sale, 1 + medios::LimiteDeReenvios::kHistoria, 100},
        {10, Pide, 1, 0, D::Desconocido}, {10, Pide, 1 + medios::LimiteDeReenvios::kHistoria, 0}}},
      {"sequence numbers wrap",
       {{0, Sale, 65535, 100}, {0, Sale, 0, 100}, {0, Sale, 1, 100}, {10, Pide, 65535, 0}, {10, Pide, 0, 0}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    medios::LimiteDeReenvios l;
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    int i = 0;
    for (const auto& p : c.pasos) {
      SCOPED_TRACE("step " + std::to_string(i++));
      const auto t = t0 + std::chrono::milliseconds(p.ms);
      switch (p.op) {
        case Sale: l.salio(p.seq, p.n, t); break;
        case Rtt: l.ida_y_vuelta(std::chrono::milliseconds(p.n)); break;
        case Pide: EXPECT_EQ(static_cast<int>(l.pedir(p.seq, t)), static_cast<int>(p.esperada)); break;
        case Presupuesto: EXPECT_EQ(l.presupuesto(t), p.n); break;
      }
    }
  }
}

// GStreamer's own output goes through the project's filter and formatter; the
// environment's GST_DEBUG is not followed.
TEST(MediosRegistro, GStreamerPorElPuente) {
  auto s = pruebas::salida_de_hija([] {
    setenv("GST_DEBUG", "*:9,prueba:9", 1);
    dup2(STDOUT_FILENO, STDERR_FILENO);  // nothing may bypass the bridge, not even on stderr
    setenv("NO_COLOR", "1", 1);
    (void)registro::instalar();
    medios::preparar_gstreamer();
    GstDebugCategory* cat = _gst_debug_category_new("prueba", 0, "prueba");
    GST_CAT_WARNING(cat, "aviso de gstreamer %d", 1);
    GST_CAT_ERROR(cat, "error de gstreamer");
    GST_CAT_INFO(cat, "detalle de desarrollo");
    GST_CAT_DEBUG(cat, "mas detalle");
    g_warning("aviso de glib");
    g_message("mensaje de glib");
  });
  EXPECT_NE(s.texto.find(" WARN gstreamer::prueba: aviso de gstreamer 1"), std::string::npos) << s.texto;
  EXPECT_NE(s.texto.find("ERROR gstreamer::prueba: error de gstreamer"), std::string::npos) << s.texto;
  EXPECT_EQ(s.texto.find("detalle de desarrollo"), std::string::npos) << "INFO is debug, under the filter";
  EXPECT_EQ(s.texto.find("mas detalle"), std::string::npos);
  EXPECT_NE(s.texto.find(" WARN glib: aviso de glib"), std::string::npos) << s.texto;
  EXPECT_EQ(s.texto.find("mensaje de glib"), std::string::npos);
  EXPECT_EQ(s.texto.find("GST_INIT"), std::string::npos) << "GST_DEBUG was followed";
}

// No record of the libraries carries a TURN user name or credential: not in a URL, whoever
// wrote it, nor on its own once the agent has handed it to the stack.
TEST(MediosRegistro, SinCredencialesTurn) {
  auto s = pruebas::salida_de_hija([] {
    setenv("NO_COLOR", "1", 1);
    (void)registro::instalar();
    medios::preparar_gstreamer();
    medios::ocultar_en_registros({"ana-usuaria", "clave%2Fsecreta", "clave/secreta"});
    GstDebugCategory* cat = _gst_debug_category_new("prueba", 0, "prueba");
    GST_CAT_ERROR(cat, "Could not set TURN server %s on libnice", "turn://ana-usuaria:clave%2Fsecreta@10.0.0.1:3478");
    GST_CAT_ERROR(cat, "Could not parse turn server '%s'", "turns://otro:ajena@host:5349?transport=tcp");
    g_warning("added relay server with user/pass : %s -- %s", "ana-usuaria", "clave/secreta");
  });
  for (const char* secreto : {"ana-usuaria", "clave", "otro", "ajena"})
    EXPECT_EQ(s.texto.find(secreto), std::string::npos) << secreto << " in:\n" << s.texto;
  EXPECT_NE(s.texto.find("ERROR gstreamer::prueba: Could not set TURN server turn:***@10.0.0.1:3478 on libnice"),
            std::string::npos)
      << s.texto;
  EXPECT_NE(s.texto.find(" WARN glib: added relay server with user/pass : *** -- ***"), std::string::npos) << s.texto;
}

// The stack quotes what the viewer sent (candidates, SDP values): every bridged record is
// escaped and cut as the agent's own outside texts are, so none forges a line or floods one.
TEST(MediosRegistro, TextosDeLaPilaEscapadosYCortados) {
  const std::string forjada = "candidato\r\n2026-01-01T00:00:00.000000Z ERROR tolmira_agente::red: forjada";
  const std::string raros = "esc\x1b[31m csi\xc2\x9b nel\xc2\x85 ls\xe2\x80\xa8 cr\r fin";
  const std::string enorme(600000, 'x');
  auto s = pruebas::salida_de_hija([&] {
    setenv("NO_COLOR", "1", 1);
    (void)registro::instalar();
    medios::preparar_gstreamer();
    GstDebugCategory* cat = _gst_debug_category_new("prueba", 0, "prueba");
    GST_CAT_WARNING(cat, "remote candidate %s", forjada.c_str());
    GST_CAT_ERROR(cat, "setup %s", raros.c_str());
    GST_CAT_ERROR(cat, "grande %s", enorme.c_str());
    g_warning("glib %s", forjada.c_str());
    g_warning("glib %s", enorme.c_str());
  });
  int lineas = 0;
  std::istringstream t(s.texto);
  for (std::string l; std::getline(t, l);) {
    ++lineas;
    EXPECT_EQ(l.rfind("20", 0), 0u) << "a line that is not a record: " << l.substr(0, 200);
    EXPECT_LT(l.size(), 400u) << l.substr(0, 200);
    for (const char* crudo : {"\x1b", "\r", "\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8"})
      EXPECT_EQ(l.find(crudo), std::string::npos) << l;
  }
  EXPECT_EQ(lineas, 5) << s.texto.substr(0, 2000);
  EXPECT_NE(s.texto.find(" WARN gstreamer::prueba: remote candidate candidato\\r\\n2026-01-01"), std::string::npos)
      << s.texto.substr(0, 2000);
  EXPECT_NE(s.texto.find("esc\\u{1b}[31m"), std::string::npos) << s.texto.substr(0, 2000);
}

// ---- the sample writer's rules, with a stack of the test's own ----
// (after the logging test above: that one needs logging not yet set up in this process)

using Cuadro = std::vector<std::uint8_t>;
Cuadro idr(std::uint8_t n) { return {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, n}; }
Cuadro p(std::uint8_t n) { return {0, 0, 0, 1, 0x41, n}; }

// Records what reaches it (each picture's last byte); refuses pushes once told to.
struct PilaAnota : medios::Escritor::Pila {
  std::vector<int> recibidos;
  std::uint64_t espera = 0;
  Empuje respuesta = Empuje::Hecho;
  std::uint64_t en_espera() override { return espera; }
  Empuje empujar(Cuadro c) override {
    if (respuesta == Empuje::Hecho) recibidos.push_back(c.back());
    return respuesta;
  }
};

struct Escritor : ::testing::Test {
  PilaAnota pila;
  std::shared_ptr<medios::PedidoDeClave> clave = std::make_shared<medios::PedidoDeClave>();
  medios::Escritor e{pila, clave};
  std::vector<int> tomar(std::vector<Cuadro> lote) {
    pila.recibidos.clear();
    e.tomar(std::move(lote));
    return pila.recibidos;
  }
  // Whether a key frame was asked for; the request is taken, as the video thread takes it.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  bool pidio() {
    t += std::chrono::seconds(1);
    const bool si = clave->tomar(t).has_value();
    clave->hecha();
    return si;
  }
};
using V = std::vector<int>;

TEST_F(Escritor, NadaSaleSinEnlaceYDespuesEmpiezaPorUnaClave) {
  EXPECT_EQ(tomar({idr(1), p(2)}), V{}) << "before the link is up nothing leaves";
  e.enlazar(true);
  EXPECT_EQ(tomar({p(3)}), V{}) << "the first picture after a gap is an IDR one";
  EXPECT_TRUE(pidio()) << "and one is asked for";
  EXPECT_EQ(tomar({idr(4), p(5)}), (V{4, 5}));
  EXPECT_EQ(tomar({p(6)}), V{6});
  e.enlazar(false);
  EXPECT_EQ(tomar({p(7)}), V{});
  e.enlazar(true);
  EXPECT_EQ(tomar({p(8), idr(9)}), V{9}) << "after a broken link, again from an IDR picture";
  EXPECT_EQ(e.entregados(), 4u);
  EXPECT_FALSE(e.terminado());
}

TEST_F(Escritor, TrasLaPrimeraClaveDelEnlacePideOtra) {
  e.enlazar(true);
  EXPECT_EQ(tomar({idr(1)}), V{1});
  EXPECT_TRUE(pidio()) << "right behind the link's first key frame another is asked for";
  EXPECT_EQ(tomar({idr(2), p(3)}), (V{2, 3}));
  EXPECT_FALSE(clave->pedido()) << "only behind the first";
  e.enlazar(false);
  e.enlazar(true);
  EXPECT_EQ(tomar({idr(4)}), V{4});
  EXPECT_TRUE(clave->pedido()) << "and again once the link is back";
}

TEST_F(Escritor, AtrasadoSaltaALaUltimaClave) {
  e.enlazar(true);
  EXPECT_EQ(tomar({idr(1)}), V{1});
  EXPECT_EQ(tomar({p(2), p(3), p(4)}), (V{2, 3, 4})) << "three waiting are not behind";
  EXPECT_EQ(tomar({p(5), p(6), idr(7), p(8), p(9)}), (V{7, 8, 9})) << "behind: from the newest IDR, three at most";
  (void)pidio();
  EXPECT_EQ(tomar({idr(10), p(11), p(12), p(13)}), V{}) << "more than three after the newest IDR: none";
  EXPECT_TRUE(clave->pedido());
  EXPECT_EQ(tomar({p(14)}), V{});
  EXPECT_EQ(tomar({idr(15)}), V{15});
  // The stack holding three pictures already: skip, ask for a key frame, resume at it.
  pila.espera = 3;
  (void)pidio();
  EXPECT_EQ(tomar({p(16)}), V{});
  EXPECT_TRUE(clave->pedido());
  pila.espera = 0;
  EXPECT_EQ(tomar({p(17), idr(18)}), V{18});
}

TEST_F(Escritor, UnEmpujeRechazadoTerminaElEscritor) {
  e.enlazar(true);
  EXPECT_EQ(tomar({idr(1)}), V{1});
  pila.respuesta = medios::Escritor::Pila::Empuje::Callado;  // closing: not an error
  tomar({p(2)});
  EXPECT_FALSE(e.terminado());
  pila.respuesta = medios::Escritor::Pila::Empuje::Fallo;
  tomar({p(3), p(4)});
  EXPECT_TRUE(e.terminado());
  pila.respuesta = medios::Escritor::Pila::Empuje::Hecho;
  EXPECT_EQ(tomar({idr(5)}), V{}) << "an ended writer sends nothing more";
  EXPECT_EQ(e.entregados(), 1u);
}

// ---- a live session ----

// The monitor's size before any frame; nothing is captured (the test's video thread makes the pictures).
// Each picture is stamped when it is pushed, on the pipeline's clock: pictures pushed 150 ms
// apart are 150 ms apart in the stream, whatever rate the encoder runs at.
TEST(MediosSellos, LosCuadrosLlevanLaHoraDeLaTuberia) {
  medios::preparar_gstreamer();
  GError* e = nullptr;
  GstElement* tubo = gst_parse_launch(
      "appsrc name=fuente is-live=true format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
      "! appsink name=sumidero sync=false max-buffers=100",
      &e);
  ASSERT_TRUE(tubo) << (e ? e->message : "");
  comun::AlSalir soltar([&] {
    gst_element_set_state(tubo, GST_STATE_NULL);
    gst_object_unref(tubo);
  });
  GstElement* fuente = gst_bin_get_by_name(GST_BIN(tubo), "fuente");
  GstElement* sumidero = gst_bin_get_by_name(GST_BIN(tubo), "sumidero");
  comun::AlSalir soltar_elementos([&] {
    gst_object_unref(fuente);
    gst_object_unref(sumidero);
  });
  ASSERT_NE(gst_element_set_state(tubo, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::atomic<bool> cerrando{false};
  medios::PilaAppsrc pila(cerrando);
  pila.usar(fuente);
  constexpr int kCuadros = 6;
  constexpr auto kPaso = 150ms;
  std::vector<GstClockTime> sellos;
  for (int i = 0; i < kCuadros; ++i) {
    ASSERT_EQ(pila.empujar(i == 0 ? idr(1) : p(static_cast<std::uint8_t>(i))), medios::Escritor::Pila::Empuje::Hecho);
    GstSample* m = nullptr;
    g_signal_emit_by_name(sumidero, "try-pull-sample", 2 * GST_SECOND, &m);
    ASSERT_TRUE(m);
    sellos.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(m)));
    gst_sample_unref(m);
    std::this_thread::sleep_for(kPaso);
  }
  for (int i = 1; i < kCuadros; ++i) {
    const double ms = static_cast<double>(sellos[i] - sellos[i - 1]) / 1e6;
    EXPECT_GT(ms, 130) << "picture " << i;
    EXPECT_LT(ms, 400) << "picture " << i;
  }
}

class PantallaQuieta : public captura::Pantalla {
 public:
  explicit PantallaQuieta(std::shared_ptr<std::atomic<bool>> viva) : viva_(std::move(viva)) { viva_->store(true); }
  ~PantallaQuieta() override { viva_->store(false); }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds) override { return std::nullopt; }
  std::uint32_t ancho() const override { return 640; }
  std::uint32_t alto() const override { return 360; }

 private:
  std::shared_ptr<std::atomic<bool>> viva_;
};

struct Aplicado {
  std::string tipo;
  std::uint32_t ancho, alto;
};

// Records the events it is given, and its own life in `vivo`.
class TecladoAnota : public entrada::Teclado {
 public:
  TecladoAnota(std::shared_ptr<comun::Envenenable<std::vector<Aplicado>>> a, std::shared_ptr<std::atomic<bool>> vivo)
      : a_(std::move(a)), vivo_(std::move(vivo)) {
    vivo_->store(true);
  }
  ~TecladoAnota() override { vivo_->store(false); }
  void aplicar(const entrada::Evento& e, std::uint32_t ancho, std::uint32_t alto) override {
    std::string tipo = std::holds_alternative<entrada::Evento::Raton>(e.cual)   ? "raton"
                       : std::holds_alternative<entrada::Evento::Tecla>(e.cual) ? "tecla"
                                                                             : "rueda";
    (void)a_->con([&](std::vector<Aplicado>& v) { v.push_back({tipo, ancho, alto}); });
  }

 private:
  std::shared_ptr<comun::Envenenable<std::vector<Aplicado>>> a_;
  std::shared_ptr<std::atomic<bool>> vivo_;
};

// A synthetic screen: 320x240, a moving bar, encoded at 15 fps by the real encoder; the
// pictures handed on are counted in `enviados` when given.
void video_contado(medios::Video v, std::atomic<int>* enviados) {
  auto cod = codec::Codificador::nuevo(320, 240);
  if (!cod) return;
  std::vector<std::uint8_t> bgra(320 * 240 * 4);
  v.medidas->ancho.store(320);
  v.medidas->alto.store(240);
  for (int n = 0; v.seguir->load(); ++n) {
    for (std::size_t i = 0; i < 320 * 240; ++i) {
      const std::size_t x = i % 320;
      const bool barra = (x + static_cast<std::size_t>(n) * 4) % 320 < 40;
      bgra[i * 4 + 0] = barra ? 255 : 40;
      bgra[i * 4 + 1] = barra ? 255 : 90;
      bgra[i * 4 + 2] = barra ? 255 : 200;
      bgra[i * 4 + 3] = 255;
    }
    if (v.pedir_imagen_clave->tomar(std::chrono::steady_clock::now())) {
      cod->forzar_clave();
      v.pedir_imagen_clave->hecha();
    }
    auto r = cod->codificar(bgra);
    if (!r) return;
    if (!r->empty()) {
      if (!v.codificados.enviar(std::move(*r))) return;
      if (enviados) ++*enviados;
    }
    std::this_thread::sleep_for(66ms);
  }
}
void video_sintetico(medios::Video v) { video_contado(std::move(v), nullptr); }

// A still 320x240 picture of noise with a small bar moving over it, 15 fps: small pictures
// between key frames, and each key frame a burst of a few hundred packets.
void video_con_ruido(medios::Video v) {
  auto cod = codec::Codificador::nuevo(320, 240);
  if (!cod) return;
  std::vector<std::uint8_t> fondo(320 * 240 * 4), bgra;
  unsigned semilla = 7;
  for (auto& b : fondo) b = static_cast<std::uint8_t>((semilla = semilla * 1103515245u + 12345u) >> 16);
  v.medidas->ancho.store(320);
  v.medidas->alto.store(240);
  for (int n = 0; v.seguir->load(); ++n) {
    bgra = fondo;
    for (std::size_t y = 0; y < 16; ++y)
      for (std::size_t x = 0; x < 16; ++x) bgra[((y * 320) + (x + static_cast<std::size_t>(n) * 4) % 320) * 4] = 255;
    if (v.pedir_imagen_clave->tomar(std::chrono::steady_clock::now())) {
      cod->forzar_clave();
      v.pedir_imagen_clave->hecha();
    }
    auto r = cod->codificar(bgra);
    if (!r) return;
    if (!r->empty() && !v.codificados.enviar(std::move(*r))) return;
    std::this_thread::sleep_for(66ms);
  }
}

// The run time's workers, as the agent has them: one pool for every session.
struct Obreros {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guardia{io.get_executor()};
  std::vector<std::thread> hilos;
  Obreros() {
    for (int i = 0; i < 3; ++i) hilos.emplace_back([this] { io.run(); });
  }
  ~Obreros() {
    guardia.reset();
    io.stop();
    for (auto& t : hilos) t.join();
  }
};

struct Sesion {
  std::unique_ptr<Obreros> propios;
  comun::Receptor<senal::Saliente> salida_rx;
  comun::Receptor<medios::Rota> rotas_rx;
  std::shared_ptr<std::atomic<bool>> pantalla_viva = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> teclado_vivo = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<comun::Envenenable<std::vector<Aplicado>>> aplicados =
      std::make_shared<comun::Envenenable<std::vector<Aplicado>>>();
  estado::VistaCompartida vista = std::make_shared<comun::Envenenable<estado::Vista>>();
  medios::Contestacion c;

  explicit Sesion(Obreros* obreros = nullptr) {
    if (!obreros) {
      propios = std::make_unique<Obreros>();
      obreros = propios.get();
    }
    auto [stx, srx] = comun::Canal<senal::Saliente>::nuevo();
    auto [rtx, rrx] = comun::Canal<medios::Rota>::nuevo();
    salida_rx = std::move(srx);
    rotas_rx = std::move(rrx);
    c.sesion = "s-1";
    c.numero = 7;
    c.pantalla = std::make_unique<PantallaQuieta>(pantalla_viva);
    c.teclado = std::make_unique<TecladoAnota>(aplicados, teclado_vivo);
    c.vista = vista;
    c.salida = std::move(stx);
    c.rotas = std::move(rtx);
    c.trabajo = obreros->io.get_executor();
  }
  std::size_t aplicados_n() {
    return aplicados->con([](std::vector<Aplicado>& v) { return v.size(); }).valor();
  }
  // The chat lines from the viewer that the session's exchange showed.
  std::vector<std::string> chat_del_visor() {
    return vista
        ->con([](estado::Vista& v) {
          std::vector<std::string> r;
          for (const auto& l : v.chat)
            if (l.del_otro) r.push_back(l.texto);
          return r;
        })
        .valor();
  }
};

// The capture belongs to the video thread, which lets it go at its next turn.
bool se_suelta(const std::atomic<bool>& viva) {
  for (int i = 0; i < 50 && viva.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !viva.load();
}

// A pipeline whose stop does not return (its streaming thread held inside a probe) is left
// to stop on a thread of its own: the caller goes on at the limit, one WARN says so, and the
// stop completes once the streaming thread is let go. A stop that returns is waited for.
TEST(MediosDetener, UnaParadaColgadaSeDejaAparte) {
  medios::preparar_gstreamer();
  ayuda_registro::Captura captura("tolmira_agente::medios");
  struct Retenida {
    std::mutex m;
    std::condition_variable cv;
    bool dentro = false;
    bool suelta = false;
  };
  for (const bool colgada : {false, true}) {
    SCOPED_TRACE(colgada ? "colgada" : "normal");
    GError* error = nullptr;
    GstElement* tubo = gst_parse_launch("fakesrc ! fakesink name=sumidero", &error);
    ASSERT_NE(tubo, nullptr) << (error ? error->message : "");
    Retenida r;
    if (colgada) {
      GstElement* sumidero = gst_bin_get_by_name(GST_BIN(tubo), "sumidero");
      GstPad* pad = gst_element_get_static_pad(sumidero, "sink");
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          +[](GstPad*, GstPadProbeInfo*, gpointer d) {
            auto* r = static_cast<Retenida*>(d);
            std::unique_lock<std::mutex> g(r->m);
            r->dentro = true;
            r->cv.notify_all();
            r->cv.wait(g, [&] { return r->suelta; });
            return GST_PAD_PROBE_REMOVE;
          },
          &r, nullptr);
      gst_object_unref(pad);
      gst_object_unref(sumidero);
    }
    ASSERT_NE(gst_element_set_state(tubo, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    if (colgada) {
      std::unique_lock<std::mutex> g(r.m);
      ASSERT_TRUE(r.cv.wait_for(g, 20s, [&] { return r.dentro; })) << "no buffer reached the probe";
    } else {
      ASSERT_EQ(gst_element_get_state(tubo, nullptr, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    }
    EXPECT_EQ(medios::detener_tubo(tubo, colgada ? 100ms : 20s), !colgada);
    const auto l = captura.lineas();
    EXPECT_EQ(std::count(l.begin(), l.end(), "El tubo no se detuvo en 0.1 s; se deja terminar aparte"), colgada ? 1 : 0);
    {
      std::lock_guard<std::mutex> g(r.m);
      r.suelta = true;
    }
    r.cv.notify_all();
    GstState estado = GST_STATE_VOID_PENDING;
    EXPECT_EQ(gst_element_get_state(tubo, &estado, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(estado, GST_STATE_NULL);
    gst_object_unref(tubo);
  }
}

TEST(MediosContestar, UrlIceInservibleNoCreaLaConexion) {
  Sesion s;
  s.c.oferta = "v=0\r\n";
  s.c.ice = {senal::IceWebrtc{{"http://no.es.ice"}, "", ""}};
  auto r = medios::contestar(std::move(s.c), video_sintetico);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "no se pudo crear la conexion");
  EXPECT_FALSE(s.pantalla_viva->load());
  EXPECT_FALSE(s.teclado_vivo->load()) << "a failed answer keeps no input applier";
  EXPECT_FALSE(s.salida_rx.probar());
}

TEST(MediosContestar, OfertaQueNoEsSdp) {
  Sesion s;
  s.c.oferta = "esto no es una oferta";
  auto r = medios::contestar(std::move(s.c), video_sintetico);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensaje(), "la oferta del visor no se pudo usar");
  EXPECT_TRUE(se_suelta(*s.pantalla_viva)) << "the capture stops";
  EXPECT_FALSE(s.teclado_vivo->load()) << "a failed answer keeps no input applier";
  EXPECT_FALSE(s.salida_rx.probar()) << "no answer leaves";
}

// Two bundled lines with different ICE credentials: webrtcbin refuses to apply it.
const char* const kOfertaRechazada =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
    "a=ice-ufrag:aaaa\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=setup:actpass\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=ice-ufrag:bbbb\r\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb\r\na=setup:actpass\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n";

// webrtcbin not replying within the limit fails the answer as such, and leaves nothing
// behind; its late reply goes nowhere. (An offer it takes: it replies from its own thread.)
TEST(MediosContestar, LaPilaNoContestaATiempo) {
  Sesion s;
  s.c.oferta = std::regex_replace(kOfertaRechazada, std::regex("bbbb"), "aaaa");
  s.c.plazo_pila = std::chrono::milliseconds(0);
  auto r = medios::contestar(std::move(s.c), video_sintetico);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "webrtcbin no contesto a tiempo (set-remote-description, 0 ms)");
  EXPECT_TRUE(se_suelta(*s.pantalla_viva));
  EXPECT_FALSE(s.teclado_vivo->load());
  EXPECT_FALSE(s.salida_rx.probar());
}

TEST(MediosContestar, OfertaRechazadaPorLaPila) {
  Sesion s;
  s.c.oferta = kOfertaRechazada;
  auto r = medios::contestar(std::move(s.c), video_sintetico);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "la oferta del visor no se pudo usar");
  ASSERT_NE(r.error().causa(), nullptr);
  EXPECT_TRUE(se_suelta(*s.pantalla_viva));
  EXPECT_FALSE(s.teclado_vivo->load()) << "a failed answer keeps no input applier";
  EXPECT_FALSE(s.salida_rx.probar());
}


// Carries the signalling between the agent's side and the viewer until stopped.
class Cartero {
 public:
  Cartero(Sesion& s, pruebas::Visor& v) : s_(s), v_(v) {
    hilo_ = std::thread([this] {
      while (!parar_) {
        auto m = s_.salida_rx.recibir_por(50ms);
        if (!m) continue;
        if (auto* r = std::get_if<senal::saliente::Respuesta>(&*m)) {
          respuesta_ = r->sdp;
          v_.mandar({{"t", "respuesta"}, {"sdp", r->sdp}});
          orden_ok_ = orden_ok_ && candidatos_ == 0;
        } else if (auto* c = std::get_if<senal::saliente::Candidato>(&*m)) {
          ++candidatos_;
          if (candidatos_ == 1) primer_candidato_ = c->candidato;
          orden_ok_ = orden_ok_ && !respuesta_.empty();
          v_.mandar({{"t", "candidato"}, {"candidato", c->candidato}});
        }
      }
    });
  }
  ~Cartero() {
    parar_ = true;
    hilo_.join();
  }
  std::atomic<bool> parar_{false};
  std::string respuesta_;
  json primer_candidato_;
  std::atomic<int> candidatos_{0};
  std::atomic<bool> orden_ok_{true};

 private:
  Sesion& s_;
  pruebas::Visor& v_;
  std::thread hilo_;
};

// Counts the SSDP searches (M-SEARCH to 239.255.255.250:1900) that this process sends:
// a search whose source is one of this process's UDP sockets. Other programs on the
// machine may search too; they are not counted.
class OyenteSsdp {
 public:
  OyenteSsdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ifaddrs* lista = nullptr;
    if (getifaddrs(&lista) == 0) {
      for (ifaddrs* i = lista; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) escuchando_ = true;
      }
      freeifaddrs(lista);
    }
    hilo_ = std::thread([this] {
      char b[2048];
      while (!parar_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in de{};
        socklen_t n = sizeof de;
        const ssize_t r = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&de), &n);
        if (r > 0 && std::string_view(b, static_cast<std::size_t>(r)).rfind("M-SEARCH", 0) == 0 && es_nuestro(ntohs(de.sin_port)))
          ++nuestras_;
      }
    });
  }
  ~OyenteSsdp() {
    parar_ = true;
    if (hilo_.joinable()) hilo_.join();
    close(fd_);
  }
  bool escuchando() const { return escuchando_; }
  int nuestras() const { return nuestras_; }

 private:
  // Whether a UDP socket of this process is bound to `puerto` (/proc/net/udp by inode).
  static bool es_nuestro(unsigned puerto) {
    std::set<std::string> inodos;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string destino = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && destino.rfind("socket:[", 0) == 0) inodos.insert(destino.substr(8, destino.size() - 9));
    }
    std::ifstream f("/proc/net/udp");
    std::string linea;
    std::getline(f, linea);
    while (std::getline(f, linea)) {
      std::istringstream l(linea);
      std::string sl, local, remoto, st, colas, tr, retr, uid, espera, inodo;
      l >> sl >> local >> remoto >> st >> colas >> tr >> retr >> uid >> espera >> inodo;
      const auto dos = local.find(':');
      if (dos != std::string::npos && std::stoul(local.substr(dos + 1), nullptr, 16) == puerto && inodos.count(inodo))
        return true;
    }
    return false;
  }
  int fd_ = -1;
  bool escuchando_ = false;
  std::atomic<bool> parar_{false};
  std::atomic<int> nuestras_{0};
  std::thread hilo_;
};

// Answers the viewer's offer and hands the agent its candidates; `cartero` then carries
// the agent's answer and candidates to the viewer. Nothing on failure.
std::unique_ptr<medios::Directo> abrir(Sesion& s, pruebas::Visor& v, std::optional<Cartero>& cartero,
                                       medios::HiloDeVideo hilo = video_sintetico) {
  auto oferta = v.esperar("oferta", 20s);
  if (!oferta) {
    ADD_FAILURE() << "the viewer made no offer";
    return nullptr;
  }
  s.c.oferta = (*oferta)["sdp"];
  auto r = medios::contestar(std::move(s.c), std::move(hilo));
  if (!r) {
    ADD_FAILURE() << r.error().descripcion();
    return nullptr;
  }
  auto directo = std::move(*r);
  cartero.emplace(s, v);
  // The viewer's candidates follow its offer at once.
  while (auto c = v.esperar("candidato", 500ms)) {
    auto leido = senal::leer_candidato((*c)["candidato"]);
    EXPECT_TRUE(leido);
    if (leido) directo->agregar_candidato(*leido);
  }
  return directo;
}

bool video_llega(pruebas::Visor& v, int cuadros = 5) {
  return v.esperar_estado([&](const json& e) { return e["cuadros"].get<int>() >= cuadros; }, 30s).has_value();
}

// A server that hands out 2,000 TURN servers: the stack gets what it holds, one WARN says how
// many were left out, and nothing the session logs carries a user name or credential.
TEST(MediosRegistro, DosMilServidoresTurnSinSecretosEnElRegistro) {
  auto s = pruebas::salida_de_hija([] {
    setenv("NO_COLOR", "1", 1);
    (void)registro::instalar();
    Sesion sesion;
    for (int i = 0; i < 2000; ++i)
      sesion.c.ice.push_back({{"turn:127.0.0.1:" + std::to_string(20000 + i)}, "usuario" + std::to_string(i) + "x",
                              "credencial" + std::to_string(i) + "x"});
    pruebas::Visor v({"--tubo"});
    std::optional<Cartero> cartero;
    auto directo = abrir(sesion, v, cartero);
    if (!directo) return;
    (void)v.esperar([](const json& j) { return j.value("t", "") == "conexion" && j.value("estado", "") == "connected"; },
                    20s);
    std::this_thread::sleep_for(1s);
    directo->cerrar();
    std::printf("SESION HECHA\n");
  });
  ASSERT_NE(s.texto.find("SESION HECHA"), std::string::npos) << s.texto;
  EXPECT_NE(s.texto.find("Servidores TURN de mas: se usan los primeros 8 y quedan fuera 1992"), std::string::npos);
  for (const char* secreto : {"usuario", "credencial"}) EXPECT_EQ(s.texto.find(secreto), std::string::npos) << secreto;
  std::size_t lineas = 0;
  for (char c : s.texto) lineas += c == '\n';
  EXPECT_LT(lineas, 400u) << "a record per TURN server?";
}

TEST(MediosSesion, ContestaAlVisorYMandaVideo) {
  OyenteSsdp ssdp;
  ASSERT_TRUE(ssdp.escuchando());
  auto registro = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  registro::de("tolmira_agente::medios")->sinks().push_back(registro);
  comun::AlSalir quitar([&] {
    auto& s = registro::de("tolmira_agente::medios")->sinks();
    s.erase(std::remove(s.begin(), s.end(), registro), s.end());
  });
  Sesion s;
  // A control channel whose label carries a line end and a record of its own.
  pruebas::Visor v({"--tubo", "--etiqueta-control", "control\n2026-01-01T00:00:00.000000Z  INFO tolmira_agente::red: forjada"});
  std::optional<Cartero> con_cartero;
  auto directo = abrir(s, v, con_cartero);
  ASSERT_TRUE(directo);
  Cartero& cartero = *con_cartero;

  auto conectado = v.esperar_estado([](const json& e) { return e["cuadros"].get<int>() >= 5; }, 30s);
  ASSERT_TRUE(conectado) << "no video decoded";
  EXPECT_EQ((*conectado)["conexion"], "connected");
  EXPECT_GE((*conectado)["claves"].get<int>(), 1) << "a key frame follows the connection";
  EXPECT_EQ((*conectado)["ancho"], 320);

  // The answer and the candidates as the viewer saw them.
  EXPECT_TRUE(cartero.orden_ok_) << "candidates only after the answer";
  EXPECT_GE(cartero.candidatos_.load(), 1);
  EXPECT_NE(cartero.respuesta_.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(cartero.respuesta_.find("a=max-message-size:65536\r\n"), std::string::npos);
  EXPECT_NE(cartero.respuesta_.find("a=msid:tolmira pantalla"), std::string::npos);
  EXPECT_NE(cartero.respuesta_.find("nack pli"), std::string::npos);
  EXPECT_EQ(cartero.respuesta_.find("ssrc:0 "), std::string::npos);
  EXPECT_NE(cartero.respuesta_.find("a=ssrc-group:FID "), std::string::npos) << cartero.respuesta_;
  const json& cand = cartero.primer_candidato_;
  ASSERT_TRUE(cand.is_object());
  EXPECT_EQ(cand["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
  EXPECT_EQ(cand["sdpMLineIndex"], 0);
  EXPECT_EQ(cand["sdpMid"], "");
  EXPECT_TRUE(cand["usernameFragment"].is_null());

  // Each negotiated payload is logged under its own codec: the retransmissions as rtx.
  int h264 = 0, rtx = 0;
  for (const auto& l : registro->last_formatted()) {
    if (l.find("video: negociado ") == std::string::npos) continue;
    if (l.find("fmtp [apt=") != std::string::npos) {
      ++rtx;
      EXPECT_NE(l.find("video: negociado video/rtx carga "), std::string::npos) << l;
    } else {
      ++h264;
      EXPECT_NE(l.find("video: negociado video/H264 carga "), std::string::npos) << l;
    }
    EXPECT_NE(l.find(" reloj 90000 fmtp ["), std::string::npos) << l;
  }
  EXPECT_EQ(h264, 1);
  EXPECT_EQ(rtx, 1);

  // The viewer's label stays inside its own record, escaped.
  int abiertos = 0;
  for (const auto& l : registro->last_formatted()) {
    if (l.find("forjada") == std::string::npos) continue;
    ++abiertos;
    EXPECT_NE(l.find("Canal de control abierto: control\\n2026-01-01"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "a line end from the viewer reached the log: " << l;
  }
  EXPECT_EQ(abiertos, 1);

  // A remote candidate longer than any real one is refused before it reaches the stack.
  {
    senal::CandidatoIce largo;
    largo.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host " + std::string(medios::kMaxCandidato, 'x');
    largo.sdp_mline_index = 0;
    directo->agregar_candidato(largo);
    int rechazos = 0;
    for (const auto& l : registro->last_formatted())
      rechazos += l.find("Candidato que no se pudo usar: mas largo que cualquier candidato real") != std::string::npos;
    EXPECT_EQ(rechazos, 1);
  }

  // ICE asked no router to open ports: no SSDP search for one left this process.
  EXPECT_EQ(ssdp.nuestras(), 0);

  // A pixel of the moving bar's background.
  auto m = v.preguntar({{"t", "muestra"}, {"x", 0.99}, {"y", 0.5}});
  ASSERT_TRUE(m);

  // A picture loss request is answered with a key frame.
  const int claves = v.preguntar({{"t", "estado"}})->at("claves").get<int>();
  v.mandar({{"t", "pli"}});
  EXPECT_TRUE(v.esperar_estado([&](const json& e) { return e["claves"].get<int>() > claves; }, 10s))
      << "no key frame after a picture loss indication";

  // Control events: text and binary are applied, a malformed one is skipped, in order.
  v.mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}}}});
  v.mandar({{"t", "control"}, {"evento", "{no es json"}});
  v.mandar({{"t", "control"}, {"binario", true}, {"evento", {{"t", "tecla"}, {"codigo", "KeyA"}, {"accion", "abajo"}}}});
  for (int i = 0; i < 100 && s.aplicados_n() < 2; ++i) std::this_thread::sleep_for(50ms);
  auto aplicados = s.aplicados->con([](std::vector<Aplicado>& v) { return v; }).valor();
  ASSERT_EQ(aplicados.size(), 2u);
  EXPECT_EQ(aplicados[0].tipo, "raton");
  EXPECT_EQ(aplicados[0].ancho, 320u);
  EXPECT_EQ(aplicados[1].tipo, "tecla");

  // new, connecting and connected are not a broken connection.
  EXPECT_FALSE(s.rotas_rx.probar()) << "a healthy session was reported broken";

  // The viewer closes its peer connection: the agent reports the direct session as broken.
  const auto t0 = std::chrono::steady_clock::now();
  v.mandar({{"t", "cerrar"}});
  auto rota = s.rotas_rx.recibir_por(60s);
  ASSERT_TRUE(rota) << "a closed viewer was not noticed";
  EXPECT_EQ(rota->sesion, "s-1");
  EXPECT_EQ(rota->directo, 7u);
  std::printf("closed viewer noticed after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  directo->cerrar();
  directo.reset();
  EXPECT_TRUE(se_suelta(*s.pantalla_viva)) << "closing stops the video thread and the capture";
}

// The log lines of the media target while it lives.
struct Anotador {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> r = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
  Anotador() { registro::de("tolmira_agente::medios")->sinks().push_back(r); }
  ~Anotador() {
    auto& s = registro::de("tolmira_agente::medios")->sinks();
    s.erase(std::remove(s.begin(), s.end(), r), s.end());
  }
  int lineas(const std::string& texto) {
    int n = 0;
    for (const auto& l : r->last_formatted()) n += l.find(texto) != std::string::npos;
    return n;
  }
};

// A screen that changes all the time: a new frame at every call, one capture interval apart.
class PantallaMovil : public captura::Pantalla {
 public:
  explicit PantallaMovil(std::shared_ptr<std::atomic<bool>> viva) : viva_(std::move(viva)) { viva_->store(true); }
  ~PantallaMovil() override { viva_->store(false); }
  std::optional<captura::Cuadro> siguiente(std::chrono::milliseconds espera) override {
    std::this_thread::sleep_for(std::min(espera, std::chrono::milliseconds(66)));
    captura::Cuadro c;
    c.ancho = 320;
    c.alto = 240;
    c.pixeles = captura::Pixeles(std::vector<std::uint8_t>(4u * 320 * 240, static_cast<std::uint8_t>(++n_)));
    return c;
  }
  std::uint32_t ancho() const override { return 320; }
  std::uint32_t alto() const override { return 240; }

 private:
  std::shared_ptr<std::atomic<bool>> viva_;
  int n_ = 0;
};

// CPU seconds this process has used.
double cpu_del_proceso() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A chat message from the viewer of exactly `bytes` bytes.
std::string chat_de(std::size_t bytes, char relleno) {
  const std::string cabeza = "{\"t\":\"chat\",\"texto\":\"", cola = "\"}";
  return cabeza + std::string(bytes - cabeza.size() - cola.size(), relleno) + cola;
}

// An offer with no H.264 the agent can send (only VP8, or only H.264 High): the answer's
// video sends nothing and carries nothing of H.264 on the viewer's payload, one WARN says
// why, the capture stops and no picture is sent, chat works both ways, the RTCP silence does not cut the
// session, and a viewer that closes its connection is still noticed.
TEST(MediosSesion, OfertaSinH264QueMandarSigueSinVideo) {
  for (const char* solo : {"VP8", "H264-alto"}) {
    SCOPED_TRACE(solo);
    Anotador registro;
    Sesion s;
    s.c.pantalla = std::make_unique<PantallaMovil>(s.pantalla_viva);
    s.c.silencio_rtcp = 1s;
    pruebas::Visor v({"--tubo", "--solo", solo});
    std::optional<Cartero> cartero;
    auto directo = abrir(s, v, cartero, medios::hilo_de_video);
    ASSERT_TRUE(directo);
    EXPECT_TRUE(se_suelta(*s.pantalla_viva)) << "the capture goes on for a session without video";
    ASSERT_TRUE(v.esperar([](const json& j) { return j.value("t", "") == "canal" && j.value("etiqueta", "") == "datos"; },
                          20s));
    const std::string respuesta = cartero->respuesta_;
    EXPECT_FALSE(medios::video_que_sale(respuesta)) << respuesta;
    EXPECT_EQ(respuesta.find("profile-level-id"), std::string::npos) << "an H.264 line was added: " << respuesta;
    EXPECT_EQ(registro.lineas("video: la oferta del visor no trae H.264 que el agente pueda mandar"), 1);

    // The largest message the answer allows arrives whole.
    EXPECT_NE(respuesta.find("a=max-message-size:65536\r\n"), std::string::npos) << respuesta;
    v.mandar({{"t", "texto"}, {"texto", chat_de(medios::kMaxMensaje, 'v')}});
    directo->mandar_chat("hola sin video");
    auto chat = v.esperar("chat", 10s);
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["texto"], "hola sin video");
    for (int i = 0; i < 100 && s.chat_del_visor().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(s.chat_del_visor().size(), 1u);
    EXPECT_EQ(s.chat_del_visor()[0], std::string(intercambio::kMaxChat, 'v')) << "shown cut, as any long line";

    // Well past the RTCP silence: no reports come without video, and that breaks nothing.
    const double cpu0 = cpu_del_proceso();
    EXPECT_FALSE(s.rotas_rx.recibir_por(3s)) << "a session without video was cut for its RTCP silence";
    std::printf("%s: the session without video took %.0f %% of a core\n", solo, (cpu_del_proceso() - cpu0) / 3 * 100);
    v.mandar({{"t", "cerrar"}});
    EXPECT_TRUE(s.rotas_rx.recibir_por(30s)) << "a closed viewer was not noticed";
    directo->cerrar();
    directo.reset();
    cartero.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(registro.lineas("video: cuadro "), 0) << "a picture was encoded";
    // The link's picture may be made from the first frame before the answer shows that no video
    // goes; nothing else is encoded and nothing asks for a key frame.
    const int hecha = registro.lineas("imagen clave hecha a la espera del enlace");
    EXPECT_LE(hecha, 1);
    EXPECT_EQ(registro.lineas("imagen clave") - hecha, 0);
    EXPECT_EQ(registro.lineas("video: la pista dejo de recibir"), 0) << "no track ever received";
  }
}

// Whoever answers DTLS on the media path with a certificate other than the one the offer
// names gets no picture, has no input event applied and no data message handled either way,
// and the session is reported broken.
TEST(MediosSesion, CertificadoAjenoNoVeNiMandaNada) {
  Anotador registro;
  Sesion s;
  pruebas::Visor v({"--tubo", "--huella-falsa"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero);
  ASSERT_TRUE(directo);
  auto rota = s.rotas_rx.recibir_por(20s);
  EXPECT_TRUE(rota) << "a foreign certificate was taken";
  if (rota) {
    EXPECT_EQ(rota->sesion, "s-1");
    EXPECT_EQ(rota->directo, 7u);
  }
  // The viewer's side is up all the same: what it sends is not handled, nothing reaches it.
  EXPECT_TRUE(v.esperar([](const json& j) { return j.value("t", "") == "conexion" && j.value("estado", "") == "connected"; },
                        10s));
  (void)v.esperar([](const json& j) { return j.value("t", "") == "canal" && j.value("etiqueta", "") == "datos"; }, 5s);
  v.mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}}}});
  v.mandar({{"t", "chat"}, {"texto", "de un extrano"}});
  directo->mandar_chat("solo para el visor");
  std::this_thread::sleep_for(2s);
  auto e = v.preguntar({{"t", "estado"}});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["cuadros"], 0) << "a picture reached a foreign certificate";
  EXPECT_EQ(s.aplicados_n(), 0u) << "an input event was applied";
  EXPECT_TRUE(s.chat_del_visor().empty()) << "a chat message was handled";
  EXPECT_FALSE(v.esperar("chat", 0ms)) << "a chat message reached a foreign certificate";
  EXPECT_EQ(registro.lineas("El visor no es el de la oferta: "), 1);
  EXPECT_FALSE(s.rotas_rx.probar()) << "reported twice";
  directo->cerrar();
}

// A data channel keeps what arrives before anyone listens up to a bound: a flood then leaves
// that many for the listener, the rest is dropped and counted in one line, and once someone
// listens messages are handed on again.
TEST(MediosCanal, LoQueLlegaAntesDeEscucharTieneTope) {
  Anotador registro;
  medios::preparar_gstreamer();
  GstElement* tubo = gst_pipeline_new(nullptr);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_TRUE(w);
  gst_bin_add(GST_BIN(tubo), w);
  ASSERT_NE(gst_element_set_state(tubo, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstWebRTCDataChannel* c = nullptr;
  g_signal_emit_by_name(w, "create-data-channel", "datos", nullptr, &c);
  ASSERT_TRUE(c);
  {
    boost::asio::io_context io;
    auto canal = medios::canal_de_gst(c, io.get_executor());
    constexpr int kRiada = 3000;
    for (int i = 0; i < kRiada; ++i) g_signal_emit_by_name(c, "on-message-string", "hola");
    std::size_t recibidos = 0;
    intercambio::CanalDatos::Avisos a;
    a.al_recibir = [&](intercambio::Mensaje m) {
      EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), "hola");
      ++recibidos;
    };
    canal->escuchar(std::move(a));
    io.run();
    EXPECT_EQ(recibidos, medios::kMaxPrevios);
    EXPECT_EQ(registro.lineas("Mensajes del canal tirados antes de que lo escuchen"), 1) << "not one line per message";
    g_signal_emit_by_name(c, "on-message-string", "hola");
    io.restart();
    io.run();
    EXPECT_EQ(recibidos, medios::kMaxPrevios + 1) << "a message after the listener came was not handed on";
  }
  g_object_unref(c);
  gst_element_set_state(tubo, GST_STATE_NULL);
  gst_object_unref(tubo);
}

// An offer that lists, beside the viewer's own fingerprint, one of a hash function the agent
// does not know and one of a second certificate is served: the picture reaches the viewer and
// its input is applied.
TEST(MediosSesion, HuellasDeMasSeSirven) {
  Anotador registro;
  Sesion s;
  pruebas::Visor v({"--tubo", "--huellas-de-mas"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero);
  ASSERT_TRUE(directo);
  EXPECT_TRUE(video_llega(v)) << "the viewer got no picture";
  v.mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}}}});
  for (int i = 0; i < 100 && s.aplicados_n() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.aplicados_n(), 1u) << "the input event was not applied";
  EXPECT_EQ(registro.lineas("El visor no es el de la oferta: "), 0);
  EXPECT_FALSE(s.rotas_rx.probar()) << "reported broken";
  directo->cerrar();
}

// An input applier stuck in its first event until the test lets it go (as a desktop that
// does not take input for a while): what the viewer sends meanwhile waits for it.
class TecladoTapado : public TecladoAnota {
 public:
  TecladoTapado(std::shared_ptr<comun::Envenenable<std::vector<Aplicado>>> a, std::shared_ptr<std::atomic<bool>> vivo,
                std::shared_future<void> suelto)
      : TecladoAnota(std::move(a), std::move(vivo)), suelto_(std::move(suelto)) {}
  void aplicar(const entrada::Evento& e, std::uint32_t ancho, std::uint32_t alto) override {
    (void)suelto_.wait_for(60s);
    TecladoAnota::aplicar(e, ancho, alto);
  }

 private:
  std::shared_future<void> suelto_;
};

// A flood of control messages while the desktop takes none: a bounded number waits, the rest
// is dropped and counted in a line or two, not one line each.
TEST(MediosSesion, UnaRiadaDeControlNoCreceSinLimite) {
  Anotador registro;
  Sesion s;
  std::promise<void> soltar;
  s.c.teclado = std::make_unique<TecladoTapado>(s.aplicados, s.teclado_vivo, soltar.get_future().share());
  pruebas::Visor v({"--tubo"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero);
  ASSERT_TRUE(directo);
  ASSERT_TRUE(video_llega(v, 1));
  constexpr int kRiada = 5000;
  v.mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}}}, {"veces", kRiada}});
  EXPECT_TRUE(v.esperar("control", 60s)) << "the flood was not acknowledged";
  bool contado = false;
  for (int i = 0; i < 100 && !(contado = registro.lineas("Mensajes de control tirados") > 0); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(contado) << "no count of the dropped messages";
  soltar.set_value();
  std::size_t antes = 0;
  for (int i = 0; i < 100 && (antes = s.aplicados_n()) < medios::kMaxControlEnEspera; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  const std::size_t aplicados = s.aplicados_n();
  std::printf("%zu of %d control messages applied\n", aplicados, kRiada);
  EXPECT_GE(aplicados, medios::kMaxControlEnEspera) << "fewer than the queue holds";
  EXPECT_LE(aplicados, 2 * medios::kMaxControlEnEspera) << "the queue grew without bound";
  EXPECT_LE(registro.lineas("Mensajes de control tirados"), 2) << "a line per dropped message";
  // Once it has drained, the channel takes messages again.
  v.mandar({{"t", "control"}, {"evento", {{"t", "raton"}, {"x", 0.5}, {"y", 0.5}, {"accion", "mover"}}}});
  for (int i = 0; i < 100 && s.aplicados_n() == aplicados; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.aplicados_n(), aplicados + 1);
  directo->cerrar();
}

// On a path that loses packets the retransmissions repair the picture: the viewer goes on
// decoding at the scene's rate (nearly every picture sent).
TEST(MediosSesion, ConPerdidaElVisorSigueDecodificando) {
  Sesion s;
  std::atomic<int> enviados{0};
  pruebas::Visor v({"--tubo", "--perdida", "5"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero, [&enviados](medios::Video video) { video_contado(std::move(video), &enviados); });
  ASSERT_TRUE(directo);
  ASSERT_TRUE(video_llega(v));
  auto antes = v.preguntar({{"t", "estado"}});
  const int enviados0 = enviados.load();
  std::this_thread::sleep_for(8s);
  auto despues = v.preguntar({{"t", "estado"}});
  const int mandados = enviados.load() - enviados0;
  ASSERT_TRUE(antes && despues);
  const int vistos = (*despues)["cuadros"].get<int>() - (*antes)["cuadros"].get<int>();
  const int perdidos = (*despues)["perdidos"].get<int>() - (*antes)["perdidos"].get<int>();
  std::printf("with 5 %% loss: %d of %d pictures decoded, %d of %d RTP packets dropped\n", vistos, mandados, perdidos,
              (*despues)["rtp"].get<int>() - (*antes)["rtp"].get<int>());
  EXPECT_GT(perdidos, 0) << "nothing was lost";
  EXPECT_GT(mandados, 20);
  EXPECT_GE(vistos, mandados * 7 / 10) << "the picture froze under loss";
  directo->cerrar();
}

// On a path narrower than a key frame's burst (a 1 Mbit/s link with a 400 ms queue and 60 ms
// of delay: the viewer loses much of each key frame and asks for it all again, each round
// trip) the retransmissions never take more than the video itself.
TEST(MediosSesion, EnUnEnlaceEstrechoLosReenviosNoPasanAlVideo) {
  Sesion s;
  pruebas::Visor v({"--tubo", "--tope", "1000", "--retardo", "60"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero, video_con_ruido);
  ASSERT_TRUE(directo);
  EXPECT_TRUE(video_llega(v, 1)) << "no picture came whole";
  // One key frame more: its burst overflows the path's queue.
  v.mandar({{"t", "pli"}});
  std::this_thread::sleep_for(10s);
  auto despues = v.preguntar({{"t", "estado"}});
  ASSERT_TRUE(despues);
  const auto d = [&](const char* k) { return (*despues)[k].get<double>(); };
  std::printf("1 Mbit/s: %.0f pictures decoded, %.0f video bytes, %.0f retransmission bytes, %.0f datagrams dropped\n",
              d("cuadros"), d("bytes_video"), d("bytes_reenvio"), d("tirados_tope"));
  EXPECT_GT(d("tirados_tope"), 0) << "the path was never full: nothing tested";
  EXPECT_GT(d("bytes_reenvio"), 0) << "nothing was resent";
  EXPECT_LE(d("bytes_reenvio"), d("bytes_video")) << "the retransmissions took more than the video";
  directo->cerrar();
}

// A viewer killed the moment its connection is up (before its first RTCP report) is
// noticed by the silence of its reports, not by ICE giving up about 50 s later.
TEST(MediosSesion, VisorMuertoAlConectarSeNotaPorElSilencio) {
  Sesion s;
  s.c.silencio_rtcp = 2s;
  pruebas::Visor v({"--tubo"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero);
  ASSERT_TRUE(directo);
  ASSERT_TRUE(v.esperar([](const json& j) { return j.value("t", "") == "conexion" && j.value("estado", "") == "connected"; },
                        30s));
  v.matar();
  const auto t0 = std::chrono::steady_clock::now();
  auto rota = s.rotas_rx.recibir_por(60s);
  const double s_tras = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(rota) << "a killed viewer was not noticed";
  EXPECT_EQ(rota->directo, 7u);
  EXPECT_LT(s_tras, 16.0) << "noticed only after " << s_tras << " s";
  std::printf("viewer killed right after connecting noticed after %.1f s\n", s_tras);
  directo->cerrar();
}

// The system refuses the video thread: the answer fails like any other step, everything
// made so far is released, and nothing runs on for the session.
TEST(MediosSesion, SinHiloDeVideoLaRespuestaFalla) {
  Sesion s;
  pruebas::Visor v({"--tubo"});
  auto oferta = v.esperar("oferta", 20s);
  ASSERT_TRUE(oferta);
  s.c.oferta = (*oferta)["sdp"];
  sin_hilos_std = true;
  auto r = medios::contestar(std::move(s.c), video_sintetico);
  sin_hilos_std = false;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensaje().find("no se pudo arrancar el hilo de video"), std::string::npos) << r.error().mensaje();
  EXPECT_FALSE(s.pantalla_viva->load()) << "the capture stops";
  EXPECT_FALSE(s.teclado_vivo->load());
  // Whatever the failed session had queued for the workers runs now, without it.
  std::this_thread::sleep_for(500ms);
}

// ---- what a session leaves behind ----

std::size_t entradas(const char* carpeta) {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(carpeta); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}
std::size_t descriptores() { return entradas("/proc/self/fd"); }
// What the process's descriptors point at.
std::string abiertos() {
  std::string r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
    r += std::filesystem::read_symlink(e.path(), ec).string() + " ";
  return r;
}
// The UDP sockets this process holds (the ICE agent's), from /proc/net/udp by inode.
std::size_t sockets_udp() {
  std::set<std::string> nuestros;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string d = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && d.rfind("socket:[", 0) == 0) nuestros.insert(d.substr(8, d.size() - 9));
  }
  std::size_t n = 0;
  for (const char* tabla : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream f(tabla);
    std::string linea;
    std::getline(f, linea);
    while (std::getline(f, linea)) {
      std::istringstream l(linea);
      std::string campo, inodo;
      for (int k = 0; k < 9; ++k) l >> campo;
      l >> inodo;
      n += nuestros.count(inodo);
    }
  }
  return n;
}
std::size_t hilos() { return entradas("/proc/self/task"); }
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  return -1;
}

enum class Fin { Corte, VisorCierra, VisorMuere };

// Six whole sessions in one process, ended in each way a session ends: after the first,
// descriptors and threads stay flat, the input applier goes when the session is closed
// (the keys it holds are released there), not when a last reference happens to go, and the
// sample writer's end is logged once.
TEST(MediosSesion, CadaSesionSueltaLoQueCreo) {
  Obreros obreros;
  const Fin fines[] = {Fin::Corte, Fin::VisorCierra, Fin::VisorMuere, Fin::Corte, Fin::VisorCierra, Fin::VisorMuere};
  std::size_t fds0 = 0, hilos0 = 0;
  for (int n = 0; n < 6; ++n) {
    {
      Anotador registro;
      Sesion s(&obreros);
      pruebas::Visor v({"--tubo"});
      std::optional<Cartero> cartero;
      auto directo = abrir(s, v, cartero);
      ASSERT_TRUE(directo);
      ASSERT_TRUE(video_llega(v, 3)) << "session " << n + 1;
      ASSERT_TRUE(v.esperar([](const json& j) { return j.value("t", "") == "canal" && j.value("etiqueta", "") == "control"; },
                            10s));
      v.mandar({{"t", "control"}, {"evento", {{"t", "tecla"}, {"codigo", "ControlLeft"}, {"accion", "abajo"}}}});
      for (int i = 0; i < 250 && s.aplicados_n() < 1; ++i) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(s.aplicados_n(), 1u);
      switch (fines[n]) {
        case Fin::Corte: break;  // the server's cut or the user's end: closed with everything up
        case Fin::VisorCierra:
          v.mandar({{"t", "cerrar"}});
          EXPECT_TRUE(s.rotas_rx.recibir_por(30s)) << "a closed viewer was not noticed";
          break;
        case Fin::VisorMuere: v.matar(); break;  // a connection reset
      }
      ASSERT_TRUE(s.teclado_vivo->load());
      directo->cerrar();
      EXPECT_TRUE(directo->esperar_cierre(30s)) << "session " << n + 1;  // the applier ends on the workers
      EXPECT_FALSE(s.teclado_vivo->load()) << "session " << n + 1 << ": the input applier outlived cerrar";
      directo.reset();
      cartero.reset();
      const std::string fin = "video: la pista dejo de recibir tras ";
      for (int i = 0; i < 60 && registro.lineas(fin) == 0; ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(registro.lineas(fin), 1) << "session " << n + 1;
    }
    if (n == 0) {
      std::this_thread::sleep_for(1s);
      fds0 = descriptores();
      hilos0 = hilos();
    } else {
      for (int i = 0; i < 100 && (descriptores() > fds0 + 4 || hilos() > hilos0 + 2); ++i)
        std::this_thread::sleep_for(100ms);
      EXPECT_LE(descriptores(), fds0 + 4) << "after session " << n + 1;
      EXPECT_LE(hilos(), hilos0 + 2) << "after session " << n + 1;
    }
    malloc_trim(0);
    std::printf("after session %d: %zu descriptors, %zu threads, %ld KiB resident\n", n + 1, descriptores(), hilos(),
                rss_kib());
  }
}

// The warm-up pays GStreamer's first use before any session: it opens no socket, sends no
// router search, leaves neither threads nor descriptors behind, logs its own line once, and a
// session answered after it sends video.
TEST(MediosCalentar, SinSocketsNiHilosDeMasYLaSesionSigue) {
  Anotador registro;
  OyenteSsdp ssdp;
  ASSERT_TRUE(ssdp.escuchando());
  Obreros obreros;
  medios::preparar_gstreamer();
  std::this_thread::sleep_for(300ms);
  const std::size_t fds0 = descriptores(), hilos0 = hilos(), udp0 = sockets_udp();
  std::atomic<bool> hecho{false};
  std::size_t sockets_durante = udp0;
  std::thread vigia([&] {
    while (!hecho) {
      sockets_durante = std::max(sockets_durante, sockets_udp());
      std::this_thread::sleep_for(2ms);
    }
  });
  medios::calentar();
  medios::calentar();  // once per process
  hecho = true;
  vigia.join();
  EXPECT_EQ(registro.lineas("Conexion directa preparada en "), 1);
  EXPECT_EQ(registro.lineas("No se pudo preparar la conexion directa"), 0);
  EXPECT_EQ(sockets_durante, udp0) << "the warm-up opened a UDP socket";
  // GLib keeps one wake-up descriptor and one thread of its own from their first use on.
  for (int i = 0; i < 100 && (descriptores() > fds0 + 1 || hilos() > hilos0 + 1); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(descriptores(), fds0 + 1) << abiertos();
  EXPECT_LE(hilos(), hilos0 + 1) << "webrtcbin's threads of the warm-up stayed";

  Sesion s(&obreros);
  pruebas::Visor v({"--tubo"});
  std::optional<Cartero> cartero;
  auto directo = abrir(s, v, cartero);
  ASSERT_TRUE(directo);
  EXPECT_TRUE(video_llega(v, 3));
  directo->cerrar();
  EXPECT_EQ(ssdp.nuestras(), 0);
}

}  // namespace
