// Chat and files on the "datos" channel for one direct session.
//
// Sections, in order:
// - Helpers of this file: taking a transfer slot by id (`tomar_si`), UTF-8 by scalar values,
//   names within the folder's limit, the XDG download folder, the hidden partial file a
//   received file is written into and its naming once whole (`publicar`);
// - Datos: writing and reading the channel's messages (`escribir`, `leer`);
// - Folders and names: `carpeta_de_descargas`, `nombre_seguro`, `ruta_libre`,
//   `identificador`, `tamano_legible`;
// - The exchange: `Intercambio`, binding the channel, the viewer's messages (`recibir`,
//   `al_llegar`), a whole file saved (`guardar`) or spoiled (`malograr`), the window's
//   operations and the end (`olvidar`);
// - The sending task: `Tarea`, one step at a time on the workers, reads on the blocking threads.

// Asio's handler fences are opaque to ThreadSanitizer, which g++ reports at every use;
// its queues' own locks give the ordering that matters here.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "intercambio.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "json.hpp"
#include "registro.hpp"

namespace intercambio {

using comun::escalares;
using comun::poner;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using estado::EstadoTransferencia;
using estado::Transferencia;
using estado::Vista;

namespace {

std::shared_ptr<spdlog::logger> bitacora() {
  static const auto l = registro::de("tolmira_agente::intercambio");
  return l;
}

// The system's own text for an errno value, as log lines show it.
std::string texto_del_sistema(int e) { return std::error_code(e, std::generic_category()).message(); }

// What the transfer slot holds, taken out of it, when it is the transfer `id`; nothing when
// it holds another one or none, or when its lock is poisoned.
template <typename T>
std::optional<T> tomar_si(comun::Envenenable<std::optional<T>>& ranura, std::string_view id) {
  std::optional<T> r;
  (void)ranura.con([&](std::optional<T>& s) {
    if (s && s->id == id) r = std::exchange(s, std::nullopt);
  });
  return r;
}

// ---------------------------------------------------------------------------
// UTF-8 by Unicode scalar values. Bytes that start no valid sequence count as U+FFFD,
// so every text built here is valid UTF-8 whatever came in.
// ---------------------------------------------------------------------------


std::string a_utf8(const std::vector<char32_t>& v, std::size_t desde = 0, std::size_t hasta = SIZE_MAX) {
  std::string s;
  hasta = std::min(hasta, v.size());
  for (std::size_t i = desde; i < hasta; ++i) poner(s, v[i]);
  return s;
}

// The first `n` scalars of `s`, as valid UTF-8.
std::string primeros(std::string_view s, std::size_t n) { return a_utf8(escalares(s), 0, n); }

// Unicode format characters (general category Cf): invisible, and some reorder the text
// around them (U+202E shows "\u202Etxt.exe" as "exe.txt"), so a name could read as
// something other than what it is.
bool es_formato(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRangos[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(kRangos), std::end(kRangos),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Length of the longest prefix of the valid UTF-8 text `s` that fits in `max` bytes and
// ends at a character boundary.
std::size_t corte_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t i = max;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// ---------------------------------------------------------------------------
// The reader's table: the variants in wire order, each field with its presence.
// ---------------------------------------------------------------------------
const json::Variante kDatos[] = {
    {"chat", {{"texto"}}},
    {"archivo-oferta", {{"id"}, {"nombre"}, {"tamano"}}},
    {"archivo-acepta", {{"id"}}},
    {"archivo-rechaza", {{"id"}}},
    {"archivo-fin", {{"id"}}},
    {"archivo-cancela", {{"id"}, {"motivo", json::Presencia::Opcional}}},
};

// The process-wide threads for blocking file work, so that a slow disk never holds up
// the run time's workers. Never destroyed: a task may still be using it at exit.
asio::thread_pool& bloqueantes() {
  static auto* p = new asio::thread_pool(2);
  return *p;
}

// The workers' executor, counting as their outstanding work while a copy lives: a blocking
// read holds one until its result is handed back, so a pool of workers that is being
// joined waits for it.
asio::any_io_executor con_trabajo_pendiente(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

// The folder's longest file name in bytes.
std::size_t nombre_maximo(const fs::path& carpeta) {
  const long n = ::pathconf(carpeta.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

bool ocupado(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// "{base}{sufijo}{ext}" within `max` bytes: the base is shortened at a character
// boundary; an extension too long to keep is shortened together with the base.
std::string armar(std::string_view base, std::string_view sufijo, std::string_view ext, std::size_t max) {
  std::string todo = std::string(base) + std::string(sufijo) + std::string(ext);
  if (todo.size() <= max) return todo;
  std::string b(base), e(ext);
  if (e.size() > 32 || e.size() + sufijo.size() + 16 > max) {
    b += e;
    e.clear();
  }
  const std::size_t sitio = max > sufijo.size() + e.size() ? max - sufijo.size() - e.size() : 0;
  b.resize(corte_utf8(b, sitio));
  std::string r = b + std::string(sufijo) + e;
  if (r.empty() || r == "." || r == "..") r = "archivo";
  return r;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/…" or an absolute path; the last valid
// assignment wins, as in the shell that the file is written for.
std::optional<fs::path> descargas_xdg(const fs::path& home) {
  const fs::path conf = comun::ruta_del_entorno("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream f(conf / "user-dirs.dirs");
  if (!f) return std::nullopt;
  std::optional<fs::path> r;
  std::string linea;
  constexpr std::string_view clave = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(f, linea)) {
    std::string_view l = linea;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(clave)) continue;
    l.remove_prefix(clave.size());
    std::string valor;
    bool cerrado = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) {
        valor += l[++i];
      } else if (l[i] == '"') {
        cerrado = true;
        break;
      } else {
        valor += l[i];
      }
    }
    if (!cerrado) continue;
    if (valor == "$HOME" || valor.starts_with("$HOME/")) {
      std::string resto = valor.substr(5);
      while (!resto.empty() && resto.front() == '/') resto.erase(0, 1);
      r = resto.empty() ? home : home / resto;
    } else if (!valor.empty() && valor.front() == '/') {
      r = fs::path(valor);
    }
  }
  return r;
}

fs::path temporal() { return comun::ruta_del_entorno("TMPDIR").value_or("/tmp"); }

// Creates the hidden file that a received file's bytes go into until they are whole:
// ".{nombre}.{id}.parcial" in `carpeta`, never over an existing file, never through a link.
struct Creado {
  Archivo archivo;
  fs::path ruta;
};
comun::Resultado<Creado> crear_parcial(const fs::path& carpeta, std::string_view nombre, fs::path& intento) {
  constexpr std::string_view kFin = ".parcial";
  const std::size_t max = nombre_maximo(carpeta);
  const std::size_t resto = 1 + 1 + 8 + kFin.size();  // ".", "." before the id, the id, the end
  const std::string_view raiz = nombre.substr(0, corte_utf8(nombre, max > resto ? max - resto : 0));
  int e = 0;
  for (int vuelta = 0; vuelta < 16; ++vuelta) {
    intento = carpeta / ("." + std::string(raiz) + "." + identificador() + std::string(kFin));
    const int fd = ::open(intento.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Creado{Archivo(fd), intento};
    e = errno;
    if (e != EEXIST && e != ELOOP && e != EINTR) break;
  }
  return comun::error_del_sistema(e);
}

// Gives the whole file at `parcial` its name: the first free one for `nombre` in `carpeta`
// at this moment, never replacing anything that has it (a name taken meanwhile moves on to
// the next free one). `intento` is the last name tried.
comun::Hecho publicar(const fs::path& parcial, const fs::path& carpeta, std::string_view nombre, fs::path& intento) {
  int e = 0;
  for (int vuelta = 0; vuelta < 16; ++vuelta) {
    intento = ruta_libre(carpeta, nombre);
    if (::renameat2(AT_FDCWD, parcial.c_str(), AT_FDCWD, intento.c_str(), RENAME_NOREPLACE) == 0) return {};
    e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename: a new link never replaces either.
      if (::link(parcial.c_str(), intento.c_str()) == 0) {
        ::unlink(parcial.c_str());
        return {};
      }
      e = errno;
    }
    if (e != EEXIST && e != EINTR) break;
  }
  return comun::error_del_sistema(e);
}

void borrar(const fs::path& p) { ::unlink(p.c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Datos
// ---------------------------------------------------------------------------
std::string escribir(const Datos& d) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Datos::Chat>) {
          json::Escritor e("t", "chat");
          e.texto("texto", m.texto);
          return std::move(e).terminar();
        } else if constexpr (std::is_same_v<T, Datos::ArchivoOferta>) {
          json::Escritor e("t", "archivo-oferta");
          e.texto("id", m.id).texto("nombre", m.nombre).entero("tamano", m.tamano);
          return std::move(e).terminar();
        } else if constexpr (std::is_same_v<T, Datos::ArchivoCancela>) {
          json::Escritor e("t", "archivo-cancela");
          e.texto("id", m.id).texto_opcional("motivo", m.motivo);
          return std::move(e).terminar();
        } else {
          constexpr const char* t = std::is_same_v<T, Datos::ArchivoAcepta>    ? "archivo-acepta"
                                    : std::is_same_v<T, Datos::ArchivoRechaza> ? "archivo-rechaza"
                                                                               : "archivo-fin";
          json::Escritor e("t", t);
          e.texto("id", m.id);
          return std::move(e).terminar();
        }
      },
      d.valor);
}

comun::Resultado<Datos> leer(std::string_view texto) {
  auto m = json::leer_mensaje(texto, "t", kDatos);
  if (!m) return m.error();
  auto id = m->texto("id");
  switch (m->variante()) {
    case 0: {
      auto t = m->texto("texto");
      if (!t) return t.error();
      return Datos{Datos::Chat{std::move(*t)}};
    }
    case 1: {
      if (!id) return id.error();
      auto nombre = m->texto("nombre");
      if (!nombre) return nombre.error();
      auto tamano = m->entero<std::uint64_t>("tamano");
      if (!tamano) return tamano.error();
      return Datos{Datos::ArchivoOferta{std::move(*id), std::move(*nombre), *tamano}};
    }
    case 2:
      if (!id) return id.error();
      return Datos{Datos::ArchivoAcepta{std::move(*id)}};
    case 3:
      if (!id) return id.error();
      return Datos{Datos::ArchivoRechaza{std::move(*id)}};
    case 4:
      if (!id) return id.error();
      return Datos{Datos::ArchivoFin{std::move(*id)}};
    default: {
      if (!id) return id.error();
      auto motivo = m->texto_opcional("motivo");
      if (!motivo) return motivo.error();
      return Datos{Datos::ArchivoCancela{std::move(*id), std::move(*motivo)}};
    }
  }
}

// ---------------------------------------------------------------------------
// Folders and names
// ---------------------------------------------------------------------------
fs::path carpeta_de_descargas() {
  const auto home = comun::carpeta_personal();
  const bool compartida = !home;
  fs::path base;
  if (home) {
    base = descargas_xdg(*home).value_or(*home / "Downloads");
  } else {
    base = temporal();
  }
  const fs::path sub = base / "Tolmira";
  auto fallar = [&](const std::string& error) {
    bitacora()->warn("No se pudo crear {}: {}", sub.string(), error);
    return base;
  };
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fallar(ec.message());
  if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return fallar(texto_del_sistema(errno));
  struct stat st;
  if (compartida) {
    // In a folder that every user can write, only a real folder of our own will do.
    if (::lstat(sub.c_str(), &st) != 0) return fallar(texto_del_sistema(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
      return fallar("no es una carpeta propia");
  } else {
    if (::stat(sub.c_str(), &st) != 0) return fallar(texto_del_sistema(errno));
    if (!S_ISDIR(st.st_mode)) return fallar("ya existe y no es una carpeta");
  }
  return sub;
}

std::string nombre_seguro(std::string_view nombre) {
  std::vector<char32_t> v;
  for (char32_t c : escalares(nombre))
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || es_formato(c))) v.push_back(c);
  std::size_t desde = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == '\\' || v[i] == '/') desde = i + 1;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(desde));
  for (char32_t& c : v)
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.pop_back();
  std::string r = primeros(comun::recortar(a_utf8(v)), 120);
  if (r.empty() || r == "." || r == "..") return "archivo";
  std::string raiz = r.substr(0, r.find('.'));
  for (char& c : raiz)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool dispositivo = raiz == "con" || raiz == "prn" || raiz == "aux" || raiz == "nul";
  if (raiz.size() == 4 && (raiz.starts_with("com") || raiz.starts_with("lpt")) && raiz[3] >= '1' && raiz[3] <= '9')
    dispositivo = true;
  return dispositivo ? "_" + r : r;
}

fs::path ruta_libre(const fs::path& carpeta, std::string_view nombre) {
  const std::size_t max = nombre_maximo(carpeta);
  std::string_view base = nombre, ext;
  if (const auto p = nombre.rfind('.'); p != std::string_view::npos && p != 0) {
    base = nombre.substr(0, p);
    ext = nombre.substr(p);
  }
  fs::path c = carpeta / armar(base, "", ext, max);
  if (!ocupado(c)) return c;
  for (int i = 2; i <= 999; ++i) {
    c = carpeta / armar(base, " (" + std::to_string(i) + ")", ext, max);
    if (!ocupado(c)) return c;
  }
  return carpeta / armar(base, " (" + identificador() + ")", ext, max);
}

std::string identificador(std::uint32_t valor) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, valor >>= 4) s[static_cast<std::size_t>(i)] = kHex[valor & 0xF];
  return s;
}

