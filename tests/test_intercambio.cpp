// The exchange end to end: the agent's exchange on one end of an in-memory channel
// pair, the test playing the viewer on the other.

// Asio's handler fences are opaque to ThreadSanitizer, which g++ reports at every use.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_registro.hpp"
#include "canal_memoria.hpp"
#include "intercambio.hpp"
#include "registro.hpp"
#include "salida_hija.hpp"

namespace intercambio {
// Poisons one slot of an exchange: an exception escapes while its lock is held.
struct ParaPruebas {
  template <typename T>
  static void envenenar(comun::Envenenable<T>& slot) {
    try {
      (void)slot.con([](T&) { throw 0; });
    } catch (int) {
    }
  }
  static void envenenar_canal(Intercambio& e) { envenenar(e.canal_de_datos_); }
  static void envenenar_recepcion(Intercambio& e) { envenenar(e.recepcion_); }
};
}  // namespace intercambio

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using estado::EstadoTransferencia;
using estado::Vista;
using intercambio::Datos;

std::vector<std::uint8_t> al_azar(std::size_t n, unsigned semilla) {
  std::mt19937 g(semilla);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

std::vector<std::uint8_t> leer_archivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void escribir_archivo(const fs::path& p, const std::vector<std::uint8_t>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// Number of Unicode scalars of a valid UTF-8 text.
std::size_t escalares(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string repetir(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The viewer's side: what reached it.
class Visor {
 public:
  void recibir(intercambio::Mensaje m) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (m.binario) {
        trozos_.push_back(m.bytes.size());
        bytes_.insert(bytes_.end(), m.bytes.begin(), m.bytes.end());
        orden_.emplace_back(std::nullopt);
      } else {
        auto d = intercambio::leer(std::string(m.bytes.begin(), m.bytes.end()));
        if (d) textos_.push_back(*d);
        else ilegibles_++;
        orden_.emplace_back(d ? std::optional<Datos>(*d) : std::nullopt);
      }
    }
    cv_.notify_all();
  }
  // Waits until `p(textos, bytes)` holds.
  template <typename P>
  bool esperar(P p, std::chrono::seconds espera = 30s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, espera, [&] { return p(textos_, bytes_); });
  }
  bool esperar_mensaje(const Datos& d) {
    return esperar([&](const std::vector<Datos>& t, auto&) { return std::find(t.begin(), t.end(), d) != t.end(); });
  }
  std::vector<Datos> textos() {
    std::lock_guard<std::mutex> g(m_);
    return textos_;
  }
  std::vector<std::uint8_t> bytes() {
    std::lock_guard<std::mutex> g(m_);
    return bytes_;
  }
  std::vector<std::size_t> trozos() {
    std::lock_guard<std::mutex> g(m_);
    return trozos_;
  }
  int ilegibles() {
    std::lock_guard<std::mutex> g(m_);
    return ilegibles_;
  }
  // Everything in arrival order, text and bytes alike: a message, or nothing for a piece.
  std::vector<std::optional<Datos>> orden() {
    std::lock_guard<std::mutex> g(m_);
    return orden_;
  }
  void olvidar_bytes() {
    std::lock_guard<std::mutex> g(m_);
    bytes_.clear();
    trozos_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Datos> textos_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> trozos_;
  std::vector<std::optional<Datos>> orden_;
  int ilegibles_ = 0;
};

template <typename T>
bool tiene(const std::vector<Datos>& v, const T& m) {
  return std::find(v.begin(), v.end(), Datos(m)) != v.end();
}
template <typename T>
std::size_t cuantos(const std::vector<Datos>& v) {
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [](const Datos& d) { return std::holds_alternative<T>(d.valor); }));
}

