// The ICE servers as webrtcbin takes them: the signalling server's STUN and TURN URLs read
// and checked, TURN user names and credentials percent-encoded into them (ajustes_ice,
// por_ciento), and the ICE agent's own settings on a webrtcbin (configurar_ice: keep-alive
// checks, no UPnP, 127.0.0.1 by hand on a machine with loopback alone).
#include "medios_interno.hpp"

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cctype>

#include "comun.hpp"

namespace medios {

namespace {

bool es_sin_reserva(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "host[:port]" of an ICE URL with its scheme taken off; the port defaults to `defecto`.
comun::Resultado<std::string> anfitrion_y_puerto(std::string_view resto, int defecto) {
  std::string host;
  std::string_view puerto;
  if (!resto.empty() && resto.front() == '[') {
    const auto fin = resto.find(']');
    if (fin == std::string_view::npos) return comun::Fallo("direccion IPv6 sin cerrar");
    host = std::string(resto.substr(0, fin + 1));
    resto.remove_prefix(fin + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return comun::Fallo("basura tras la direccion");
      puerto = resto.substr(1);
    }
  } else {
    const auto dos = resto.find(':');
    host = std::string(resto.substr(0, dos));
    if (dos != std::string_view::npos) puerto = resto.substr(dos + 1);
  }
  if (host.empty()) return comun::Fallo("sin anfitrion");
  for (unsigned char c : host)
    if (!(es_sin_reserva(c) || c == '[' || c == ']' || c == ':')) return comun::Fallo("anfitrion invalido");
  int p = defecto;
  if (!puerto.empty() || (resto.size() && resto.back() == ':')) {
    if (puerto.empty() || puerto.size() > 5) return comun::Fallo("puerto invalido");
    p = 0;
    for (char c : puerto) {
      if (c < '0' || c > '9') return comun::Fallo("puerto invalido");
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return comun::Fallo("puerto fuera de rango");
  }
  return host + ":" + std::to_string(p);
}

// True when no interface but loopback has an address: a machine (or a network namespace)
// with loopback alone.
bool solo_bucle() {
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return false;
  bool otra = false;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) otra = true;
  }
  freeifaddrs(lista);
  return !otra;
}

// libnice leaves loopback out of its host candidates, so with loopback alone there would be
// none at all: give it 127.0.0.1 by hand. libnice is already loaded by the nice plugin.
void usar_bucle(GObject* agente) {
  void* lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) {
    log()->warn("Solo hay loopback y no se encontro libnice para usarlo");
    return;
  }
  using Nueva = void* (*)();
  using Fijar = gboolean (*)(void*, const gchar*);
  using Agregar = gboolean (*)(GObject*, const void*);
  using Soltar = void (*)(void*);
  auto nueva = reinterpret_cast<Nueva>(dlsym(lib, "nice_address_new"));
  auto fijar = reinterpret_cast<Fijar>(dlsym(lib, "nice_address_set_from_string"));
  auto agregar = reinterpret_cast<Agregar>(dlsym(lib, "nice_agent_add_local_address"));
  auto soltar = reinterpret_cast<Soltar>(dlsym(lib, "nice_address_free"));
  if (nueva && fijar && agregar && soltar) {
    void* dir = nueva();
    if (fijar(dir, "127.0.0.1") && agregar(agente, dir)) log()->debug("Solo hay loopback: ICE usa 127.0.0.1");
    soltar(dir);
  }
  dlclose(lib);
}

}  // namespace

std::string por_ciento(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (es_sin_reserva(c)) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

comun::Resultado<AjustesIce> ajustes_ice(const std::vector<senal::IceWebrtc>& servidores) {
  AjustesIce a;
  for (const auto& s : servidores) {
    for (const auto& url : s.urls) {
      std::string_view u = url;
      const auto dos = u.find(':');
      if (dos == std::string_view::npos) return comun::Fallo("URL de ICE sin esquema");
      std::string esquema(u.substr(0, dos));
      for (auto& c : esquema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view resto = u.substr(dos + 1);
      if (resto.substr(0, 2) == "//") resto.remove_prefix(2);
      std::string_view consulta;
      if (const auto q = resto.find('?'); q != std::string_view::npos) {
        consulta = resto.substr(q + 1);
        resto = resto.substr(0, q);
      }
      if (esquema == "stun") {
        if (!consulta.empty()) return comun::Fallo("URL STUN con consulta");
        auto hp = anfitrion_y_puerto(resto, 3478);
        if (!hp) return hp.error();
        if (a.stun.empty())
          a.stun = "stun://" + *hp;
        else
          a.stun_sin_usar.push_back(url);
      } else if (esquema == "turn" || esquema == "turns") {
        auto hp = anfitrion_y_puerto(resto, esquema == "turn" ? 3478 : 5349);
        if (!hp) return hp.error();
        std::string t = esquema + "://" + por_ciento(s.usuario) + ":" + por_ciento(s.credencial) + "@" + *hp;
        if (!consulta.empty()) {
          if (consulta != "transport=udp" && consulta != "transport=tcp") return comun::Fallo("transporte TURN desconocido");
          t += "?" + std::string(consulta);
        }
        if (a.turn.size() == kMaxTurn) {
          ++a.turn_de_mas;
          continue;
        }
        a.turn.push_back(std::move(t));
        for (const std::string* x : {&s.usuario, &s.credencial}) {
          if (x->empty()) continue;
          a.secretos.push_back(*x);
          if (por_ciento(*x) != *x) a.secretos.push_back(por_ciento(*x));
        }
      } else {
        return comun::Fallo("esquema de ICE que no se puede usar: " + comun::citar(esquema));
      }
    }
  }
  return a;
}

comun::Hecho configurar_ice(GstElement* webrtc, const AjustesIce& ajustes) {
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (!ajustes.stun.empty()) g_object_set(webrtc, "stun-server", ajustes.stun.c_str(), nullptr);
  for (const auto& t : ajustes.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    if (!ok) return comun::Error("servidor TURN rechazado").con_contexto("no se pudo crear la conexion");
  }
  // The ICE agent: a viewer that vanishes is noticed only if ICE keeps checking the pair.
  {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agente = nullptr;
        g_object_get(ice, "agent", &agente, nullptr);
        if (agente) {
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(agente), "keepalive-conncheck"))
            g_object_set(agente, "keepalive-conncheck", TRUE, nullptr);
          // Nobody asked for a router to open ports: no UPnP search, no port mapping.
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(agente), "upnp"))
            g_object_set(agente, "upnp", FALSE, nullptr);
          if (solo_bucle()) usar_bucle(agente);
          g_object_unref(agente);
        }
      }
      g_object_unref(ice);
    }
  }
  return {};
}

}  // namespace medios