std::string identificador() {
  unsigned char b[4];
  std::uint32_t v = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  } else {
    std::random_device rd;
    v = rd();
  }
  return identificador(v);
}

std::string tamano_legible(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double x = static_cast<double>(n) / 1024.0;
  const char* unidad = "KB";
  if (x >= 1024) {
    x /= 1024;
    unidad = "MB";
    if (x >= 1024) {
      x /= 1024;
      unidad = "GB";
    }
  }
  return x >= 100 ? fmt::format("{:.0f} {}", x, unidad) : fmt::format("{:.1f} {}", x, unidad);
}


comun::Hecho Archivo::cerrar() {
  if (fd_ < 0) return {};
  const int r = ::close(std::exchange(fd_, -1));
  if (r != 0 && errno != EINTR) return comun::error_del_sistema(errno);
  return {};
}

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------
// The sending task of an accepted file (defined at the end).
// One step at a time, each a handler on the workers; the open and the reads are handed
// to the blocking threads and the task carries on on the workers when they are done.
class Tarea : public std::enable_shared_from_this<Tarea> {
 public:
  static void empezar(std::shared_ptr<Intercambio> yo, PorEnviar p, std::shared_ptr<std::atomic<bool>> seguir,
                      std::shared_ptr<CanalDatos> c);
  Tarea(std::shared_ptr<Intercambio> yo, PorEnviar p, std::shared_ptr<std::atomic<bool>> seguir,
        std::shared_ptr<CanalDatos> c);