class IntercambioSesion : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/tolmira-intercambio-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    raiz_ = plantilla;
    fs::create_directories(raiz_ / "casa");
    fs::create_directories(raiz_ / "mios");
    ::setenv("HOME", (raiz_ / "casa").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "conf").c_str(), 1);
    descargas_ = raiz_ / "casa" / "Downloads" / "Tolmira";
    captura_.emplace("tolmira_agente::intercambio");

    vista_ = estado::nueva_vista({});
    ex_ = intercambio::Intercambio::nuevo(vista_, trabajo_.get_executor());
    par_.b()->escuchar({nullptr, nullptr, [this](intercambio::Mensaje m) { visor_.recibir(std::move(m)); }});
    ex_->enlazar(par_.a());
  }
  void TearDown() override {
    ex_->olvidar();
    par_.pausar(0, false);
    par_.pausar(1, false);
    EXPECT_TRUE(par_.esperar_entregas());
    trabajo_.join();
    captura_.reset();
    std::error_code ec;
    fs::remove_all(raiz_, ec);
  }

  Vista vista() {
    return *vista_->con([](Vista& v) { return v; });
  }
  template <typename P>
  bool esperar_vista(P p, std::chrono::seconds espera = 30s) {
    const auto hasta = std::chrono::steady_clock::now() + espera;
    while (std::chrono::steady_clock::now() < hasta) {
      if (p(vista())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return p(vista());
  }
  // The row of one transfer (id, direction), or nothing.
  std::optional<estado::Transferencia> fila(const std::string& id, bool entrante) {
    for (const auto& t : vista().transferencias)
      if (t.id == id && t.entrante == entrante) return t;
    return std::nullopt;
  }
  bool esperar_fila(const std::string& id, bool entrante, EstadoTransferencia e) {
    return esperar_vista([&](const Vista& v) {
      return std::any_of(v.transferencias.begin(), v.transferencias.end(),
                         [&](const auto& t) { return t.id == id && t.entrante == entrante && t.estado == e; });
    });
  }
  // The viewer sends, and the exchange has handled it when this returns.
  void manda(const Datos& d) {
    ASSERT_TRUE(par_.b()->mandar_texto(intercambio::escribir(d)));
    ASSERT_TRUE(par_.esperar_entregas());
  }
  void manda_bytes(const std::uint8_t* p, std::size_t n) {
    ASSERT_TRUE(par_.b()->mandar_binario(p, n));
  }
  // An offer from the viewer, accepted by the user.
  void recibir_oferta(const std::string& id, const std::string& nombre, std::uint64_t tamano) {
    manda(Datos::ArchivoOferta{id, nombre, tamano});
    aceptar(id);
  }
  // The user accepts the waiting offer `id`. Until the file is whole its row shows no
  // saved path.
  void aceptar(const std::string& id) {
    ex_->aceptar_archivo(id);
    EXPECT_TRUE(visor_.esperar_mensaje(Datos::ArchivoAcepta{id}));
    auto f = fila(id, true);
    ASSERT_TRUE(f) << "no row for " << id;
    EXPECT_EQ(f->estado, EstadoTransferencia::Llegando);
    EXPECT_FALSE(f->ruta);
  }
  // Where the row of the delivered file `id` says it was saved.
  fs::path guardado(const std::string& id) {
    auto f = fila(id, true);
    if (!f || f->estado != EstadoTransferencia::Entregado || !f->ruta) {
      ADD_FAILURE() << "no saved file for " << id;
      return {};
    }
    return fs::path(*f->ruta);
  }
  // The names in the download folder, hidden ones too, sorted.
  std::vector<std::string> en_descargas() {
    std::vector<std::string> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(descargas_, ec)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  // This side's offer of `ruta`; its id.
  std::string ofrecer(const fs::path& ruta) {
    ex_->mandar_archivo(ruta.string());
    std::string id;
    visor_.esperar([&](const std::vector<Datos>& t, auto&) {
      for (const auto& d : t)
        if (auto* o = std::get_if<Datos::ArchivoOferta>(&d.valor)) id = o->id;
      return !id.empty() && !ofrecidos_.count(id);
    });
    ofrecidos_.insert(id);
    return id;
  }
  bool hay_log(const std::string& principio) { return captura_->hay(principio); }

  fs::path raiz_, descargas_;
  std::optional<ayuda_registro::Captura> captura_;
  boost::asio::thread_pool trabajo_{2};
  Visor visor_;
  canal_memoria::Par par_;  // after the viewer: its threads stop before the viewer goes
  estado::VistaCompartida vista_;
  std::shared_ptr<intercambio::Intercambio> ex_;
  std::set<std::string> ofrecidos_;
};

// ---------------------------------------------------------------------------
// Chat.
// ---------------------------------------------------------------------------
TEST_F(IntercambioSesion, ChatEnAmbosSentidosCortadoEnCaracteres) {
  EXPECT_TRUE(vista().canal_abierto) << "the channel was open when it was bound";
  manda(Datos::Chat{repetir("ñ", 2500)});
  manda(Datos::Chat{""});
  ex_->mandar_chat(repetir("€", 2500));
  ex_->mandar_chat(" \t\xe3\x80\x80 ");  // blanks only (one of them U+3000): neither sent nor shown
  ex_->mandar_chat("roto \xff\xfe");     // bytes that are no UTF-8 still leave as valid JSON
  ASSERT_TRUE(visor_.esperar([](auto& t, auto&) { return t.size() == 2; }));

  const auto v = vista();
  ASSERT_EQ(v.chat.size(), 4u);
  EXPECT_EQ(v.chat[0], (estado::LineaChat{repetir("ñ", 2000), true}));
  EXPECT_EQ(v.chat[1], (estado::LineaChat{"", true}));
  EXPECT_EQ(v.chat[2], (estado::LineaChat{repetir("€", 2000), false}));
  EXPECT_EQ(v.chat[3].texto, "roto \xef\xbf\xbd\xef\xbf\xbd");
  const auto t = visor_.textos();
  EXPECT_EQ(t[0], Datos(Datos::Chat{repetir("€", 2000)}));
  EXPECT_EQ(escalares(std::get<Datos::Chat>(t[0].valor).texto), 2000u);
  EXPECT_EQ(visor_.ilegibles(), 0);
}

TEST_F(IntercambioSesion, ChatSinCanalNoSeMuestra) {
  par_.cerrar();
  EXPECT_FALSE(vista().canal_abierto);
  ex_->mandar_chat("hola");
  EXPECT_TRUE(vista().chat.empty());
  EXPECT_TRUE(hay_log("No se pudo mandar por el canal de datos: "));
  par_.abrir();
  EXPECT_TRUE(vista().canal_abierto);

  auto solo = intercambio::Intercambio::nuevo(vista_, trabajo_.get_executor());
  solo->mandar_chat("sin canal");  // never bound
  EXPECT_TRUE(vista().chat.empty());
}

TEST_F(IntercambioSesion, MensajeIlegibleNoCambiaNada) {
  const std::string basura = "{\"t\":\"archivo-oferta\",\"id\":\"a\"}";
  ASSERT_TRUE(par_.b()->mandar_texto("no es json"));
  ASSERT_TRUE(par_.b()->mandar_texto(basura));
  ASSERT_TRUE(par_.esperar_entregas());
  const auto v = vista();
  EXPECT_TRUE(v.chat.empty());
  EXPECT_FALSE(v.oferta_archivo);
  EXPECT_TRUE(visor_.textos().empty());
  EXPECT_TRUE(hay_log("Mensaje ilegible por el canal de datos: "));
}

// ---------------------------------------------------------------------------
// Incoming files.
// ---------------------------------------------------------------------------
TEST_F(IntercambioSesion, RecibeUnArchivoGrandeEnteroYEnOrden) {
  const auto datos = al_azar(5 * 1024 * 1024 + 77, 1);
  manda(Datos::ArchivoOferta{"v1", "..\\..\\con.txt", datos.size()});
  const auto card = vista().oferta_archivo;
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, (estado::Transferencia{"v1", "_con.txt", std::nullopt, datos.size(), 0, true,
                                          EstadoTransferencia::EsperandoRespuesta}));
  EXPECT_TRUE(vista().transferencias.empty()) << "a waiting offer is no row yet";

  aceptar("v1");
  EXPECT_EQ(fila("v1", true)->nombre, "_con.txt");
  EXPECT_FALSE(vista().oferta_archivo);

  // Pieces of any size are taken, in order.
  std::mt19937 g(7);
  for (std::size_t i = 0; i < datos.size();) {
    const std::size_t n = std::min<std::size_t>(datos.size() - i, 1 + g() % 60000);
    manda_bytes(datos.data() + i, n);
    i += n;
  }
  manda(Datos::ArchivoFin{"v1"});
  EXPECT_EQ(fila("v1", true)->estado, EstadoTransferencia::Entregado);
  EXPECT_EQ(fila("v1", true)->hecho, datos.size());
  EXPECT_EQ(guardado("v1"), descargas_ / "_con.txt");
  EXPECT_EQ(fila("v1", true)->nombre, "_con.txt");
  EXPECT_TRUE(leer_archivo(descargas_ / "_con.txt") == datos);
  EXPECT_EQ(en_descargas(), std::vector<std::string>{"_con.txt"}) << "the partial file took the name";
  EXPECT_TRUE(hay_log("Archivo guardado en " + (descargas_ / "_con.txt").string()));
}

TEST_F(IntercambioSesion, TopeDeLlegada) {
  manda(Datos::ArchivoOferta{"justo", "a.bin", intercambio::kTope});
  ASSERT_TRUE(vista().oferta_archivo);
  ex_->rechazar_archivo("justo");
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"justo"}));
  EXPECT_FALSE(vista().oferta_archivo);

  manda(Datos::ArchivoOferta{"grande", "b.bin", intercambio::kTope + 1});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"grande"}));
  const auto v = vista();
  EXPECT_FALSE(v.oferta_archivo);
  EXPECT_TRUE(v.transferencias.empty());
  EXPECT_TRUE(v.aviso.empty());
}

