// The chat and file exchange of one direct session, over the viewer's "datos" channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "comun.hpp"
#include "estado.hpp"

namespace intercambio {

// One message as the channel hands it over.
struct Mensaje {
  bool binario = false;
  std::vector<std::uint8_t> bytes;
};

// The data channel as the exchange sees it. The WebRTC layer implements it over its
// own data channel; tests use an in-memory pair.
class CanalDatos {
 public:
  virtual ~CanalDatos() = default;

  struct Avisos {
    std::function<void()> al_abrir;
    std::function<void()> al_cerrar;
    // Called one message at a time, in arrival order, each to completion before the
    // next; it may block (it runs on a worker, never on the stack's own thread).
    std::function<void(Mensaje)> al_recibir;
  };
  // Installs the notifications (replacing earlier ones).
  virtual void escuchar(Avisos avisos) = 0;

  virtual comun::Hecho mandar_texto(const std::string& texto) = 0;
  virtual comun::Hecho mandar_binario(const std::uint8_t* datos, std::size_t n) = 0;
  // Bytes queued in the channel and not yet sent.
  virtual std::uint64_t pendiente() const = 0;
  // The channel's ready state is "open".
  virtual bool abierto() const = 0;
};

// ---------------------------------------------------------------------------
// The messages of "datos" (text messages; file bytes travel as binary messages).
// ---------------------------------------------------------------------------
struct Datos {
  struct Chat {
    std::string texto;
    bool operator==(const Chat&) const = default;
  };
  struct ArchivoOferta {
    std::string id;
    std::string nombre;
    std::uint64_t tamano = 0;
    bool operator==(const ArchivoOferta&) const = default;
  };
  struct ArchivoAcepta {
    std::string id;
    bool operator==(const ArchivoAcepta&) const = default;
  };
  struct ArchivoRechaza {
    std::string id;
    bool operator==(const ArchivoRechaza&) const = default;
  };
  struct ArchivoFin {
    std::string id;
    bool operator==(const ArchivoFin&) const = default;
  };
  // The viewer cancels a transfer either way; this side a file it cannot keep or cannot send.
  struct ArchivoCancela {
    std::string id;
    std::optional<std::string> motivo;
    bool operator==(const ArchivoCancela&) const = default;
  };
  using Variante = std::variant<Chat, ArchivoOferta, ArchivoAcepta, ArchivoRechaza, ArchivoFin, ArchivoCancela>;

  Variante valor;

  template <typename T>
    requires std::is_constructible_v<Variante, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Datos>)
  Datos(T&& v) : valor(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const Datos&) const = default;
};

// One compact JSON text: "t" first, then the fields in their fixed order. Cannot fail.
std::string escribir(const Datos& d);
// Reads one text message; the error names the problem and its byte offset.
comun::Resultado<Datos> leer(std::string_view texto);

// ---------------------------------------------------------------------------
// Limits of the exchange.
// ---------------------------------------------------------------------------
inline constexpr std::size_t kMaxChat = 2000;                       // Unicode scalars per chat line
inline constexpr std::uint64_t kTope = 209'715'200;                 // largest file, both ways (200 MiB)
inline constexpr std::size_t kTrozo = 16384;                        // largest piece sent
inline constexpr std::uint64_t kUmbralPendiente = 4'194'304;        // no piece while more waits to leave
inline constexpr std::chrono::milliseconds kEsperaPendiente{50};    // pause before testing again

// ---------------------------------------------------------------------------
// Folders and names.
// ---------------------------------------------------------------------------
// The "Tolmira" subfolder of the user's download folder (XDG, else ~/Downloads; the
// temporary folder only without a home), created when missing. When it cannot be made
// the base folder itself, with a WARN. Never fails; nothing is cached.
std::filesystem::path carpeta_de_descargas();
// A file name the viewer sent, made safe to create in one folder: no folder part, no
// control or format characters and no line or paragraph separators (nothing invisible
// that could make it read as another name), no characters Windows refuses, no device
// name. Never empty.
std::string nombre_seguro(std::string_view nombre);
// A path in `carpeta` for `nombre` that nothing (file, folder or link, dangling or not)
// occupied when looked up: "nombre", "base (2).ext", … "base (999).ext", then a fresh id.
// Names too long in bytes for the folder's file system are shortened at a character boundary.
std::filesystem::path ruta_libre(const std::filesystem::path& carpeta, std::string_view nombre);
// A new transfer id: 8 lowercase hexadecimal digits from the system's random source.
std::string identificador();
// The id text of one 32-bit value.
std::string identificador(std::uint32_t valor);
// "512 B", "1.5 KB", "200 MB", … for the user.
std::string tamano_legible(std::uint64_t n);
// A text from outside made safe for one log line: control characters and '\' escaped.
using comun::escapar;