 private:
  void abierto(int fd, int error);
  void siguiente();
  void leido(ssize_t n, int error);
  void contrapresion();
  void enviar();

  std::shared_ptr<Intercambio> yo_;
  PorEnviar p_;
  std::string ruta_;
  std::shared_ptr<std::atomic<bool>> seguir_;
  std::shared_ptr<CanalDatos> c_;
  Archivo archivo_;
  std::vector<std::uint8_t> buf_;
  std::size_t n_ = 0;
  std::uint64_t enviado_ = 0;
  asio::steady_timer espera_;
};

Intercambio::Intercambio(estado::VistaCompartida vista, asio::any_io_executor trabajo)
    : vista_(std::move(vista)), trabajo_(std::move(trabajo)) {}

std::shared_ptr<Intercambio> Intercambio::nuevo(estado::VistaCompartida vista, asio::any_io_executor trabajo) {
  return std::shared_ptr<Intercambio>(new Intercambio(std::move(vista), std::move(trabajo)));
}

Intercambio::~Intercambio() {
  // A file still arriving when the last share goes would be left half-written.
  auto r = recepcion_.con([](std::optional<Recepcion>& r) { return std::exchange(r, std::nullopt); });
  if (r && *r) borrar((*r)->ruta);
}

template <typename F>
void Intercambio::anotar(F&& cambio) {
  auto r = vista_->con([&](Vista& v) { cambio(v); });
  if (!r) bitacora()->error("Estado inaccesible: {}", r.error().mensaje());
}