TEST_F(IntercambioSesion, UnaLlegadaALaVez) {
  manda(Datos::ArchivoOferta{"uno", "uno.txt", 3});
  manda(Datos::ArchivoOferta{"dos", "dos.txt", 3});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"dos"}));
  ASSERT_TRUE(vista().oferta_archivo);
  EXPECT_EQ(vista().oferta_archivo->id, "uno");

  // The user's answer to another offer than the waiting one changes nothing.
  ex_->aceptar_archivo("dos");
  ex_->rechazar_archivo("dos");
  ASSERT_TRUE(vista().oferta_archivo);
  aceptar("uno");
  manda(Datos::ArchivoOferta{"tres", "tres.txt", 3});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"tres"}));
  EXPECT_FALSE(vista().oferta_archivo);

  // "archivo-fin" for another id leaves the reception open; pieces go on into it.
  manda(Datos::ArchivoFin{"tres"});
  manda_bytes(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  manda(Datos::ArchivoFin{"uno"});
  EXPECT_EQ(fila("uno", true)->estado, EstadoTransferencia::Entregado);
  EXPECT_EQ(leer_archivo(guardado("uno")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));

  // Done: a new offer is kept again.
  manda(Datos::ArchivoOferta{"cuatro", "c.txt", 1});
  EXPECT_TRUE(vista().oferta_archivo);
}

TEST_F(IntercambioSesion, LlegadaQueNoCuadraSeDescarta) {
  struct Caso {
    const char* id;
    std::uint64_t ofrecido;
    std::size_t mandado;
    bool fin;
    const char* motivo;
  } casos[] = {
      {"de-mas", 10, 11, false, "llegaron mas bytes de los ofrecidos"},         // one byte too many
      {"de-menos", 10, 9, true, "llegaron 9 de 10 bytes"},                      // one byte short at the end
      {"vacio-con-algo", 0, 1, false, "llegaron mas bytes de los ofrecidos"},  // an empty file that got a byte
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.id);
    recibir_oferta(c.id, std::string(c.id) + ".bin", c.ofrecido);
    const std::size_t antes = visor_.textos().size();
    const std::vector<std::uint8_t> bytes(c.mandado, 'x');
    manda_bytes(bytes.data(), bytes.size());
    if (c.fin) {
      manda(Datos::ArchivoFin{c.id});
    } else {
      ASSERT_TRUE(par_.esperar_entregas());
    }
    EXPECT_EQ(fila(c.id, true)->estado, EstadoTransferencia::Cancelado);
    EXPECT_TRUE(en_descargas().empty()) << "the partial file stays";
    EXPECT_FALSE(fila(c.id, true)->ruta);
    // Neither side may take the file for delivered: the viewer is told, the user sees why.
    const std::string aviso = std::string("No se pudo guardar el archivo: ") + c.motivo;
    EXPECT_EQ(vista().aviso, aviso);
    const auto t = visor_.textos();
    ASSERT_EQ(t.size(), antes + 1);
    EXPECT_EQ(t.back(), Datos(Datos::ArchivoCancela{c.id, aviso}));
    // The late end of a spoiled file changes nothing.
    manda(Datos::ArchivoFin{c.id});
    EXPECT_EQ(fila(c.id, true)->estado, EstadoTransferencia::Cancelado);
  }
  // Exactly the offered size is saved, also when it is nothing.
  recibir_oferta("vacio", "vacio.bin", 0);
  manda(Datos::ArchivoFin{"vacio"});
  EXPECT_EQ(fila("vacio", true)->estado, EstadoTransferencia::Entregado);
  EXPECT_EQ(guardado("vacio"), descargas_ / "vacio.bin");
  EXPECT_EQ(fs::file_size(descargas_ / "vacio.bin"), 0u);
}

TEST_F(IntercambioSesion, EscrituraFallidaDescarta) {
  recibir_oferta("w", "w.bin", 4000);
  // A file-size limit makes the write of the second piece fail.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit antes;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
  struct rlimit corto = antes;
  corto.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &corto), 0);
  const std::vector<std::uint8_t> trozo(800, 'w');
  manda_bytes(trozo.data(), trozo.size());
  manda_bytes(trozo.data(), trozo.size());
  ASSERT_TRUE(par_.esperar_entregas());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &antes), 0);
  EXPECT_EQ(fila("w", true)->estado, EstadoTransferencia::Cancelado);
  EXPECT_TRUE(en_descargas().empty());
  EXPECT_TRUE(hay_log("No se pudo escribir en "));
  const std::string aviso = "No se pudo guardar el archivo: " + std::string(std::strerror(EFBIG));
  EXPECT_EQ(vista().aviso, aviso);
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoCancela{"w", aviso}));
  // Later pieces and the end find nothing to go into.
  manda_bytes(trozo.data(), trozo.size());
  manda(Datos::ArchivoFin{"w"});
  EXPECT_EQ(fila("w", true)->estado, EstadoTransferencia::Cancelado);
  EXPECT_TRUE(en_descargas().empty());
  EXPECT_EQ(cuantos<Datos::ArchivoCancela>(visor_.textos()), 1u);
}

// Pieces are told from messages by the channel's message type alone.
TEST_F(IntercambioSesion, BytesQueParecenJsonSonDelArchivo) {
  const std::string fin = intercambio::escribir(Datos::ArchivoFin{"j"});
  const std::string chat = intercambio::escribir(Datos::Chat{"hola"});
  // Without a reception they go nowhere.
  manda_bytes(reinterpret_cast<const std::uint8_t*>(chat.data()), chat.size());
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_TRUE(vista().chat.empty());

  recibir_oferta("j", "j.json", fin.size() + chat.size());
  manda_bytes(reinterpret_cast<const std::uint8_t*>(fin.data()), fin.size());
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_EQ(fila("j", true)->estado, EstadoTransferencia::Llegando) << "a piece that spells archivo-fin ends nothing";
  manda_bytes(reinterpret_cast<const std::uint8_t*>(chat.data()), chat.size());
  manda(Datos::ArchivoFin{"j"});
  EXPECT_EQ(fila("j", true)->estado, EstadoTransferencia::Entregado);
  const auto bytes = leer_archivo(guardado("j"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), fin + chat);
  EXPECT_TRUE(vista().chat.empty());
}

