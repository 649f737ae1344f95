// Reading and touching up the offer and the answer as SDP: the H.264 payload the answer
// sends, the answer's touch-up (profile-level-id, ssrc and msid, the retransmissions' FID
// group, max-message-size), and the offer's a=fingerprint checked against the viewer's
// DTLS certificate.
#include "medios_interno.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace medios {

std::string texto_sdp(const GstSDPMessage* m) {
  gchar* t = gst_sdp_message_as_text(m);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

namespace {

// The payload of an m-line's H.264 format ("a=rtpmap:<pt> H264/90000"), if it has one.
std::optional<std::string> carga_h264(const GstSDPMedia* m) {
  for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
    if (std::strcmp(a->key, "rtpmap") != 0 || !a->value) continue;
    std::string_view v = a->value;
    const auto espacio = v.find(' ');
    if (espacio == std::string_view::npos) continue;
    std::string codec(v.substr(espacio + 1));
    for (auto& c : codec) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (codec.rfind("H264/90000", 0) == 0) return std::string(v.substr(0, espacio));
  }
  return std::nullopt;
}

// Whether this side sends on an m-line of its own description.
bool manda(const GstSDPMedia* m) {
  if (gst_sdp_media_get_port(m) == 0) return false;
  for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
    const char* clave = gst_sdp_media_get_attribute(m, k)->key;
    if (std::strcmp(clave, "inactive") == 0 || std::strcmp(clave, "recvonly") == 0) return false;
  }
  return true;
}

bool es_video(const GstSDPMedia* m) { return std::strcmp(gst_sdp_media_get_media(m), "video") == 0; }

}  // namespace

std::optional<unsigned> video_que_sale(const std::string& respuesta) {
  GstSDPMessage* r = nullptr;
  if (gst_sdp_message_new_from_text(respuesta.c_str(), &r) != GST_SDP_OK) return std::nullopt;
  comun::AlSalir libera_r([&] { gst_sdp_message_free(r); });
  for (guint i = 0; i < gst_sdp_message_medias_len(r); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(r, i);
    if (!es_video(m) || !manda(m)) continue;
    const auto carga = carga_h264(m);
    if (!carga) continue;
    bool ofrecida = false;  // on the m-line's own format list too
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) ofrecida = ofrecida || *carga == gst_sdp_media_get_format(m, f);
    char* fin = nullptr;
    const unsigned long n = std::strtoul(carga->c_str(), &fin, 10);
    if (ofrecida && fin && *fin == '\0' && n <= 127) return static_cast<unsigned>(n);
  }
  return std::nullopt;
}