template <typename F>
void Intercambio::cambiar(const std::string& id, bool entrante, F&& cambio) {
  anotar([&](Vista& v) {
    for (auto t = v.transferencias.rbegin(); t != v.transferencias.rend(); ++t) {
      if (t->id == id && t->entrante == entrante) {
        cambio(*t);
        return;
      }
    }
  });
}

void Intercambio::enlazar(std::shared_ptr<CanalDatos> canal) {
  if (!canal) return;
  (void)canal_de_datos_.con([&](std::shared_ptr<CanalDatos>& c) { c = canal; });
  // The handlers hold the exchange weakly: the channel is kept by the exchange, and a
  // strong share here would keep both alive for good.
  std::weak_ptr<Intercambio> yo = weak_from_this();
  CanalDatos::Avisos avisos;
  avisos.al_abrir = [yo] {
    if (auto s = yo.lock()) s->canal_abierto(true);
  };
  avisos.al_cerrar = [yo] {
    if (auto s = yo.lock()) s->canal_abierto(false);
  };
  avisos.al_recibir = [yo](Mensaje m) {
    if (auto s = yo.lock()) s->recibir(std::move(m));
  };
  canal->escuchar(std::move(avisos));
  std::lock_guard<std::mutex> t(turno_);
  if (!cerrado_ && canal->abierto()) anotar([](Vista& v) { v.canal_abierto = true; });
}

void Intercambio::canal_abierto(bool abierto) {
  std::lock_guard<std::mutex> t(turno_);
  if (cerrado_) return;
  anotar([&](Vista& v) { v.canal_abierto = abierto; });
}

std::shared_ptr<CanalDatos> Intercambio::canal() {
  auto r = canal_de_datos_.con([](std::shared_ptr<CanalDatos>& c) { return c; });
  return r ? *r : nullptr;
}

bool Intercambio::mandar(const Datos& d) { return enviar(d).ok(); }

comun::Hecho Intercambio::enviar(const Datos& d) {
  auto c = canal();
  if (!c) return comun::Fallo("no hay canal de datos");
  std::string texto;
  texto.reserve(128);
  texto = escribir(d);
  auto r = c->mandar_texto(texto);
  if (!r) bitacora()->warn("No se pudo mandar por el canal de datos: {}", comun::citar(r.error().mensaje()));
  return r;
}

void Intercambio::recibir(Mensaje m) {
  std::vector<Datos> respuestas;
  std::optional<Recepcion> completa;
  {
    std::lock_guard<std::mutex> t(turno_);
    if (cerrado_) return;
    if (m.binario) {
      escribir_trozo(m.bytes, respuestas);
    } else {
      auto d = leer(std::string_view(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()));
      if (!d) {
        bitacora()->debug("Mensaje ilegible por el canal de datos: {}", comun::citar(d.error().mensaje()));
        return;
      }
      al_llegar(std::move(*d), respuestas, completa);
    }
  }
  if (completa) guardar(std::move(*completa), respuestas);
  for (const Datos& r : respuestas) mandar(r);
}

void Intercambio::guardar(Recepcion r, std::vector<Datos>& respuestas) {
  // On disk first, then named: after a power cut the name never stands for less than
  // the whole file.
  comun::Hecho escrito;
  if (::fsync(r.archivo.fd()) != 0) escrito = comun::error_del_sistema(errno);
  if (auto c = r.archivo.cerrar(); !c && escrito) escrito = c;
  fs::path final_ = r.carpeta / r.nombre;
  comun::Hecho nombrado;
  if (escrito) nombrado = publicar(r.ruta, r.carpeta, r.nombre, final_);
  std::lock_guard<std::mutex> t(turno_);
  if (!escrito || !nombrado) {
    if (!escrito)
      bitacora()->error("No se pudo escribir en {}: {}", r.ruta.string(), comun::texto_original(escrito.error()));
    else
      bitacora()->error("No se pudo crear {}: {}", final_.string(), comun::texto_original(nombrado.error()));
    const std::string motivo = (escrito ? nombrado : escrito).error().mensaje();
    if (cerrado_) {
      borrar(r.ruta);
      return;
    }
    malograr(std::move(r), motivo, respuestas);
    return;
  }
  std::string nombre = primeros(final_.filename().string(), SIZE_MAX);
  if (nombre.empty()) nombre = r.nombre;
  const std::uint64_t total = r.recibido;
  cambiar(r.id, true, [&](Transferencia& f) {
    f.estado = EstadoTransferencia::Entregado;
    f.hecho = total;
    f.nombre = nombre;
    f.ruta = final_.string();
  });
  bitacora()->info("Archivo guardado en {}", final_.string());
}