TEST_F(IntercambioSesion, AceptarConLaRecepcionEnvenenada) {
  manda(Datos::ArchivoOferta{"p", "p.txt", 3});
  ASSERT_TRUE(vista().oferta_archivo);
  intercambio::ParaPruebas::envenenar_recepcion(*ex_);
  ex_->aceptar_archivo("p");
  // With nowhere to keep the reception, nothing may be accepted and no file left behind.
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"p"}));
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoAcepta{"p"}));
  const auto v = vista();
  EXPECT_TRUE(v.aviso.starts_with("No se pudo guardar el archivo: ")) << v.aviso;
  EXPECT_TRUE(v.transferencias.empty());
  EXPECT_FALSE(v.oferta_archivo);
  EXPECT_TRUE(fs::is_empty(descargas_));
}

TEST_F(IntercambioSesion, CancelarYOlvidarBorranElArchivoAMedias) {
  recibir_oferta("c1", "parcial.bin", 100);
  manda_bytes(reinterpret_cast<const std::uint8_t*>("0123456789"), 10);
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_EQ(fila("c1", true)->hecho, 10u);
  manda(Datos::ArchivoCancela{"c1", "me arrepenti"});
  EXPECT_EQ(fila("c1", true)->estado, EstadoTransferencia::Cancelado);
  EXPECT_TRUE(en_descargas().empty());
  EXPECT_TRUE(hay_log("Transferencia c1 cancelada del otro lado: Some(\"me arrepenti\")"));

  // A cancel of the waiting offer clears the card.
  manda(Datos::ArchivoOferta{"c2", "x.bin", 5});
  ASSERT_TRUE(vista().oferta_archivo);
  manda(Datos::ArchivoCancela{"c2", std::nullopt});
  EXPECT_FALSE(vista().oferta_archivo);
  EXPECT_TRUE(hay_log("Transferencia c2 cancelada del otro lado: None"));

  // The session ends mid-file: the part already written goes.
  recibir_oferta("c3", "otro.bin", 100);
  manda_bytes(reinterpret_cast<const std::uint8_t*>("01234"), 5);
  ASSERT_TRUE(par_.esperar_entregas());
  ASSERT_EQ(en_descargas().size(), 1u);
  ex_->olvidar();
  EXPECT_TRUE(en_descargas().empty());
  // Whatever still arrives from the old channel is ignored.
  manda(Datos::ArchivoOferta{"tarde", "t.bin", 1});
  manda(Datos::Chat{"tarde"});
  EXPECT_FALSE(vista().oferta_archivo);
  EXPECT_TRUE(vista().chat.empty());
}

// The name is decided when the file is whole: a file that took the offered name meanwhile
// is neither replaced nor written into.
TEST_F(IntercambioSesion, ElNombreSeEligeAlTerminar) {
  recibir_oferta("f", "foto.jpg", 6);
  manda_bytes(reinterpret_cast<const std::uint8_t*>("nuevo!"), 6);
  ASSERT_TRUE(par_.esperar_entregas());
  std::ofstream(descargas_ / "foto.jpg") << "de otro programa";
  manda(Datos::ArchivoFin{"f"});
  EXPECT_EQ(guardado("f"), descargas_ / "foto (2).jpg");
  EXPECT_EQ(fila("f", true)->nombre, "foto (2).jpg");
  const auto nuevo = leer_archivo(descargas_ / "foto (2).jpg");
  EXPECT_EQ(std::string(nuevo.begin(), nuevo.end()), "nuevo!");
  const auto otro = leer_archivo(descargas_ / "foto.jpg");
  EXPECT_EQ(std::string(otro.begin(), otro.end()), "de otro programa");
  EXPECT_EQ(en_descargas(), (std::vector<std::string>{"foto (2).jpg", "foto.jpg"}));
}

TEST_F(IntercambioSesion, CancelarUnoTerminadoNoLoToca) {
  recibir_oferta("listo", "listo.bin", 2);
  manda_bytes(reinterpret_cast<const std::uint8_t*>("ok"), 2);
  manda(Datos::ArchivoFin{"listo"});
  manda(Datos::ArchivoCancela{"listo", std::nullopt});
  EXPECT_EQ(fila("listo", true)->estado, EstadoTransferencia::Entregado);
  EXPECT_TRUE(fs::exists(guardado("listo")));
}

TEST_F(IntercambioSesion, AceptarYUnaOfertaNuevaNoSeCruzan) {
  // The viewer's next offer races the user's acceptance of the waiting one. Whichever
  // comes first, the new offer finds a file waiting or arriving and is refused; none may
  // slip in between and be left stored but hidden behind the cleared card.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "o" + std::to_string(i), otra = "n" + std::to_string(i);
    manda(Datos::ArchivoOferta{id, "x.bin", 1});
    ASSERT_TRUE(par_.b()->mandar_texto(intercambio::escribir(Datos::ArchivoOferta{otra, "y.bin", 1})));
    ex_->aceptar_archivo(id);
    ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{otra})) << i;
    ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoAcepta{id})) << i;
    ASSERT_TRUE(par_.esperar_entregas());
    ASSERT_FALSE(vista().oferta_archivo) << i;
    manda(Datos::ArchivoCancela{id, std::nullopt});
  }
  manda(Datos::ArchivoOferta{"final", "z.bin", 1});
  EXPECT_TRUE(vista().oferta_archivo) << "nothing is left stuck";
}

TEST_F(IntercambioSesion, NoPisaNiSigueEnlaces) {
  fs::create_directories(descargas_);
  const fs::path victima = raiz_ / "victima.txt";
  std::ofstream(victima) << "intacta";
  fs::create_symlink(victima, descargas_ / "informe.pdf");
  fs::create_symlink(raiz_ / "creado-por-enlace", descargas_ / "foto.jpg");
  std::ofstream(descargas_ / "notas.txt") << "de antes";

  struct Caso {
    const char* id;
    const char* nombre;
    const char* guardado;
  } casos[] = {
      {"e1", "informe.pdf", "informe (2).pdf"},
      {"e2", "foto.jpg", "foto (2).jpg"},
      {"e3", "notas.txt", "notas (2).txt"},
  };
  for (const auto& c : casos) {
    recibir_oferta(c.id, c.nombre, 1);
    manda_bytes(reinterpret_cast<const std::uint8_t*>("!"), 1);
    manda(Datos::ArchivoFin{c.id});
    EXPECT_EQ(guardado(c.id), descargas_ / c.guardado);
    EXPECT_EQ(fila(c.id, true)->nombre, c.guardado);
  }
  std::ifstream v(victima);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "intacta");
  EXPECT_FALSE(fs::exists(raiz_ / "creado-por-enlace"));
  std::ifstream n(descargas_ / "notas.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(n), {}), "de antes");
}

