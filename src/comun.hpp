// Small helpers shared by every module: the error convention, the poisoning lock,
// the unbounded channels between threads and a scope guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace comun {

// ---------------------------------------------------------------------------
// Errors. A fallible operation returns Resultado<T>: the value or one Error.
// An Error has a message (shown to the user: only the outermost one) and may
// carry the error it wraps (its cause), which only the debug form shows.
// ---------------------------------------------------------------------------
class Error {
 public:
  Error() = default;
  explicit Error(std::string mensaje) : mensaje_(std::move(mensaje)) {}

  // The outermost message: what the user sees and what "{}" in a log line prints.
  const std::string& mensaje() const { return mensaje_; }
  // A new error with `contexto` as its message and this one as its cause.
  Error con_contexto(std::string contexto) const {
    Error e(std::move(contexto));
    e.causa_ = std::make_shared<Error>(*this);
    return e;
  }
  const Error* causa() const { return causa_.get(); }
  // The whole chain, outermost first: "a: b: c".
  std::string descripcion() const {
    std::string s = mensaje_;
    for (const Error* c = causa_.get(); c; c = c->causa_.get()) s += ": " + c->mensaje_;
    return s;
  }

 private:
  std::string mensaje_;
  std::shared_ptr<Error> causa_;
};

// The value of a failed operation, so that `return Fallo("...")` reads naturally.
struct Fallo {
  Error error;
  explicit Fallo(std::string mensaje) : error(std::move(mensaje)) {}
  explicit Fallo(Error e) : error(std::move(e)) {}
};

template <typename T>
class [[nodiscard]] Resultado {
 public:
  Resultado(T valor) : v_(std::in_place_index<0>, std::move(valor)) {}  // NOLINT: implicit on purpose
  Resultado(Fallo f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
  Resultado(Error e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& valor() & { return std::get<0>(v_); }
  const T& valor() const& { return std::get<0>(v_); }
  T&& valor() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return valor(); }
  T&& operator*() && { return std::move(*this).valor(); }
  T* operator->() { return &valor(); }
  const T* operator->() const { return &valor(); }
  const Error& error() const { return std::get<1>(v_); }

  // The same failure with a context message on top; a success stays as it is.
  Resultado contexto(std::string mensaje) && {
    if (ok()) return std::move(*this);
    return Resultado(error().con_contexto(std::move(mensaje)));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Resultado<void> {
 public:
  Resultado() = default;
  Resultado(Fallo f) : e_(std::move(f.error)) {}  // NOLINT
  Resultado(Error e) : e_(std::move(e)) {}        // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  Resultado contexto(std::string mensaje) && {
    if (ok()) return *this;
    return Resultado(e_->con_contexto(std::move(mensaje)));
  }

 private:
  std::optional<Error> e_;
};

using Hecho = Resultado<void>;

// ---------------------------------------------------------------------------
// Text helpers. Texts are UTF-8 in std::string.
// ---------------------------------------------------------------------------
// Length of the valid UTF-8 sequence that starts `s` (1 to 4), or 0 when `s` is empty or
// does not start with one (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t largo_utf8(std::string_view s);
// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool es_utf8(std::string_view s);
// `s` without the characters of Unicode's White_Space property at both ends. A byte-order
// mark (U+FEFF) is not white space. Bytes that are not valid UTF-8 are kept as they are.
std::string_view recortar(std::string_view s);

// The Unicode scalar values of a text; each byte that is not valid UTF-8 becomes U+FFFD.
std::vector<char32_t> escalares(std::string_view s);
// Appends one scalar value in UTF-8.
void poner(std::string& destino, char32_t c);
// Text from outside (the server, the viewer) made safe for one log line: the backslash
// doubled, line ends and tabs as \n \r \t, other control and line-separator characters
// as \u{hex}, bytes that are not UTF-8 as U+FFFD.
std::string escapar(std::string_view texto);
// How many characters of a text from outside the window shows and a log line quotes.
inline constexpr std::size_t kLargoMostrado = 200;
// `texto` cut after `maximo` characters, with "…" in place of the rest; a shorter text
// comes back whole. A byte that is not valid UTF-8 counts as one character.
std::string acortar(std::string_view texto, std::size_t maximo = kLargoMostrado);
// How every text from outside enters a log line: escaped as `escapar` does, and cut with
// "…" once the escaped text would pass kLargoMostrado characters.
std::string citar(std::string_view texto);
// The debug form of an optional text from outside: None, or Some("…") with the text
// escaped and cut as above, and '"' escaped too.
std::string citar_opcional(const std::optional<std::string>& texto);

// ---------------------------------------------------------------------------
// Scope guard: runs its action when it leaves scope, unless dismissed.
// ---------------------------------------------------------------------------
template <typename F>
class AlSalir {
 public:
  explicit AlSalir(F f) : f_(std::move(f)) {}
  AlSalir(const AlSalir&) = delete;
  AlSalir& operator=(const AlSalir&) = delete;
  ~AlSalir() {
    if (activo_) f_();
  }
  void olvidar() { activo_ = false; }

 private:
  F f_;
  bool activo_ = true;
};

// ---------------------------------------------------------------------------
// The poisoning lock: a value behind a mutex. A failure (an exception) that
// escapes while the lock is held marks it poisoned for good; from then on every
// attempt to take it fails with ErrorEnvenenado and the value is never touched
// again. Use it for every slot shared between threads.
// ---------------------------------------------------------------------------
struct ErrorEnvenenado {
  // Description used in "Estado inaccesible: {}" and the like.
  static constexpr const char* kTexto = "el cerrojo quedo envenenado por un hilo que fallo";
};

template <typename T>
class Envenenable {
 public:
  Envenenable() = default;
  explicit Envenenable(T valor) : valor_(std::move(valor)) {}
  Envenenable(const Envenenable&) = delete;
  Envenenable& operator=(const Envenenable&) = delete;

  // Runs f(T&) under the lock. Returns f's result, or an Error with
  // ErrorEnvenenado::kTexto when the lock is poisoned (f is then not run).
  // An exception from f poisons the lock and is rethrown.
  template <typename F>
  auto con(F&& f) -> Resultado<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, std::monostate,
                                                  std::invoke_result_t<F, T&>>> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard<std::mutex> g(m_);
    if (envenenado_.load(std::memory_order_relaxed)) return Fallo(ErrorEnvenenado::kTexto);
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(valor_);
        return std::monostate{};
      } else {
        return std::forward<F>(f)(valor_);
      }
    } catch (...) {
      envenenado_.store(true);
      throw;
    }
  }

  bool envenenado() const { return envenenado_.load(); }

 private:
  std::mutex m_;
  std::atomic<bool> envenenado_{false};
  T valor_{};
};

