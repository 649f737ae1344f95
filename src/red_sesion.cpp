// The network thread's session control: what the signalling loop (red.cpp) does with each
// server message, window command and opened direct session. Consent, the viewer's offers and
// candidates, cuts, key renewal, opening and ending the direct session; the screen source,
// input applier and answers are made on the workers (`Taller`) and handed back to the loop.
//
// Sections, in this order (each under a banner of the same name):
//   The workers' side                `Taller`: screen source, input applier, answers
//   The record of the connection     `EnCurso`: the session, its candidates
//   The server's messages            `atender`
//   The window's commands            `obedecer`
//   Opening and ending the direct session
//                                    `preparar_piezas`, `abrir_directo`, `al_abrir`,
//                                    `terminar`, `atender_rota`
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "red.hpp"
#include "red_interno.hpp"

namespace red {
namespace {

namespace asio = boost::asio;

template <class... F>
struct Casos : F... {
  using F::operator()...;
};
template <class... F>
Casos(F...) -> Casos<F...>;

}  // namespace

// ---------------------------------------------------------------------------
// The workers' side of opening direct sessions.
// ---------------------------------------------------------------------------
namespace {
// A task on the workers holds the platform pieces for as long as it lives.
std::shared_ptr<medios::Piezas> compartido(medios::Piezas& piezas) {
  if (auto p = piezas.weak_from_this().lock()) return p;
  return std::shared_ptr<medios::Piezas>(std::shared_ptr<void>(), &piezas);  // not shared: the caller keeps it
}
}  // namespace

// The workers' side of opening direct sessions, one task at a time on `hilera`: the screen
// source and input applier made at consent, then each answer (it waits on the WebRTC stack),
// handed back on `abiertos`. Only the newest offer waits for its turn: one that a newer one
// replaced before its turn is never answered.
struct Taller : std::enable_shared_from_this<Taller> {
  Taller(asio::any_io_executor trabajo, std::shared_ptr<medios::Piezas> p, comun::Emisor<Abierto> a)
      : hilera(asio::make_strand(std::move(trabajo))), piezas(std::move(p)), abiertos(std::move(a)) {}

  asio::strand<asio::any_io_executor> hilera;
  const std::shared_ptr<medios::Piezas> piezas;
  const comun::Emisor<Abierto> abiertos;

  // On `hilera` only.
  std::string sesion_piezas;
  std::optional<comun::Resultado<std::unique_ptr<captura::Pantalla>>> pantalla;
  std::unique_ptr<entrada::Teclado> teclado;

  std::mutex m;
  std::optional<medios::Contestacion> siguiente;  // under m
  bool en_cola = false;                           // under m

  // From the loop.
  void preparar(std::string sesion) {
    asio::post(hilera, [this, yo = apoyo(), sesion = std::move(sesion)]() mutable { hacer_piezas(std::move(sesion)); });
  }
  // Queues the answer to `c`; an answer queued before it and not yet begun is dropped.
  void encargar_respuesta(medios::Contestacion c) {
    std::lock_guard<std::mutex> g(m);
    siguiente = std::move(c);
    if (std::exchange(en_cola, true)) return;
    asio::post(hilera, [this, yo = apoyo()] { abrir(); });
  }
  void olvidar(bool con_piezas) {
    {
      std::lock_guard<std::mutex> g(m);
      siguiente.reset();
    }
    if (con_piezas) asio::post(hilera, [this, yo = apoyo()] { soltar_piezas(); });
  }

 private:
  std::shared_ptr<Taller> apoyo() { return shared_from_this(); }