TEST_F(IntercambioSesion, ArchivoQueNoSePuedeCrear) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens a pipe to check memory it reports on; with no
  // descriptor left it reports false errors. The normal build runs this test.
  GTEST_SKIP() << "needs free file descriptors under the sanitizers";
#endif
  manda(Datos::ArchivoOferta{"nc", "n.txt", 1});
  // No descriptor left for the new file (this works with any rights, root's too).
  const int libre = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(libre, 0);
  ::close(libre);
  struct rlimit antes;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  struct rlimit corto = antes;
  corto.rlim_cur = static_cast<rlim_t>(libre);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &corto), 0);
  ex_->aceptar_archivo("nc");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &antes), 0);
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoRechaza{"nc"}));
  const auto v = vista();
  EXPECT_TRUE(v.aviso.starts_with("No se pudo guardar el archivo: ")) << v.aviso;
  EXPECT_TRUE(v.transferencias.empty());
  EXPECT_FALSE(v.oferta_archivo);
  EXPECT_TRUE(hay_log("No se pudo crear "));
}

TEST_F(IntercambioSesion, IdsDelVisorEscapadosEnElRegistro) {
  manda(Datos::ArchivoCancela{"x\nINFO falso\x1b[0m", "a\"b\nc"});
  bool visto = false;
  for (const auto& l : captura_->lineas()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    if (l == "Transferencia x\\nINFO falso\\u{1b}[0m cancelada del otro lado: Some(\"a\\\"b\\nc\")") visto = true;
  }
  EXPECT_TRUE(visto);
  // Long ones are cut: no line runs to the size of what the viewer sent.
  manda(Datos::ArchivoCancela{std::string(30000, 'i'), std::string(30000, 'm')});
  EXPECT_TRUE(hay_log("Transferencia " + std::string(comun::kLargoMostrado, 'i') + "… cancelada del otro lado: Some(\"" +
                      std::string(comun::kLargoMostrado, 'm') + "…\")"));
  for (const auto& l : captura_->lineas()) EXPECT_LE(l.size(), 3 * comun::kLargoMostrado) << l.substr(0, 300);
}

// ---------------------------------------------------------------------------
// Outgoing files.
// ---------------------------------------------------------------------------
TEST_F(IntercambioSesion, MandaUnArchivoGrandeEnteroEnTrozos) {
  const auto datos = al_azar(3 * 1024 * 1024 + 12345, 2);
  const fs::path p = raiz_ / "mios" / "grande.bin";
  escribir_archivo(p, datos);
  const std::string id = ofrecer(p);
  EXPECT_EQ(id.size(), 8u);
  EXPECT_TRUE(tiene(visor_.textos(), Datos::ArchivoOferta{id, "grande.bin", datos.size()}));
  EXPECT_EQ(*fila(id, false), (estado::Transferencia{id, "grande.bin", std::nullopt, datos.size(), 0, false,
                                                    EstadoTransferencia::EsperandoRespuesta}));

  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoFin{id}));
  EXPECT_TRUE(visor_.bytes() == datos);
  const auto trozos = visor_.trozos();
  EXPECT_GE(trozos.size(), datos.size() / intercambio::kTrozo);
  for (std::size_t n : trozos) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, intercambio::kTrozo);
  }
  ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Entregado));
  EXPECT_EQ(fila(id, false)->hecho, datos.size());

  // Delivered: the next file is offered at once.
  ofrecer(p);
}

TEST_F(IntercambioSesion, ArchivoVacioSoloLlevaElFin) {
  const fs::path p = raiz_ / "mios" / "vacio";
  escribir_archivo(p, {});
  const std::string id = ofrecer(p);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoFin{id}));
  EXPECT_TRUE(visor_.trozos().empty());
  ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Entregado));
  EXPECT_EQ(fila(id, false)->hecho, 0u);
}

TEST_F(IntercambioSesion, TopeDeSalida) {
  const fs::path justo = raiz_ / "mios" / "justo.bin";
  const fs::path grande = raiz_ / "mios" / "grande.bin";
  { std::ofstream(justo).flush(); std::ofstream(grande).flush(); }
  fs::resize_file(justo, intercambio::kTope);  // sparse: no real disk use
  fs::resize_file(grande, intercambio::kTope + 1);

  ex_->mandar_archivo(grande.string());
  EXPECT_EQ(vista().aviso, "Ese archivo pesa 200 MB y el tope son 200 MB.");
  EXPECT_TRUE(vista().transferencias.empty());

  const std::string id = ofrecer(justo);
  EXPECT_TRUE(vista().aviso.empty()) << "an offer clears the notice";
  EXPECT_EQ(fila(id, false)->tamano, intercambio::kTope);
  manda(Datos::ArchivoRechaza{id});
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::NoAceptado);
}

TEST_F(IntercambioSesion, UnaSalidaALaVez) {
  const fs::path p = raiz_ / "mios" / "a.txt";
  escribir_archivo(p, al_azar(100, 3));
  const std::string id = ofrecer(p);
  ex_->mandar_archivo(p.string());
  EXPECT_EQ(vista().aviso, "Va uno a la vez: espera a que termine el archivo en curso.");
  EXPECT_EQ(vista().transferencias.size(), 1u);

  // Answers that name another transfer leave this one waiting.
  manda(Datos::ArchivoRechaza{"otro"});
  manda(Datos::ArchivoAcepta{"otro"});
  manda(Datos::ArchivoCancela{"otro", std::nullopt});
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::EsperandoRespuesta);
  ex_->mandar_archivo(p.string());
  EXPECT_EQ(vista().transferencias.size(), 1u);

  manda(Datos::ArchivoRechaza{id});
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::NoAceptado);
  const std::string id2 = ofrecer(p);
  EXPECT_NE(id2, id);

  // The viewer may also withdraw from an offer it never answered.
  manda(Datos::ArchivoCancela{id2, std::nullopt});
  EXPECT_EQ(fila(id2, false)->estado, EstadoTransferencia::Cancelado);
  ofrecer(p);
}

TEST_F(IntercambioSesion, OfertaQueNoSaleNoBloquea) {
  const fs::path p = raiz_ / "mios" / "a.txt";
  escribir_archivo(p, al_azar(10, 9));
  par_.cerrar();
  ex_->mandar_archivo(p.string());
  ASSERT_EQ(vista().transferencias.size(), 1u);
  EXPECT_EQ(vista().transferencias[0].estado, EstadoTransferencia::Cancelado);
  par_.abrir();
  ofrecer(p);
}