void Intercambio::descartar(Recepcion r) {
  const std::string id = r.id;
  borrar(r.ruta);
  (void)r.archivo.cerrar();
  cambiar(id, true, [](Transferencia& t) { t.estado = EstadoTransferencia::Cancelado; });
}

void Intercambio::malograr(Recepcion r, const std::string& motivo, std::vector<Datos>& respuestas) {
  std::string id = r.id;
  descartar(std::move(r));
  std::string aviso = "No se pudo guardar el archivo: " + motivo;
  anotar([&](Vista& v) { v.aviso = aviso; });
  respuestas.push_back(Datos::ArchivoCancela{std::move(id), std::move(aviso)});
}

namespace {
std::mutex m_escritura;
std::shared_ptr<const EscribirTrozo> escritura;  // under m_escritura; none: straight to the descriptor

comun::Hecho escribir_en_disco(int fd, const std::uint8_t* datos, std::size_t n) {
  std::shared_ptr<const EscribirTrozo> f;
  {
    std::lock_guard<std::mutex> g(m_escritura);
    f = escritura;
  }
  return f ? (*f)(fd, datos, n) : comun::escribir_todo(fd, datos, n);
}
}  // namespace

void escribir_trozos_con(EscribirTrozo escribir) {
  std::lock_guard<std::mutex> g(m_escritura);
  escritura = escribir ? std::make_shared<const EscribirTrozo>(std::move(escribir)) : nullptr;
}

void Intercambio::escribir_trozo(const std::vector<std::uint8_t>& bytes, std::vector<Datos>& respuestas) {
  std::optional<Recepcion> malograda;
  std::string motivo;
  std::optional<std::pair<std::string, std::uint64_t>> avance;
  (void)recepcion_.con([&](std::optional<Recepcion>& r) {
    if (!r) return;
    if (bytes.size() > r->tamano - r->recibido) {
      bitacora()->warn("Llegaron mas bytes de los ofrecidos para {} ({} bytes): se descarta", comun::citar(r->id),
                  r->tamano);
      motivo = "llegaron mas bytes de los ofrecidos";
      malograda = std::exchange(r, std::nullopt);
      return;
    }
    if (auto w = escribir_en_disco(r->archivo.fd(), bytes.data(), bytes.size()); !w) {
      bitacora()->error("No se pudo escribir en {}: {}", r->ruta.string(), comun::texto_original(w.error()));
      motivo = w.error().mensaje();
      malograda = std::exchange(r, std::nullopt);
      return;
    }
    r->recibido += bytes.size();
    avance.emplace(r->id, r->recibido);
  });
  if (malograda) malograr(std::move(*malograda), motivo, respuestas);
  if (avance) cambiar(avance->first, true, [&](Transferencia& t) { t.hecho = avance->second; });
}