// ---------------------------------------------------------------------------
// The exchange.
// ---------------------------------------------------------------------------
// An open file descriptor, closed when dropped.
class Archivo {
 public:
  Archivo() = default;
  explicit Archivo(int fd) : fd_(fd) {}
  Archivo(Archivo&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Archivo& operator=(Archivo&& o) noexcept {
    if (this != &o) {
      (void)cerrar();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Archivo() { (void)cerrar(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error of close(2), if any.
  comun::Hecho cerrar();

 private:
  int fd_ = -1;
};

// Where the pieces of a received file go to disk: the whole piece written to the descriptor,
// or the system's error. For the whole process; a test puts a disk of its own here (a slow or
// a stuck one), and an empty function puts the default back.
using EscribirTrozo = std::function<comun::Hecho(int fd, const std::uint8_t* datos, std::size_t n)>;
void escribir_trozos_con(EscribirTrozo escribir);

// The file being received.
struct Recepcion {
  std::string id;
  Archivo archivo;             // written sequentially from its start
  std::filesystem::path ruta;  // the hidden partial file the bytes go into
  std::filesystem::path carpeta;
  std::string nombre;  // the safe name it takes in `carpeta` once it is whole
  std::uint64_t recibido = 0;
  std::uint64_t tamano = 0;  // as offered: more bytes, or fewer at "archivo-fin", spoil the file
};

// This side's offer not yet answered.
struct PorEnviar {
  std::string id;
  std::filesystem::path ruta;
  std::uint64_t tamano = 0;
};

// The exchange of one direct session. How the other modules use it:
// - The WebRTC side makes one per direct session (`nuevo`) and hands it the viewer's
//   "datos" channel (`enlazar`, from any thread). Its CanalDatos must call al_recibir one
//   message at a time, in arrival order, each to completion, on a thread that may block
//   (a worker, not the stack's own thread); al_abrir/al_cerrar from any thread. Its sends
//   and pendiente() are called from the workers and from the caller of the operations
//   below, and must not wait for al_recibir to return.
// - The signalling loop calls mandar_chat, mandar_archivo, aceptar_archivo and
//   rechazar_archivo (blocking, short: file-system work and one send at most) and
//   olvidar when the direct session closes.
// - An accepted outgoing file is sent by a task on `trabajo`; its file reads run on
//   threads of their own.
class Intercambio : public std::enable_shared_from_this<Intercambio> {
 public:
  // `trabajo`: the run time's workers, where the sending task of an accepted file runs.
  static std::shared_ptr<Intercambio> nuevo(estado::VistaCompartida vista, boost::asio::any_io_executor trabajo);
  ~Intercambio();
  Intercambio(const Intercambio&) = delete;
  Intercambio& operator=(const Intercambio&) = delete;

  // Binds the "datos" channel (replacing an earlier one) and installs its notifications.
  void enlazar(std::shared_ptr<CanalDatos> canal);
  // The bound channel, or nothing.
  std::shared_ptr<CanalDatos> canal();
  // Sends one message; true when the channel took it.
  bool mandar(const Datos& d);
  // Handles one message of the channel to completion (what enlazar's handler calls).
  void recibir(Mensaje m);

  // The window's operations; each returns when it is done.
  void mandar_chat(std::string texto);
  void mandar_archivo(std::string ruta);
  void aceptar_archivo(std::string id);
  void rechazar_archivo(std::string id);
  // Ends the exchange: a file being received is deleted, a sending task stops, offers
  // are dropped; messages that still arrive afterwards are ignored. In the view state the
  // rows of those transfers turn cancelled and the waiting offer's card goes (one
  // update); nothing is sent.
  void olvidar();

 private:
  friend class Tarea;
  // Lets a test leave a slot poisoned, as a thread that failed under its lock would.
  friend struct ParaPruebas;
  struct Oferta {
    std::string id;
    std::string nombre;  // as offered
    std::uint64_t tamano = 0;
  };
  struct Envio {
    std::string id;
    std::shared_ptr<std::atomic<bool>> seguir;
  };

  Intercambio(estado::VistaCompartida vista, boost::asio::any_io_executor trabajo);

  template <typename F>
  void anotar(F&& cambio);
  // Applies `cambio` to the newest row of this transfer (id and direction).
  template <typename F>
  void cambiar(const std::string& id, bool entrante, F&& cambio);

  void canal_abierto(bool abierto);
  // What to send the viewer goes to `respuestas`, sent once the turn is released.
  void escribir_trozo(const std::vector<std::uint8_t>& bytes, std::vector<Datos>& respuestas);
  // A reception that "archivo-fin" found whole goes to `completa`, for guardar.
  void al_llegar(Datos d, std::vector<Datos>& respuestas, std::optional<Recepcion>& completa);
  // Flushes the whole file in `r` and gives it its name (outside the turn, which it takes
  // only for the result); on failure as malograr.
  void guardar(Recepcion r, std::vector<Datos>& respuestas);
  // Ends the reception in `r` as spoiled: the file is deleted, the row cancelled.
  void descartar(Recepcion r);
  // Ends the reception in `r` that failed on this side: descartar, the user's notice with
  // `motivo`, and "archivo-cancela" to the viewer, so that neither side takes it for delivered.
  void malograr(Recepcion r, const std::string& motivo, std::vector<Datos>& respuestas);
  // Sends one message; the channel's error (logged) when it did not take it.
  comun::Hecho enviar(const Datos& d);
  // The end of a sending task, only while its flag still runs: delivered, or with
  // `fallo` (the user's notice) cancelled, and then "archivo-cancela" with that reason
  // goes to the viewer.
  void terminar_envio(const std::string& id, const std::shared_ptr<std::atomic<bool>>& seguir,
                      std::optional<std::string> fallo);

  estado::VistaCompartida vista_;
  boost::asio::any_io_executor trabajo_;
  // Every state change of the exchange happens under this turn, one at a time, so that
  // the window's operations, the viewer's messages and the end of a sending task never
  // interleave. Sends on the channel happen after it is released.
  std::mutex turno_;
  std::atomic<bool> cerrado_{false};

  comun::Envenenable<std::shared_ptr<CanalDatos>> canal_de_datos_;
  comun::Envenenable<std::optional<Recepcion>> recepcion_;
  comun::Envenenable<std::optional<Oferta>> oferta_;
  comun::Envenenable<std::optional<PorEnviar>> por_enviar_;
  comun::Envenenable<std::optional<Envio>> envio_;
};

}  // namespace intercambio