TEST_F(IntercambioSesion, ElAvisoDeUnArchivoQueNoSePuedeLeerEsEnCastellano) {
  ex_->mandar_archivo((raiz_ / std::string(300, 'n')).string());
  EXPECT_EQ(vista().aviso, "No se pudo leer el archivo: el nombre es demasiado largo");
  ex_->mandar_archivo((raiz_ / "no-existe.txt").string());
  EXPECT_EQ(vista().aviso, "No se pudo leer el archivo: el archivo o la carpeta no existe");
  EXPECT_TRUE(vista().transferencias.empty());
}

TEST_F(IntercambioSesion, SoloArchivosComunes) {
  const fs::path fifo = raiz_ / "mios" / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {raiz_ / "mios", fifo, raiz_ / "mios" / "no-existe"}) {
    SCOPED_TRACE(p.string());
    ex_->mandar_archivo(p.string());
    EXPECT_TRUE(vista().aviso.starts_with("No se pudo leer el archivo: ")) << vista().aviso;
  }
  EXPECT_TRUE(vista().transferencias.empty());
  EXPECT_TRUE(visor_.textos().empty());
}

TEST_F(IntercambioSesion, ArchivoQueCambiaTrasLaOferta) {
  // Shrunk: the transfer ends cancelled, without "archivo-fin".
  const fs::path p = raiz_ / "mios" / "cambia.bin";
  escribir_archivo(p, al_azar(100000, 4));
  const std::string id = ofrecer(p);
  fs::resize_file(p, 50000);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Cancelado));
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoFin{id}));
  EXPECT_LE(visor_.bytes().size(), 50000u);
  EXPECT_TRUE(hay_log("Se corto la lectura de "));

  // Grown: exactly the offered bytes leave.
  visor_.olvidar_bytes();
  const auto datos = al_azar(40000, 5);
  escribir_archivo(p, datos);
  const std::string id2 = ofrecer(p);
  std::ofstream(p, std::ios::app) << "mas";
  manda(Datos::ArchivoAcepta{id2});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoFin{id2}));
  EXPECT_TRUE(visor_.bytes() == datos);
  // The row turns delivered once the task has let go of its slot; only then may the next go.
  ASSERT_TRUE(esperar_fila(id2, false, EstadoTransferencia::Entregado));

  // Deleted before the viewer accepted: the notice, a cancelled row, and the next file may go.
  const std::string id3 = ofrecer(p);
  fs::remove(p);
  manda(Datos::ArchivoAcepta{id3});
  ASSERT_TRUE(esperar_fila(id3, false, EstadoTransferencia::Cancelado));
  EXPECT_TRUE(vista().aviso.starts_with("No se pudo leer el archivo: ")) << vista().aviso;
  EXPECT_TRUE(hay_log("No se pudo abrir "));
  escribir_archivo(p, datos);
  ofrecer(p);
}

// A transfer that fails on this side after its offer is told to the viewer, which would
// otherwise wait for good: "archivo-cancela" with the id and the user's notice as the
// reason, the row cancelled, no "archivo-fin", never more bytes than offered; and the
// next file may go.
TEST_F(IntercambioSesion, UnFalloDeEsteLadoSeLeDiceAlVisor) {
  constexpr std::size_t kGrande = 9 * 1024 * 1024, kCorto = 5 * 1024 * 1024;
  auto es_fin = [](const intercambio::Mensaje& m) {
    return !m.binario && std::string(m.bytes.begin(), m.bytes.end()).find("\"archivo-fin\"") != std::string::npos;
  };
  struct Caso {
    const char* nombre;
    std::size_t tamano;
    std::function<void(const fs::path&)> antes;     // after the offer, before the acceptance
    std::function<void(const fs::path&)> mientras;  // while the viewer holds its buffer full
    const char* aviso;                              // how the notice starts
    std::size_t hasta;                              // the most bytes the viewer may get
  };
  const std::vector<Caso> casos = {
      {"borrado antes de aceptar", 100000, [](const fs::path& p) { fs::remove(p); }, nullptr,
       "No se pudo leer el archivo: ", 0},
      {"achicado a medio mandar", kGrande, nullptr, [](const fs::path& p) { fs::resize_file(p, kCorto); },
       "No se pudo leer el archivo: se achico", kCorto},
      {"el canal no toma el fin", 40000, [&](const fs::path&) { par_.a()->fallar_si(es_fin); }, nullptr,
       "No se pudo mandar el archivo: ", 40000},
      {"un trozo no sale", 40000,
       [&](const fs::path&) { par_.a()->fallar_si([](const intercambio::Mensaje& m) { return m.binario; }); },
       nullptr, "No se pudo mandar el archivo: ", 0},
  };
  int i = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path p = raiz_ / "mios" / ("caso-" + std::to_string(i++) + ".bin");
    escribir_archivo(p, al_azar(c.tamano, static_cast<unsigned>(20 + i)));
    const std::size_t filas = vista().transferencias.size();
    const std::string id = ofrecer(p);
    ASSERT_EQ(vista().transferencias.size(), filas + 1) << "the file before must not hold the place";
    if (c.antes) c.antes(p);
    if (c.mientras) par_.pausar(1, true);
    manda(Datos::ArchivoAcepta{id});
    if (c.mientras) {
      ASSERT_TRUE(esperar_vista([&](const Vista&) { return par_.a()->pendiente() > intercambio::kUmbralPendiente; }));
      c.mientras(p);
      par_.pausar(1, false);
    }
    std::optional<std::string> motivo;
    const bool avisado = visor_.esperar(
        [&](const std::vector<Datos>& t, auto&) {
          for (const auto& d : t)
            if (auto* m = std::get_if<Datos::ArchivoCancela>(&d.valor); m && m->id == id) motivo = m->motivo;
          return motivo.has_value();
        },
        10s);
    ASSERT_TRUE(par_.esperar_entregas());
    par_.a()->fallar_si(nullptr);
    EXPECT_TRUE(avisado) << "the viewer was not told";
    ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Cancelado));
    EXPECT_TRUE(vista().aviso.starts_with(c.aviso)) << vista().aviso;
    EXPECT_EQ(motivo.value_or(""), vista().aviso) << "the viewer reads what the user reads";
    EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoFin{id}));
    EXPECT_LE(visor_.bytes().size(), c.hasta);
    visor_.olvidar_bytes();
  }
  const fs::path p = raiz_ / "mios" / "despues.bin";
  escribir_archivo(p, al_azar(10, 30));
  ofrecer(p);
  EXPECT_EQ(vista().transferencias.size(), casos.size() + 1);
}