void Intercambio::al_llegar(Datos d, std::vector<Datos>& respuestas, std::optional<Recepcion>& completa) {
  if (auto* m = std::get_if<Datos::Chat>(&d.valor)) {
    anotar([&](Vista& v) { v.agregar_chat(estado::LineaChat{primeros(m->texto, kMaxChat), true}); });

  } else if (auto* m = std::get_if<Datos::ArchivoOferta>(&d.valor)) {
    // A poisoned slot counts as busy here: better refuse than lose track of a file.
    auto recibiendo = recepcion_.con([](std::optional<Recepcion>& r) { return r.has_value(); });
    bool libre = recibiendo && !*recibiendo;
    if (libre) {
      auto esperando = oferta_.con([](std::optional<Oferta>& o) { return o.has_value(); });
      libre = esperando && !*esperando;
    }
    if (!libre || m->tamano > kTope) {
      respuestas.push_back(Datos::ArchivoRechaza{m->id});
      return;
    }
    std::string limpio = nombre_seguro(m->nombre);
    (void)oferta_.con([&](std::optional<Oferta>& o) { o = Oferta{m->id, m->nombre, m->tamano}; });
    anotar([&](Vista& v) {
      v.oferta_archivo =
          Transferencia{m->id, limpio, std::nullopt, m->tamano, 0, true, EstadoTransferencia::EsperandoRespuesta};
    });

  } else if (auto* m = std::get_if<Datos::ArchivoAcepta>(&d.valor)) {
    std::optional<PorEnviar> p = tomar_si(por_enviar_, m->id);
    if (!p) return;
    auto c = canal();
    if (!c) {
      cambiar(p->id, false, [](Transferencia& t) { t.estado = EstadoTransferencia::Cancelado; });
      return;
    }
    auto seguir = std::make_shared<std::atomic<bool>>(true);
    (void)envio_.con([&](std::optional<Envio>& e) {
      if (e) e->seguir->store(false);
      e = Envio{p->id, seguir};
    });
    cambiar(p->id, false, [](Transferencia& t) { t.estado = EstadoTransferencia::Mandando; });
    Tarea::empezar(shared_from_this(), std::move(*p), seguir, std::move(c));

  } else if (auto* m = std::get_if<Datos::ArchivoRechaza>(&d.valor)) {
    if (tomar_si(por_enviar_, m->id))
      cambiar(m->id, false, [](Transferencia& t) { t.estado = EstadoTransferencia::NoAceptado; });

  } else if (auto* m = std::get_if<Datos::ArchivoFin>(&d.valor)) {
    std::optional<Recepcion> r = tomar_si(recepcion_, m->id);
    if (!r) return;
    if (r->recibido != r->tamano) {
      bitacora()->warn("El archivo {} llego incompleto: {} de {} bytes; se descarta", comun::citar(r->id), r->recibido,
                  r->tamano);
      const std::string motivo = fmt::format("llegaron {} de {} bytes", r->recibido, r->tamano);
      malograr(std::move(*r), motivo, respuestas);
      return;
    }
    // Flushing and naming it may take a while on a slow disk: it happens once the turn
    // is released (see recibir).
    completa = std::move(r);

  } else if (auto* m = std::get_if<Datos::ArchivoCancela>(&d.valor)) {
    bitacora()->info("Transferencia {} cancelada del otro lado: {}", comun::citar(m->id),
                     comun::citar_opcional(m->motivo));
    // Only the transfer that the message names stops; a finished one keeps its row.
    if (auto r = tomar_si(recepcion_, m->id)) descartar(std::move(*r));
    if (tomar_si(oferta_, m->id)) anotar([](Vista& v) { v.oferta_archivo.reset(); });
    bool saliente = false;
    if (auto e = tomar_si(envio_, m->id)) {
      e->seguir->store(false);
      saliente = true;
    }
    if (tomar_si(por_enviar_, m->id)) saliente = true;
    if (saliente) cambiar(m->id, false, [](Transferencia& t) { t.estado = EstadoTransferencia::Cancelado; });
  }
}

void Intercambio::mandar_chat(std::string texto) {
  if (cerrado_) return;
  std::string linea = primeros(texto, kMaxChat);
  if (comun::recortar(linea).empty()) return;
  if (mandar(Datos::Chat{linea})) anotar([&](Vista& v) { v.agregar_chat(estado::LineaChat{std::move(linea), false}); });
}

void Intercambio::mandar_archivo(std::string ruta) {
  std::optional<Datos> oferta;
  {
    std::lock_guard<std::mutex> t(turno_);
    if (cerrado_) return;
    auto enviando = envio_.con([](std::optional<Envio>& e) { return e.has_value(); });
    bool en_curso = enviando && *enviando;
    if (!en_curso) {
      auto ofrecido = por_enviar_.con([](std::optional<PorEnviar>& p) { return p.has_value(); });
      en_curso = ofrecido && *ofrecido;
    }
    if (en_curso) {
      anotar([](Vista& v) { v.aviso = "Va uno a la vez: espera a que termine el archivo en curso."; });
      return;
    }
    struct stat st;
    if (::stat(ruta.c_str(), &st) != 0) {
      const std::string e = comun::error_del_sistema(errno).mensaje();
      anotar([&](Vista& v) { v.aviso = "No se pudo leer el archivo: " + e; });
      return;
    }
    // Only a regular file has a size to promise and bytes to keep that promise.
    if (!S_ISREG(st.st_mode)) {
      anotar([](Vista& v) { v.aviso = "No se pudo leer el archivo: no es un archivo comun"; });
      return;
    }
    const auto tamano = static_cast<std::uint64_t>(st.st_size);
    if (tamano > kTope) {
      anotar([&](Vista& v) {
        v.aviso = fmt::format("Ese archivo pesa {} y el tope son {}.", tamano_legible(tamano), tamano_legible(kTope));
      });
      return;
    }
    const fs::path p(ruta);
    std::string nombre = primeros(p.filename().string(), SIZE_MAX);
    if (nombre.empty()) nombre = "archivo";
    std::string id = identificador();
    (void)por_enviar_.con([&](std::optional<PorEnviar>& s) { s = PorEnviar{id, p, tamano}; });
    anotar([&](Vista& v) {
      v.aviso.clear();
      v.transferencias.push_back(
          Transferencia{id, nombre, std::nullopt, tamano, 0, false, EstadoTransferencia::EsperandoRespuesta});
    });
    oferta.emplace(Datos::ArchivoOferta{std::move(id), std::move(nombre), tamano});
  }
  if (mandar(*oferta)) return;
  // The viewer never saw this offer and will never answer it: left waiting, it would
  // refuse every further file until the session ends.
  const std::string& id = std::get<Datos::ArchivoOferta>(oferta->valor).id;
  std::lock_guard<std::mutex> t(turno_);
  if (tomar_si(por_enviar_, id))
    cambiar(id, false, [](Transferencia& f) { f.estado = EstadoTransferencia::Cancelado; });
}