// ---------------------------------------------------------------------------
// Unbounded multi-producer FIFO channel with one receiver.
// - Emisor::enviar never blocks; it fails (returns false) once the receiver is gone.
// - Receptor::recibir returns nothing once every sender is gone and the queue is empty.
// - Receptor::avisar installs a callback run (outside the lock) after each send
//   and when the last sender goes, so that an event loop can wake up without polling.
// ---------------------------------------------------------------------------
template <typename T>
class Canal {
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> cola;
    std::size_t emisores = 0;
    bool receptor_vivo = true;
    std::function<void()> aviso;
  };

 public:
  class Receptor;

  class Emisor {
   public:
    Emisor() = default;
    Emisor(const Emisor& o) : e_(o.e_) { sumar(); }
    Emisor(Emisor&& o) noexcept : e_(std::move(o.e_)) {}
    Emisor& operator=(Emisor o) {
      std::swap(e_, o.e_);
      return *this;
    }
    ~Emisor() { soltar(); }

    // False when the receiver is gone (the value is then dropped).
    bool enviar(T valor) const {
      if (!e_) return false;
      std::function<void()> aviso;
      {
        std::lock_guard<std::mutex> g(e_->m);
        if (!e_->receptor_vivo) return false;
        e_->cola.push_back(std::move(valor));
        aviso = e_->aviso;
      }
      e_->cv.notify_one();
      if (aviso) aviso();
      return true;
    }
    bool valido() const { return static_cast<bool>(e_); }

   private:
    friend class Canal;
    explicit Emisor(std::shared_ptr<Estado> e) : e_(std::move(e)) { sumar(); }
    void sumar() {
      if (!e_) return;
      std::lock_guard<std::mutex> g(e_->m);
      ++e_->emisores;
    }
    void soltar() {
      if (!e_) return;
      std::function<void()> aviso;
      {
        std::lock_guard<std::mutex> g(e_->m);
        if (--e_->emisores == 0) aviso = e_->aviso;
      }
      e_->cv.notify_all();
      if (aviso) aviso();
      e_.reset();
    }
    std::shared_ptr<Estado> e_;
  };

  class Receptor {
   public:
    Receptor() = default;
    Receptor(Receptor&&) noexcept = default;
    Receptor& operator=(Receptor&& o) noexcept {
      cerrar();
      e_ = std::move(o.e_);
      return *this;
    }
    Receptor(const Receptor&) = delete;
    Receptor& operator=(const Receptor&) = delete;
    ~Receptor() { cerrar(); }

    // Takes the next value without waiting.
    std::optional<T> probar() {
      std::lock_guard<std::mutex> g(e_->m);
      if (e_->cola.empty()) return std::nullopt;
      T v = std::move(e_->cola.front());
      e_->cola.pop_front();
      return v;
    }
    // True when every sender is gone and nothing is left to take.
    bool agotado() const {
      std::lock_guard<std::mutex> g(e_->m);
      return e_->cola.empty() && e_->emisores == 0;
    }
    // Waits for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recibir() {
      std::unique_lock<std::mutex> g(e_->m);
      e_->cv.wait(g, [&] { return !e_->cola.empty() || e_->emisores == 0; });
      if (e_->cola.empty()) return std::nullopt;
      T v = std::move(e_->cola.front());
      e_->cola.pop_front();
      return v;
    }
    // Like recibir, but gives up after `espera`.
    template <typename Rep, typename Per>
    std::optional<T> recibir_por(std::chrono::duration<Rep, Per> espera) {
      std::unique_lock<std::mutex> g(e_->m);
      e_->cv.wait_for(g, espera, [&] { return !e_->cola.empty() || e_->emisores == 0; });
      if (e_->cola.empty()) return std::nullopt;
      T v = std::move(e_->cola.front());
      e_->cola.pop_front();
      return v;
    }
    void avisar(std::function<void()> aviso) {
      std::lock_guard<std::mutex> g(e_->m);
      e_->aviso = std::move(aviso);
    }
    // Drops the receiving end: later sends fail; what was queued is released.
    void cerrar() {
      if (!e_) return;
      std::deque<T> tirar;
      {
        std::lock_guard<std::mutex> g(e_->m);
        e_->receptor_vivo = false;
        e_->aviso = nullptr;
        tirar.swap(e_->cola);
      }
      e_.reset();
    }
    bool valido() const { return static_cast<bool>(e_); }

   private:
    friend class Canal;
    explicit Receptor(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    std::shared_ptr<Estado> e_;
  };

  static std::pair<Emisor, Receptor> nuevo() {
    auto e = std::make_shared<Estado>();
    return {Emisor(e), Receptor(e)};
  }
};

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Blocks of a megabyte and more (captured frames, encoder buffers) are mapped and unmapped
// on their own, so what a session used goes back to the system when it ends instead of
// staying in the heaps of its threads; the threads share a bounded number of heaps, so
// a process that runs many sessions does not grow with each. Call once, before any thread starts.
void devolver_bloques_grandes();