TEST_F(IntercambioSesion, ElFinLlegaDespuesDelUltimoTrozo) {
  const auto datos = al_azar(40000, 10);
  const fs::path p = raiz_ / "mios" / "f.bin";
  escribir_archivo(p, datos);
  const std::string id = ofrecer(p);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(visor_.esperar_mensaje(Datos::ArchivoFin{id}));
  ASSERT_TRUE(par_.esperar_entregas());
  // Text and bytes in the one order the viewer got them: the offer, the pieces, the end.
  const auto orden = visor_.orden();
  ASSERT_GE(orden.size(), 5u);
  EXPECT_EQ(orden.front(), std::optional<Datos>(Datos::ArchivoOferta{id, "f.bin", datos.size()}));
  EXPECT_EQ(orden.back(), std::optional<Datos>(Datos::ArchivoFin{id}));
  for (std::size_t i = 1; i + 1 < orden.size(); ++i) EXPECT_FALSE(orden[i].has_value()) << i;
  EXPECT_GE(visor_.trozos().size(), 3u);
  EXPECT_TRUE(visor_.bytes() == datos);
}

// A file put in place of the offered one must not hang the sending task.
TEST_F(IntercambioSesion, FifoEnLugarDelArchivoOfrecido) {
  const fs::path p = raiz_ / "mios" / "tubo.bin";
  escribir_archivo(p, al_azar(100, 11));
  const std::string id = ofrecer(p);
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Cancelado));
  EXPECT_EQ(vista().aviso, "No se pudo leer el archivo: no es un archivo comun");
  EXPECT_TRUE(hay_log("No se pudo abrir "));
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoFin{id}));
  EXPECT_TRUE(visor_.bytes().empty());
  fs::remove(p);
  escribir_archivo(p, al_azar(10, 12));
  ofrecer(p);
}

// An acceptance that finds no channel to send on: the file cannot go, and it must not
// hold the one outgoing place for the rest of the session.
TEST_F(IntercambioSesion, AceptadoSinCanalSeCancela) {
  const fs::path p = raiz_ / "mios" / "a.txt";
  escribir_archivo(p, al_azar(100, 13));
  const std::string id = ofrecer(p);
  intercambio::ParaPruebas::envenenar_canal(*ex_);
  manda(Datos::ArchivoAcepta{id});
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::Cancelado);
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_TRUE(visor_.bytes().empty());
  ex_->mandar_archivo(p.string());
  EXPECT_NE(vista().aviso, "Va uno a la vez: espera a que termine el archivo en curso.");
  EXPECT_EQ(vista().transferencias.size(), 2u);
}

TEST_F(IntercambioSesion, TrozoQueNoSaleCancela) {
  const fs::path p = raiz_ / "mios" / "f.bin";
  escribir_archivo(p, al_azar(50000, 6));
  const std::string id = ofrecer(p);
  par_.a()->fallar_envios(true);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(esperar_fila(id, false, EstadoTransferencia::Cancelado));
  EXPECT_TRUE(visor_.bytes().empty());
  par_.a()->fallar_envios(false);
  ofrecer(p);
}

TEST_F(IntercambioSesion, ContrapresionYCancelacion) {
  const auto datos = al_azar(9 * 1024 * 1024, 7);
  const fs::path p = raiz_ / "mios" / "lento.bin";
  escribir_archivo(p, datos);
  const std::string id = ofrecer(p);
  par_.pausar(1, true);  // the viewer stops taking
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(esperar_vista([&](const Vista&) { return par_.a()->pendiente() > intercambio::kUmbralPendiente; }));
  // Give a task that ignored the buffer every chance to run ahead.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(par_.a()->maximo_pendiente(), intercambio::kUmbralPendiente + intercambio::kTrozo);
  EXPECT_LT(fila(id, false)->hecho, datos.size());
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::Mandando);

  // A new file meanwhile: one at a time.
  ex_->mandar_archivo(p.string());
  EXPECT_EQ(vista().aviso, "Va uno a la vez: espera a que termine el archivo en curso.");

  manda(Datos::ArchivoCancela{id, std::nullopt});
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::Cancelado);
  par_.pausar(1, false);
  ASSERT_TRUE(par_.esperar_entregas());
  EXPECT_LT(visor_.bytes().size(), datos.size());
  EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoFin{id}));
  EXPECT_EQ(fila(id, false)->estado, EstadoTransferencia::Cancelado) << "the stopped task leaves the row alone";
  ofrecer(p);
}

TEST_F(IntercambioSesion, OlvidarParaElEnvio) {
  const auto datos = al_azar(9 * 1024 * 1024, 8);
  const fs::path p = raiz_ / "mios" / "lento.bin";
  escribir_archivo(p, datos);
  const std::string id = ofrecer(p);
  par_.pausar(1, true);
  manda(Datos::ArchivoAcepta{id});
  ASSERT_TRUE(esperar_vista([&](const Vista&) { return par_.a()->pendiente() > intercambio::kUmbralPendiente; }));
  ex_->olvidar();
  par_.pausar(1, false);
  ASSERT_TRUE(par_.esperar_entregas());
  // The task ends by itself and lets go of the exchange.
  ASSERT_TRUE(esperar_vista([&](const Vista&) { return ex_.use_count() == 1; }));
  EXPECT_LT(visor_.bytes().size(), datos.size());
  EXPECT_FALSE(tiene(visor_.textos(), Datos::ArchivoFin{id}));
}

}  // namespace

// Whatever the end of the exchange stops also ends on screen: no row stays "arriving"
// or "waiting", and the offer card goes, since its buttons can do nothing any more.
TEST_F(IntercambioSesion, OlvidarCancelaLasFilasYQuitaLaOferta) {
  recibir_oferta("v1", "a-medias.bin", 100);
  manda_bytes(reinterpret_cast<const std::uint8_t*>("0123456789"), 10);
  ASSERT_TRUE(par_.esperar_entregas());
  const fs::path p = raiz_ / "mios" / "mio.bin";
  escribir_archivo(p, al_azar(1000, 9));
  const std::string esperando = ofrecer(p);
  ex_->olvidar();
  EXPECT_TRUE(en_descargas().empty());
  EXPECT_EQ(fila("v1", true)->estado, EstadoTransferencia::Cancelado);
  EXPECT_EQ(fila(esperando, false)->estado, EstadoTransferencia::Cancelado);

  // A file on its way out and the viewer's offer on the card, in a second exchange.
  auto otro = intercambio::Intercambio::nuevo(vista_, trabajo_.get_executor());
  Visor visor;
  canal_memoria::Par par;  // after the viewer: its threads stop before the viewer goes
  par.b()->escuchar({nullptr, nullptr, [&](intercambio::Mensaje m) { visor.recibir(std::move(m)); }});
  otro->enlazar(par.a());
  const fs::path grande = raiz_ / "mios" / "grande.bin";
  escribir_archivo(grande, al_azar(9 * 1024 * 1024, 10));
  otro->mandar_archivo(grande.string());
  std::string saliendo;
  ASSERT_TRUE(visor.esperar([&](const std::vector<Datos>& t, auto&) {
    for (const auto& d : t)
      if (auto* o = std::get_if<Datos::ArchivoOferta>(&d.valor)) saliendo = o->id;
    return !saliendo.empty();
  }));
  par.pausar(1, true);  // the viewer stops taking: the file stays on its way
  ASSERT_TRUE(par.b()->mandar_texto(intercambio::escribir(Datos::ArchivoAcepta{saliendo})));
  ASSERT_TRUE(par.b()->mandar_texto(intercambio::escribir(Datos::ArchivoOferta{"v2", "suyo.txt", 5})));
  ASSERT_TRUE(esperar_vista([&](const Vista& v) {
    return v.oferta_archivo && v.oferta_archivo->id == "v2" && fila(saliendo, false) &&
           fila(saliendo, false)->estado == EstadoTransferencia::Mandando;
  }));
  otro->olvidar();
  const Vista v = vista();
  EXPECT_FALSE(v.oferta_archivo);
  EXPECT_EQ(fila(saliendo, false)->estado, EstadoTransferencia::Cancelado);
  par.pausar(1, false);
  EXPECT_TRUE(par.esperar_entregas());
  EXPECT_TRUE(esperar_vista([&](const Vista&) { return otro.use_count() == 1; }));
  EXPECT_EQ(fila(saliendo, false)->estado, EstadoTransferencia::Cancelado) << "the stopped task leaves the row alone";
}