void Intercambio::aceptar_archivo(std::string id) {
  std::optional<Datos> respuesta;
  {
    std::lock_guard<std::mutex> t(turno_);
    if (cerrado_) return;
    std::optional<Oferta> o = tomar_si(oferta_, id);
    if (!o) return;
    const fs::path carpeta = carpeta_de_descargas();
    const std::string nombre = nombre_seguro(o->nombre);
    fs::path intento = carpeta / nombre;
    // The bytes go into a hidden partial file, which takes the name only once it is whole:
    // whenever the process ends, nothing under the offered name is a piece of a file.
    auto creado = crear_parcial(carpeta, nombre, intento);
    comun::Hecho guardado = creado ? comun::Hecho{} : comun::Hecho{creado.error()};
    if (creado) {
      fs::path ruta = creado->ruta;
      // The reception must be in place before "archivo-acepta" leaves, or the first
      // pieces would find nothing to go into.
      auto r = recepcion_.con([&](std::optional<Recepcion>& s) {
        if (s) borrar(s->ruta);
        s = Recepcion{o->id, std::move(creado->archivo), ruta, carpeta, nombre, 0, o->tamano};
      });
      if (!r) {
        borrar(ruta);
        guardado = comun::Hecho{r.error()};
      } else {
        // No saved path yet: the row gets the file's own name and path when it is whole.
        const std::uint64_t tamano = o->tamano;
        anotar([&](Vista& v) {
          v.oferta_archivo.reset();
          v.aviso.clear();
          v.transferencias.push_back(
              Transferencia{o->id, nombre, std::nullopt, tamano, 0, true, EstadoTransferencia::Llegando});
        });
        respuesta.emplace(Datos::ArchivoAcepta{o->id});
      }
    }
    if (!guardado) {
      bitacora()->error("No se pudo crear {}: {}", intento.string(), comun::texto_original(guardado.error()));
      const std::string e = guardado.error().mensaje();
      anotar([&](Vista& v) {
        v.oferta_archivo.reset();
        v.aviso = "No se pudo guardar el archivo: " + e;
      });
      respuesta.emplace(Datos::ArchivoRechaza{o->id});
    }
  }
  if (respuesta) mandar(*respuesta);
}

void Intercambio::rechazar_archivo(std::string id) {
  {
    std::lock_guard<std::mutex> t(turno_);
    if (cerrado_) return;
    // Only the offer the user answered: a card drawn a moment ago may name an offer
    // that has since been replaced, and the newer one must not be lost unanswered.
    if (!tomar_si(oferta_, id)) return;
    anotar([](Vista& v) { v.oferta_archivo.reset(); });
  }
  mandar(Datos::ArchivoRechaza{std::move(id)});
}

void Intercambio::olvidar() {
  std::lock_guard<std::mutex> t(turno_);
  cerrado_ = true;
  // What ends here ends on screen too, in one update: the rows of unfinished transfers
  // turn cancelled and the waiting offer's card goes.
  std::vector<std::pair<std::string, bool>> sin_terminar;  // (id, incoming)
  std::optional<std::string> oferta;
  auto r = recepcion_.con([](std::optional<Recepcion>& s) { return std::exchange(s, std::nullopt); });
  if (r && *r) {
    sin_terminar.emplace_back((*r)->id, true);
    borrar((*r)->ruta);
    (void)(*r)->archivo.cerrar();
  }
  (void)envio_.con([&](std::optional<Envio>& e) {
    if (e) {
      sin_terminar.emplace_back(e->id, false);
      e->seguir->store(false);
    }
    e.reset();
  });
  (void)por_enviar_.con([&](std::optional<PorEnviar>& p) {
    if (p) sin_terminar.emplace_back(p->id, false);
    p.reset();
  });
  (void)oferta_.con([&](std::optional<Oferta>& o) {
    if (o) oferta = o->id;
    o.reset();
  });
  if (sin_terminar.empty() && !oferta) return;
  anotar([&](Vista& v) {
    for (const auto& [id, entrante] : sin_terminar)
      for (auto f = v.transferencias.rbegin(); f != v.transferencias.rend(); ++f)
        if (f->id == id && f->entrante == entrante) {
          f->estado = EstadoTransferencia::Cancelado;
          break;
        }
    if (oferta && v.oferta_archivo && v.oferta_archivo->id == *oferta) v.oferta_archivo.reset();
  });
}

void Intercambio::terminar_envio(const std::string& id, const std::shared_ptr<std::atomic<bool>>& seguir,
                                 std::optional<std::string> fallo) {
  {
    std::lock_guard<std::mutex> t(turno_);
    // Stopped by the viewer or the end of the session: whoever stopped it has already
    // set its row, and the slot may by now hold another transfer's flag.
    if (!seguir->load()) return;
    seguir->store(false);
    (void)envio_.con([&](std::optional<Envio>& e) {
      if (e && e->seguir == seguir) e.reset();
    });
    cambiar(id, false, [&](Transferencia& t) {
      t.estado = fallo ? EstadoTransferencia::Cancelado : EstadoTransferencia::Entregado;
    });
    if (fallo) anotar([&](Vista& v) { v.aviso = *fallo; });
  }
  // The viewer would otherwise wait for the rest of a file that is not coming.
  if (fallo) mandar(Datos::ArchivoCancela{id, std::move(*fallo)});
}