comun::Resultado<std::string> retocar_respuesta(const std::string& respuesta, const std::string& oferta,
                                                std::uint32_t ssrc) {
  GstSDPMessage* r = nullptr;
  GstSDPMessage* o = nullptr;
  if (gst_sdp_message_new_from_text(respuesta.c_str(), &r) != GST_SDP_OK) return comun::Fallo("respuesta ilegible");
  comun::AlSalir libera_r([&] { gst_sdp_message_free(r); });
  if (gst_sdp_message_new_from_text(oferta.c_str(), &o) != GST_SDP_OK) return comun::Fallo("oferta ilegible");
  comun::AlSalir libera_o([&] { gst_sdp_message_free(o); });

  for (guint i = 0; i < gst_sdp_message_medias_len(r); ++i) {
    GstSDPMedia* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(r, i));
    if (std::strcmp(gst_sdp_media_get_media(m), "application") == 0) {
      // The largest message the data channels take whole.
      if (!gst_sdp_media_get_attribute_val(m, "max-message-size"))
        gst_sdp_media_add_attribute(m, "max-message-size", std::to_string(kMaxMensaje).c_str());
      continue;
    }
    // Only the H.264 line that sends is touched.
    if (!es_video(m) || !manda(m)) continue;
    const auto h264 = carga_h264(m);
    if (!h264) continue;
    const std::string carga = *h264;
    // The offer's profile-level-id for that payload.
    std::string nivel;
    if (i < gst_sdp_message_medias_len(o)) {
      const GstSDPMedia* om = gst_sdp_message_get_media(o, i);
      for (guint k = 0; k < gst_sdp_media_attributes_len(om); ++k) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(om, k);
        if (std::strcmp(a->key, "fmtp") != 0 || !a->value) continue;
        std::string_view v = a->value;
        if (v.substr(0, carga.size() + 1) != carga + " ") continue;
        const auto p = v.find("profile-level-id=");
        if (p != std::string_view::npos) {
          auto fin = v.find(';', p);
          nivel = std::string(v.substr(p, fin == std::string_view::npos ? std::string_view::npos : fin - p));
        }
      }
    }
    if (nivel.empty()) nivel = "profile-level-id=42e01f";
    bool con_fmtp = false;
    // The retransmissions' ssrc, as webrtcbin pairs it with the video's ("FID main rtx").
    std::optional<std::string> rtx;
    std::vector<std::pair<std::string, std::string>> atributos;
    for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
      std::string clave = a->key;
      std::string valor = a->value ? a->value : "";
      if (clave == "ssrc-group" && valor.rfind("FID ", 0) == 0) {
        std::istringstream grupo(valor.substr(4));
        std::string principal, segundo, resto;
        if (grupo >> principal >> segundo && !(grupo >> resto) && segundo != "0" && segundo != std::to_string(ssrc) &&
            segundo.find_first_not_of("0123456789") == std::string::npos)
          rtx = segundo;
      }
      if (clave == "ssrc" || clave == "ssrc-group" || clave == "msid") continue;  // rewritten below
      if (clave == "fmtp" && valor.rfind(carga + " ", 0) == 0) {
        con_fmtp = true;
        if (valor.find("profile-level-id=") == std::string::npos) valor += ";" + nivel;
      }
      atributos.emplace_back(std::move(clave), std::move(valor));
    }
    if (!con_fmtp) atributos.emplace_back("fmtp", carga + " packetization-mode=1;" + nivel);
    const std::string s = std::to_string(ssrc);
    atributos.emplace_back("msid", "tolmira pantalla");
    // Without the group a viewer cannot pair the retransmissions with the video and drops them.
    if (rtx) atributos.emplace_back("ssrc-group", "FID " + s + " " + *rtx);
    for (const std::string& x : rtx ? std::vector<std::string>{s, *rtx} : std::vector<std::string>{s}) {
      atributos.emplace_back("ssrc", x + " msid:tolmira pantalla");
      atributos.emplace_back("ssrc", x + " cname:tolmira");
    }
    while (gst_sdp_media_attributes_len(m) > 0) gst_sdp_media_remove_attribute(m, 0);
    for (auto& [k, v] : atributos) gst_sdp_media_add_attribute(m, k.c_str(), v.empty() ? nullptr : v.c_str());
  }
  return texto_sdp(r);
}

std::vector<Huella> huellas_de_oferta(const std::string& oferta) {
  std::vector<Huella> r;
  GstSDPMessage* o = nullptr;
  if (gst_sdp_message_new_from_text(oferta.c_str(), &o) != GST_SDP_OK) return r;
  comun::AlSalir libera_o([&] { gst_sdp_message_free(o); });
  auto tomar = [&](const GstSDPAttribute* a, std::size_t linea) {
    if (std::strcmp(a->key, "fingerprint") != 0) return false;
    std::string_view v = a->value ? a->value : "";
    const auto espacio = v.find(' ');
    Huella h;
    h.algoritmo = std::string(v.substr(0, espacio));
    if (espacio != std::string_view::npos) h.valor = std::string(v.substr(espacio + 1));
    while (!h.valor.empty() && std::isspace(static_cast<unsigned char>(h.valor.back()))) h.valor.pop_back();
    while (!h.valor.empty() && std::isspace(static_cast<unsigned char>(h.valor.front()))) h.valor.erase(0, 1);
    h.linea = linea;
    r.push_back(std::move(h));
    return true;
  };
  // The session's own apply to every m-line that names none of its own.
  auto de_la_sesion = [&](std::size_t linea) {
    for (guint k = 0; k < gst_sdp_message_attributes_len(o); ++k) tomar(gst_sdp_message_get_attribute(o, k), linea);
  };
  const guint lineas = gst_sdp_message_medias_len(o);
  for (guint i = 0; i < lineas; ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(o, i);
    bool propias = false;
    for (guint k = 0; k < gst_sdp_media_attributes_len(m); ++k) propias = tomar(gst_sdp_media_get_attribute(m, k), i) || propias;
    if (!propias) de_la_sesion(i);
  }
  if (lineas == 0) de_la_sesion(0);
  return r;
}