namespace {
// For a child process, which has none of its parent's threads: the exchange, with the
// download folder below `casa`, receives the offer of `nombre` (`tamano` bytes), which the
// user accepts, and then `mandados` of its bytes. The view state afterwards.
estado::VistaCompartida recibir_a_medias(const fs::path& casa, const std::string& nombre, std::uint64_t tamano,
                                         std::size_t mandados) {
  ::setenv("HOME", casa.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (casa / "conf").c_str(), 1);
  // Never destroyed: the child ends without them.
  auto* trabajo = new boost::asio::thread_pool(2);
  auto* par = new canal_memoria::Par;
  auto vista = estado::nueva_vista({});
  auto* ex = new std::shared_ptr<intercambio::Intercambio>(intercambio::Intercambio::nuevo(vista, trabajo->get_executor()));
  (*ex)->enlazar(par->a());
  par->b()->escuchar({nullptr, nullptr, [](intercambio::Mensaje) {}});
  (void)par->b()->mandar_texto(intercambio::escribir(Datos::ArchivoOferta{"r", nombre, tamano}));
  par->esperar_entregas();
  (*ex)->aceptar_archivo("r");
  const std::vector<std::uint8_t> trozo(16 * 1024, 'r');
  for (std::size_t hecho = 0; hecho < mandados; hecho += trozo.size())
    (void)par->b()->mandar_binario(trozo.data(), std::min(trozo.size(), mandados - hecho));
  par->esperar_entregas();
  return vista;
}

// A scratch home whose download folder child processes receive into.
class IntercambioProceso : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/tolmira-proceso-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    raiz_ = plantilla;
    casa_ = raiz_ / "casa";
    descargas_ = casa_ / "Downloads" / "Tolmira";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(raiz_, ec);
  }
  fs::path raiz_, casa_, descargas_;
};
}  // namespace

// However the process ends in the middle of a receive (the window closed, which exits at
// once; a kill; a crash), nothing under the offered name is left to pass for the file:
// only the hidden partial one.
TEST_F(IntercambioProceso, TerminarALaMitadNoDejaElArchivoConSuNombre) {
  struct Caso {
    const char* como;
    int senal;  // 0: the process exits at once, as when the window closes
  } casos[] = {{"ventana cerrada", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.como);
    std::error_code ec;
    fs::remove_all(casa_, ec);
    fs::create_directories(casa_);
    constexpr std::size_t kMitad = 40 * 1024;
    pruebas::salida_de_hija([&] {
      (void)recibir_a_medias(casa_, "grande.bin", 100 * 1024, kMitad);
      if (c.senal == 0) std::_Exit(0);
      ::raise(c.senal);
    });
    std::vector<fs::path> quedan;
    for (const auto& e : fs::directory_iterator(descargas_, ec)) quedan.push_back(e.path());
    EXPECT_FALSE(fs::exists(descargas_ / "grande.bin"));
    ASSERT_EQ(quedan.size(), 1u);
    const std::string nombre = quedan[0].filename().string();
    EXPECT_TRUE(nombre.starts_with(".grande.bin.") && nombre.ends_with(".parcial")) << nombre;
    EXPECT_EQ(fs::file_size(quedan[0]), kMitad);
  }
}

namespace {
// Makes this (single-threaded) process root of user and mount namespaces of its own, so
// that it may mount a small file system without touching anyone else's view.
bool espacios_propios() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto poner = [](const char* archivo, const std::string& texto) {
    std::ofstream f(archivo);
    f << texto;
    f.flush();
    return static_cast<bool>(f);
  };
  if (!poner("/proc/self/setgroups", "deny") || !poner("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !poner("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
}  // namespace

// The notice speaks Spanish for the disk's errors that a user meets; the log line keeps
// the system's own text. The download folder is a small file system of the test's own.
TEST_F(IntercambioProceso, LosErroresDelDiscoSeDicenEnCastellano) {
  struct Caso {
    const char* como;
    bool solo_lectura;
    const char* aviso;
    const char* registro;
  } casos[] = {
      {"lleno", false, "No se pudo guardar el archivo: no queda espacio en el disco", "No space left on device"},
      {"solo lectura", true, "No se pudo guardar el archivo: el disco es de solo lectura", "Read-only file system"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.como);
    fs::create_directories(descargas_);
    const auto salida = pruebas::salida_de_hija([&] {
      if (!espacios_propios() || ::mount("tmpfs", descargas_.c_str(), "tmpfs", 0, "size=64k") != 0 ||
          (c.solo_lectura &&
           ::mount(nullptr, descargas_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
        std::printf("SIN-DISCO-PROPIO %s\n", std::strerror(errno));
        return;
      }
      auto vista = recibir_a_medias(casa_, "d.bin", 200 * 1024, 100 * 1024);
      std::printf("AVISO[%s]\n", vista->con([](Vista& v) { return v.aviso; })->c_str());
    });
    if (salida.texto.starts_with("SIN-DISCO-PROPIO")) GTEST_SKIP() << salida.texto;
    EXPECT_NE(salida.texto.find(std::string("AVISO[") + c.aviso + "]"), std::string::npos) << salida.texto;
    EXPECT_NE(salida.texto.find(c.registro), std::string::npos) << salida.texto;
  }
}