// ---------------------------------------------------------------------------
// The sending task.
// ---------------------------------------------------------------------------

namespace {
constexpr int kNoEsComun = -1;  // in place of an errno: something else than a regular file
// The notice, and the viewer's reason, when the channel refused a piece or the end.
constexpr const char* kNoSalio = "No se pudo mandar el archivo: el canal de datos no lo tomo";

// The failure to open a file to send: for the log (the system's text) and for the user.
comun::Error fallo_al_abrir(int error) {
  return error == kNoEsComun ? comun::Error("no es un archivo comun") : comun::error_del_sistema(error);
}

// Opens for reading without blocking on a FIFO or device put in the file's place; only
// a regular file is accepted. The descriptor, or -1 and the error.
std::pair<int, int> abrir_para_leer(const fs::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {-1, errno};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, kNoEsComun};
  }
  const int f = ::fcntl(fd, F_GETFL);
  if (f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
  return {fd, 0};
}
}  // namespace

Tarea::Tarea(std::shared_ptr<Intercambio> yo, PorEnviar p, std::shared_ptr<std::atomic<bool>> seguir,
             std::shared_ptr<CanalDatos> c)
    : yo_(std::move(yo)),
      p_(std::move(p)),
      ruta_(p_.ruta.string()),
      seguir_(std::move(seguir)),
      c_(std::move(c)),
      buf_(kTrozo, 0),
      espera_(yo_->trabajo_) {}

void Tarea::empezar(std::shared_ptr<Intercambio> yo, PorEnviar p, std::shared_ptr<std::atomic<bool>> seguir,
                    std::shared_ptr<CanalDatos> c) {
  auto t = std::make_shared<Tarea>(std::move(yo), std::move(p), std::move(seguir), std::move(c));
  asio::post(bloqueantes(), [t, trabajo = con_trabajo_pendiente(t->yo_->trabajo_)] {
    const auto [fd, error] = abrir_para_leer(t->p_.ruta);
    asio::post(trabajo, [t, fd = fd, error = error] { t->abierto(fd, error); });
  });
}

void Tarea::abierto(int fd, int error) {
  if (fd < 0) {
    const comun::Error e = fallo_al_abrir(error);
    bitacora()->error("No se pudo abrir {}: {}", ruta_, comun::texto_original(e));
    yo_->terminar_envio(p_.id, seguir_, "No se pudo leer el archivo: " + e.mensaje());
    return;
  }
  archivo_ = Archivo(fd);
  siguiente();
}

void Tarea::siguiente() {
  if (!seguir_->load()) return;
  // Exactly the size that was offered: what the viewer was promised and what it checks
  // the file against.
  n_ = static_cast<std::size_t>(std::min<std::uint64_t>(kTrozo, p_.tamano - enviado_));
  if (n_ == 0) {
    // Delivered only once the channel has taken the end too.
    if (!yo_->enviar(Datos::ArchivoFin{p_.id}).ok()) {
      yo_->terminar_envio(p_.id, seguir_, std::string(kNoSalio));
      return;
    }
    yo_->terminar_envio(p_.id, seguir_, std::nullopt);
    return;
  }
  asio::post(bloqueantes(), [t = shared_from_this(), trabajo = con_trabajo_pendiente(yo_->trabajo_)] {
    ssize_t n;
    do n = ::read(t->archivo_.fd(), t->buf_.data(), t->n_);
    while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    asio::post(trabajo, [t, n, error] { t->leido(n, error); });
  });
}

void Tarea::leido(ssize_t n, int error) {
  if (n <= 0) {
    const comun::Error e =
        n < 0 ? comun::error_del_sistema(error)
              : comun::Error(fmt::format("se achico despues de ofrecerlo: tiene {} de {} bytes", enviado_, p_.tamano));
    bitacora()->error("Se corto la lectura de {}: {}", ruta_, comun::texto_original(e));
    yo_->terminar_envio(p_.id, seguir_, "No se pudo leer el archivo: " + e.mensaje());
    return;
  }
  n_ = static_cast<std::size_t>(n);
  contrapresion();
}

void Tarea::contrapresion() {
  if (c_->pendiente() <= kUmbralPendiente) {
    enviar();
    return;
  }
  espera_.expires_after(kEsperaPendiente);
  espera_.async_wait([t = shared_from_this()](const boost::system::error_code&) {
    if (!t->seguir_->load()) return;
    t->contrapresion();
  });
}

void Tarea::enviar() {
  if (auto r = c_->mandar_binario(buf_.data(), n_); !r) {
    bitacora()->warn("No se pudo mandar por el canal de datos: {}", comun::citar(r.error().mensaje()));
    yo_->terminar_envio(p_.id, seguir_, std::string(kNoSalio));
    return;
  }
  enviado_ += n_;
  const std::uint64_t hecho = enviado_;
  yo_->cambiar(p_.id, false, [&](Transferencia& t) { t.hecho = hecho; });
  siguiente();
}

}  // namespace intercambio