  void soltar_piezas() {
    teclado.reset();
    pantalla.reset();
    sesion_piezas.clear();
  }
  void hacer_piezas(std::string sesion) {
    soltar_piezas();
    sesion_piezas = std::move(sesion);
    pantalla = piezas->pantalla();
    if (!*pantalla) return;  // told when the offer comes; no input applier then
    if (auto t = piezas->teclado()) {
      teclado = std::move(*t);
    } else {
      log()->warn("Sin control de raton ni teclado: {}", comun::citar(t.error().mensaje()));
      teclado = std::make_unique<entrada::TecladoFalso>();
    }
  }
  void abrir() {
    std::optional<medios::Contestacion> c;
    {
      std::lock_guard<std::mutex> g(m);
      c = std::exchange(siguiente, std::nullopt);
      en_cola = false;
    }
    if (!c) return;
    if (!pantalla || sesion_piezas != c->sesion) hacer_piezas(c->sesion);
    Abierto a;
    a.sesion = c->sesion;
    a.numero = c->numero;
    if (!*pantalla) {
      a.sin_pantalla = pantalla->error().mensaje();
    } else {
      c->pantalla = std::move(**pantalla);
      c->teclado = std::move(teclado);
      if (auto d = piezas->directo(std::move(*c))) {
        a.directo = std::move(*d);
      } else {
        a.error = d.error();
      }
    }
    soltar_piezas();
    // Should the loop be gone by now, the direct session is dropped, which closes it.
    (void)abiertos.enviar(std::move(a));
  }
};

// ---------------------------------------------------------------------------
// The record of the connection.
// ---------------------------------------------------------------------------
EnCurso EnCurso::nuevo(std::string equipo, std::string sistema) {
  EnCurso e;
  e.equipo = std::move(equipo);
  e.sistema = std::move(sistema);
  return e;
}

std::unique_ptr<medios::Directo> EnCurso::cerrar_directo() {
  salida_directo.reset();
  if (!directo) return nullptr;
  auto d = std::move(directo);
  numero = 0;
  sesion_directo.clear();
  d->cerrar();
  return d;
}

void EnCurso::olvidar_sesion() {
  (void)cerrar_directo();
  abriendo = 0;  // a result still on its way is closed when it comes
  rota_al_abrir = false;
  if (taller) taller->olvidar(std::exchange(con_piezas, false));
  oferta.reset();
  sesion.reset();
  solicitada.reset();
  (void)tomar_candidatos();
}

namespace {
// Real sessions bring a few dozen candidates of a few hundred bytes each.
constexpr std::size_t kMaxCandidatos = 1000;
constexpr std::size_t kMaxBytesCandidatos = 1 << 20;
}  // namespace

void EnCurso::guardar_candidato(const std::string& de, nlohmann::json candidato) {
  // The newest request (shown or accepted) is the one whose direct session may come next,
  // also after an earlier one failed to open.
  if (!solicitada || *solicitada != de) {
    log()->warn("Candidato de la sesion {}, que no espera conexion directa: se descarta", comun::citar(de));
    return;
  }
  if (sesion_candidatos != de) {
    if (!candidatos.empty())
      log()->warn("Se descartan {} candidatos de la sesion {}: llego otra solicitud", candidatos.size(),
                  comun::citar(sesion_candidatos));
    (void)tomar_candidatos();
    sesion_candidatos = de;
  }
  const std::size_t bytes = candidato.dump().size();
  if (candidatos.size() >= kMaxCandidatos || bytes > kMaxBytesCandidatos - bytes_candidatos) {
    if (!candidatos_de_mas)
      log()->warn("Demasiados candidatos antes de la conexion directa: se descartan los que pasan de {} o de {} bytes",
                  kMaxCandidatos, kMaxBytesCandidatos);
    candidatos_de_mas = true;
    return;
  }
  bytes_candidatos += bytes;
  candidatos.push_back(std::move(candidato));
}

std::vector<nlohmann::json> EnCurso::tomar_candidatos() {
  sesion_candidatos.clear();
  bytes_candidatos = 0;
  candidatos_de_mas = false;
  return std::exchange(candidatos, {});
}

// ---------------------------------------------------------------------------
// The server's messages.
// ---------------------------------------------------------------------------
namespace {
// While the session screen shows (the user let a viewer in), the server's messages never
// take it away: the viewer sees the screen and moves the pointer, so the banner and
// "Terminar la sesión" must stay.
bool en_sesion(const estado::Vista& v) { return std::holds_alternative<estado::EnSesion>(v.estado); }

// The session of the session screen, or nothing (also when the view is poisoned).
std::optional<std::string> sesion_en_pantalla(const estado::VistaCompartida& vista) {
  auto r = vista->con([](estado::Vista& v) -> std::optional<std::string> {
    if (const auto* s = std::get_if<estado::EnSesion>(&v.estado)) return s->sesion;
    return std::nullopt;
  });
  return r ? *r : std::nullopt;
}
}  // namespace

void atender(senal::Entrante mensaje, Lazos& l, EnCurso& e) {
  namespace en = senal::entrante;
  std::visit(Casos{
                 [&](en::Registrado& m) {
                   l.identidad.fijar_id(m.id);
                   e.ice = std::move(m.ice);
                   log()->info("Registrado como {} con {} servidores ICE", comun::citar(m.id), e.ice.size());
                   l.piezas.registrado(l.trabajo);
                   anotar(l.vista, [id = std::move(m.id)](estado::Vista& v) {
                     v.id = id;
                     if (!en_sesion(v)) v.estado = estado::Listo{};
                   });
                 },
                 [&](en::SolicitudSesion& m) {
                   const std::string sesion = comun::citar(m.sesion);
                   if (auto actual = sesion_en_pantalla(l.vista)) {
                     // One session at a time: the viewer already in keeps the screen, and
                     // the newcomer is told no at once, as the user would by refusing.
                     if (*actual == m.sesion) {
                       log()->info("Alguien quiere entrar en la sesion {}, que ya esta en curso", sesion);
                       return;
                     }
                     log()->info("Alguien quiere entrar en la sesion {}, pero ya hay una en curso: se le dice que no",
                                 sesion);
                     l.salida.enviar(senal::saliente::RespuestaSesion{std::move(m.sesion), false,
                                                                      std::string("rechazado-por-usuario")});
                     return;
                   }
                   if (!m.ice.empty()) e.ice = std::move(m.ice);
                   log()->info("Alguien quiere entrar en la sesion {}", sesion);
                   l.piezas.solicitado(l.trabajo);  // the encoder made while the user reads
                   e.solicitada = m.sesion;  // its candidates are kept from now on
                   anotar(l.vista, [s = std::move(m.sesion)](estado::Vista& v) { v.estado = estado::Solicitud{s}; });
                 },
                 [&](en::Oferta& m) {
                   if (e.sesion && *e.sesion == m.sesion) {
                     abrir_directo(std::move(m.sesion), std::move(m.sdp), l, e);
                   } else {
                     e.oferta.emplace(std::move(m.sesion), std::move(m.sdp));
                   }
                 },
                 [&](en::Respuesta&) { log()->warn("Llego una respuesta SDP y el agente no ofrecio nada"); },
                 [&](en::Candidato& m) {
                   if (!e.directo) {
                     e.guardar_candidato(m.sesion, std::move(m.candidato));
                     return;
                   }
                   auto c = senal::leer_candidato(m.candidato);
                   if (!c) {
                     log()->warn("Candidato ilegible: {}", comun::citar(c.error().mensaje()));
                     return;
                   }
                   e.directo->agregar_candidato(*c);
                 },
                 [&](en::Cortar& m) {
                   log()->info("Sesion {} cortada por {} {}", comun::citar(m.sesion), comun::citar(m.por_quien),
                               comun::citar_opcional(m.motivo));
                   terminar(l, e);
                 },
                 [&](en::Error& m) {
                   log()->error("El servidor rechazo: {} {}", comun::citar(m.motivo), comun::citar_opcional(m.detalle));
                   // During a session it is only logged: the session screen stays.
                   anotar(l.vista, [t = "El servidor no acepto al agente: " + comun::acortar(m.motivo)](estado::Vista& v) {
                     if (!en_sesion(v)) v.estado = estado::SinConexion{t};
                   });
                 },
             },
             mensaje);
}

// ---------------------------------------------------------------------------
// The window's commands.
// ---------------------------------------------------------------------------
void obedecer(estado::Orden orden, Lazos& l, EnCurso& e) {
  namespace o = estado::orden;
  namespace sa = senal::saliente;
  std::visit(Casos{
                 [&](o::Aceptar& m) {
                   log()->info("El usuario acepto la sesion {}", comun::citar(m.sesion));
                   l.salida.enviar(sa::RespuestaSesion{m.sesion, true, std::nullopt});
                   l.piezas.consentido(l.trabajo);
                   // A second click for the session already accepted (being opened, or open)
                   // makes nothing new: its pieces are made or in use.
                   const bool otra_vez = e.sesion && *e.sesion == m.sesion;
                   e.sesion = m.sesion;
                   e.solicitada = m.sesion;
                   // The screen source and the input applier get made while the viewer makes its offer.
                   if (!otra_vez) preparar_piezas(m.sesion, l, e);
                   auto oferta = std::exchange(e.oferta, std::nullopt);
                   if (oferta && oferta->first == m.sesion) {
                     abrir_directo(m.sesion, std::move(oferta->second), l, e);
                     return;
                   }
                   // Its answer is being made: the window follows its result.
                   if (otra_vez && e.abriendo != 0) return;
                   // An offer of another session is dropped unanswered.
                   anotar(l.vista, [s = m.sesion](estado::Vista& v) { v.estado = estado::EnSesion{s}; });
                 },
                 [&](o::Rechazar& m) {
                   log()->info("El usuario rechazo la sesion {}", comun::citar(m.sesion));
                   l.salida.enviar(sa::RespuestaSesion{m.sesion, false, std::string("rechazado-por-usuario")});
                   e.olvidar_sesion();
                   l.piezas.terminada(l.trabajo);
                   anotar(l.vista, [](estado::Vista& v) { v.estado = estado::Listo{}; });
                 },
                 [&](o::Cortar& m) {
                   log()->info("El usuario corto la sesion {}", comun::citar(m.sesion));
                   l.salida.enviar(sa::Cortar{m.sesion, "agente"});
                   terminar(l, e);
                 },
                 [&](o::Chat& m) {
                   if (e.directo) e.directo->mandar_chat(std::move(m.texto));
                 },
                 [&](o::AceptarArchivo& m) {
                   log()->info("El usuario acepto recibir el archivo {}", comun::citar(m.id));
                   if (e.directo) e.directo->aceptar_archivo(std::move(m.id));
                 },
                 [&](o::RechazarArchivo& m) {
                   if (e.directo) e.directo->rechazar_archivo(std::move(m.id));
                 },
                 [&](o::MandarArchivo& m) {
                   // A file picked in one session never leaves in another.
                   if (e.directo && e.sesion && *e.sesion == m.sesion && e.sesion_directo == m.sesion)
                     e.directo->mandar_archivo(std::move(m.ruta));
                 },
             },
             orden);
}

// ---------------------------------------------------------------------------
// Opening and ending the direct session.
// ---------------------------------------------------------------------------
namespace {
Taller& taller_de(Lazos& l, EnCurso& e) {
  if (!e.taller) e.taller = std::make_shared<Taller>(l.trabajo, compartido(l.piezas), l.abiertos);
  return *e.taller;
}
}  // namespace

void preparar_piezas(const std::string& sesion, Lazos& l, EnCurso& e) {
  e.con_piezas = true;
  taller_de(l, e).preparar(sesion);
}

void abrir_directo(std::string sesion, std::string sdp, Lazos& l, EnCurso& e) {
  // A new offer for the session replaces its direct session: the old one is closed
  // first, so it neither keeps capturing nor serves the viewer beside the new one.
  (void)e.cerrar_directo();

  std::vector<senal::IceWebrtc> ice;
  ice.reserve(e.ice.size());
  for (const auto& s : e.ice) ice.push_back(s.a_webrtc());

  const std::uint64_t numero = ++e.ultimo_numero;
  e.abriendo = numero;
  e.rota_al_abrir = false;
  e.con_piezas = true;
  medios::Contestacion c;
  c.sesion = std::move(sesion);
  c.oferta = std::move(sdp);
  c.ice = std::move(ice);
  c.vista = l.vista;
  // Its answer and candidates reach the server only while it is the session being made or open.
  auto [salida_directo, de_salida] = comun::Canal<senal::Saliente>::nuevo();
  de_salida.avisar(l.despertar);
  e.salida_directo.emplace(std::move(de_salida));
  c.salida = std::move(salida_directo);
  c.rotas = l.rotas;
  c.numero = numero;
  c.trabajo = l.trabajo;
  c.plazo_pila = l.plazo_respuesta;
  // The answer waits on the WebRTC stack: it is made on the workers and comes back on
  // `abiertos`; the loop goes on serving everything else meanwhile.
  taller_de(l, e).encargar_respuesta(std::move(c));
}

void al_abrir(Abierto a, Lazos& l, EnCurso& e) {
  namespace sa = senal::saliente;
  if (a.numero != e.abriendo) {
    // An opening given up on (the session ended, or a newer offer came): what it made goes.
    if (a.directo) log()->info("Se cierra una conexion directa que ya no se espera");
    return;  // dropping it closes it
  }
  e.abriendo = 0;
  const bool rota = std::exchange(e.rota_al_abrir, false);
  if (a.sin_pantalla || !a.directo) e.salida_directo.reset();  // nothing of it goes out
  if (a.sin_pantalla) {
    // No direct session used this number.
    if (e.ultimo_numero == a.numero) --e.ultimo_numero;
    log()->error("No se pudo capturar la pantalla: {}", comun::citar(*a.sin_pantalla));
    l.salida.enviar(sa::Cortar{a.sesion, "agente"});
    anotar(l.vista, [t = "No se pudo ver la pantalla: " + *a.sin_pantalla](estado::Vista& v) {
      v.estado = estado::SinConexion{t};
    });
    return;
  }
  if (!a.directo) {
    const std::string m = a.error ? a.error->mensaje() : std::string("sin respuesta");
    log()->error("No se pudo abrir la conexion directa: {}", comun::citar(m));
    l.salida.enviar(sa::Cortar{a.sesion, "agente"});
    anotar(l.vista, [](estado::Vista& v) { v.estado = estado::Listo{}; });
    return;
  }

  for (const auto& valor : e.tomar_candidatos()) {
    auto cand = senal::leer_candidato(valor);
    if (!cand) {
      log()->warn("Candidato ilegible: {}", comun::citar(cand.error().mensaje()));
      continue;
    }
    a.directo->agregar_candidato(*cand);
  }
  e.directo = std::move(a.directo);
  e.numero = a.numero;
  e.sesion_directo = a.sesion;
  anotar(l.vista, [s = a.sesion](estado::Vista& v) { v.estado = estado::EnSesion{s}; });
  if (rota) atender_rota(medios::Rota{a.sesion, a.numero}, l, e);
}

void terminar(Lazos& l, EnCurso& e) {
  e.olvidar_sesion();
  l.piezas.terminada(l.trabajo);
  l.identidad.renovar_clave();
  l.salida.enviar(senal::saliente::Registrar{l.identidad.id, l.identidad.clave_hash(), e.equipo, e.sistema,
                                             senal::kVersion});
  e.registro_pedido = true;
  anotar(l.vista, [clave = l.identidad.clave](estado::Vista& v) {
    v.clave = clave;
    v.estado = estado::Listo{};
    v.olvidar_sesion();
  });
}

void atender_rota(medios::Rota rota, Lazos& l, EnCurso& e) {
  // The direct session being made broke before it came back: it ends once it does.
  if (!e.directo && e.abriendo != 0 && e.abriendo == rota.directo) {
    e.rota_al_abrir = true;
    return;
  }
  auto actual = sesion_en_pantalla(l.vista);  // a poisoned view: the notice is ignored
  if (!actual || *actual != rota.sesion) return;
  // Only the open direct session's own report counts: an older direct session of the
  // same session id (replaced by a later offer) may still report its end.
  if (!e.directo || e.numero != rota.directo || e.sesion_directo != rota.sesion) return;
  log()->info("La conexion directa se rompio; cerrando la sesion");
  l.salida.enviar(senal::saliente::Cortar{rota.sesion, "agente"});
  terminar(l, e);
}

}  // namespace red