template <typename T>
using Emisor = typename Canal<T>::Emisor;
template <typename T>
using Receptor = typename Canal<T>::Receptor;

// ---------------------------------------------------------------------------
// Stepping through text, folders from the environment, system errors, files.
// ---------------------------------------------------------------------------
// Length of the character that starts `s`: its valid UTF-8 sequence, or 1 for a byte that
// starts none (so that a walk through any bytes always moves on); 0 when `s` is empty.
std::size_t paso_utf8(std::string_view s);

// The value of the environment variable `variable` when it is an absolute path; nothing
// when it is unset, empty or relative.
std::optional<std::filesystem::path> ruta_del_entorno(const char* variable);
// The user's home folder: HOME when it is an absolute path, else the password database's
// entry when that one is; nothing otherwise.
std::optional<std::filesystem::path> carpeta_personal();

// The system's error `codigo` (an errno value). For the errors a user can meet with files
// (no space, quota, read-only, no permission, name too long, input/output, missing) the
// message is the Spanish words for the user and the system's own text is its cause; for
// the others the message is the system's text.
Error error_del_sistema(int codigo);
// The innermost message of an error: for error_del_sistema the system's own text, the one
// log lines show.
const std::string& texto_original(const Error& e);

// Writes all `n` bytes to the descriptor, going on after short writes and interruptions.
// The error is error_del_sistema's.
Hecho escribir_todo(int fd, const void* datos, std::size_t n);

// The whole content of the regular file at `ruta`, which must hold at most `maximo` bytes.
// The error is error_del_sistema's, "no es un archivo comun", or "tiene mas de {maximo}
// bytes" for a larger file.
Resultado<std::string> leer_archivo(const std::filesystem::path& ruta, std::size_t maximo);

}  // namespace comun