namespace {

// The hash functions a fingerprint may name, most preferred first.
struct Funcion {
  const char* nombre;
  const EVP_MD* (*md)();
};
constexpr Funcion kFunciones[] = {{"sha-512", EVP_sha512}, {"sha-384", EVP_sha384}, {"sha-256", EVP_sha256},
                                  {"sha-224", EVP_sha224}, {"sha-1", EVP_sha1}};

std::string minusculas(std::string t) {
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// The digest as a fingerprint writes it: colon-separated pairs of lower-case hex.
std::string en_hex(const unsigned char* resumen, unsigned int n) {
  static const char* kHex = "0123456789abcdef";
  std::string hecha;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) hecha += ':';
    hecha += kHex[resumen[i] >> 4];
    hecha += kHex[resumen[i] & 15];
  }
  return hecha;
}

// A fingerprint value of `n` bytes: n pairs of hex digits separated by colons.
bool bien_formada(std::string_view v, unsigned int n) {
  if (n == 0 || v.size() != 3 * n - 1) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2 ? v[i] != ':' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

// The fingerprints that name one m-line's certificate: those of the most preferred function
// among them; the certificate must match one. Names the agent does not know are passed over.
comun::Hecho comprobar_linea(X509* cert, const std::vector<const Huella*>& huellas) {
  const Funcion* elegida = nullptr;
  for (const auto& f : kFunciones) {
    for (const Huella* h : huellas)
      if (minusculas(h->algoritmo) == f.nombre) elegida = &f;
    if (elegida) break;
  }
  if (!elegida) return comun::Fallo("la oferta no trae huella de un algoritmo conocido");
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, elegida->md(), resumen, &n)) return comun::Fallo("no se pudo calcular la huella del certificado");
  const std::string hecha = en_hex(resumen, n);
  bool igual = false;
  for (const Huella* h : huellas) {
    if (minusculas(h->algoritmo) != elegida->nombre) continue;
    if (!bien_formada(h->valor, n))
      return comun::Fallo("huella " + std::string(elegida->nombre) + " mal formada: " + comun::citar(h->valor));
    igual = igual || minusculas(h->valor) == hecha;
  }
  if (!igual)
    return comun::Fallo("el certificado del visor no tiene la huella " + std::string(elegida->nombre) + " de su oferta");
  return {};
}

}  // namespace

comun::Hecho comprobar_certificado(std::string_view pem, const std::vector<Huella>& huellas) {
  if (huellas.empty()) return comun::Fallo("la oferta no trae huella");
  if (pem.empty()) return comun::Fallo("el visor no mostro certificado");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return comun::Fallo("sin memoria para el certificado");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return comun::Fallo("el certificado del visor no se pudo leer");
  comun::AlSalir libera_cert([&] { X509_free(cert); });
  // One DTLS transport carries every m-line (bundle): the certificate must be the one that
  // each m-line names.
  std::map<std::size_t, std::vector<const Huella*>> por_linea;
  for (const auto& h : huellas) por_linea[h.linea].push_back(&h);
  for (const auto& [linea, suyas] : por_linea)
    if (auto r = comprobar_linea(cert, suyas); !r) return r;
  return {};
}

}  // namespace medios
