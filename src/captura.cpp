// captura
#include "captura.hpp"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "registro.hpp"
#include "x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace captura {

// ---------------------------------------------------------------------------
// Buzon
// ---------------------------------------------------------------------------

struct Buzon::Estado {
  comun::Envenenable<std::optional<Cuadro>> ranura;
  // The doorbell a waiting taker sleeps on: counts the frames put in; `tocado` is a wake
  // without a frame, kept until a wait consumes it.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t envios = 0;
  bool tocado = false;
  std::vector<std::uint8_t> repuesto;  // guarded by m; swapped, never copied
};

Buzon::Buzon() : e_(std::make_shared<Estado>()) {}

void Buzon::enviar(Cuadro cuadro) const {
  std::optional<Cuadro> viejo;  // released after the lock
  auto r = e_->ranura.con([&](std::optional<Cuadro>& s) { viejo = std::exchange(s, std::move(cuadro)); });
  if (!r) return;
  {
    std::lock_guard<std::mutex> g(e_->m);
    ++e_->envios;
    // The pixels of a frame nobody took are the next spare.
    if (viejo) std::swap(e_->repuesto, viejo->pixeles);
  }
  e_->cv.notify_all();
}

std::optional<Cuadro> Buzon::tomar() const {
  auto r = e_->ranura.con([](std::optional<Cuadro>& s) { return std::exchange(s, std::nullopt); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Cuadro> Buzon::esperar(std::chrono::milliseconds espera) const {
  std::uint64_t visto;
  {
    std::lock_guard<std::mutex> g(e_->m);
    visto = e_->envios;
  }
  if (auto c = tomar()) return c;
  if (espera.count() <= 0) return std::nullopt;
  {
    std::unique_lock<std::mutex> g(e_->m);
    e_->cv.wait_for(g, espera, [&] { return e_->envios != visto || e_->tocado; });
    e_->tocado = false;
  }
  return tomar();
}

void Buzon::devolver(std::vector<std::uint8_t> pixeles) const {
  {
    std::lock_guard<std::mutex> g(e_->m);
    std::swap(e_->repuesto, pixeles);
  }
  // An older spare, if any, is released here, outside the lock.
}

std::vector<std::uint8_t> Buzon::repuesto() const {
  std::lock_guard<std::mutex> g(e_->m);
  return std::exchange(e_->repuesto, {});
}

void Buzon::tocar() const {
  {
    std::lock_guard<std::mutex> g(e_->m);
    e_->tocado = true;
  }
  e_->cv.notify_all();
}

void manejador::Manejador::cerrada() const {
  registro::de("tolmira_agente::captura::manejador")->info("La captura se cerro");
}

// ---------------------------------------------------------------------------
// The capture thread
// ---------------------------------------------------------------------------

namespace {

constexpr auto kIntervalo = std::chrono::milliseconds(66);

// The screen grabbed alternately into two XImages (through shared memory when the server
// allows it): the newest grab and the one before it, so that a change shows by comparing the
// two, with no copy of the picture kept aside.
class Toma {
 public:
  Toma(Display* d, bool shm) : d_(d), shm_(shm) {}
  Toma(const Toma&) = delete;
  Toma& operator=(const Toma&) = delete;
  ~Toma() {
    soltar(0);
    soltar(1);
  }

  bool shm() const { return shm_; }
  const XImage* actual() const { return img_[actual_]; }
  // The grab before the newest, when it shows the same area and nothing since went wrong.
  const XImage* previa() const {
    const XImage* p = img_[actual_ ^ 1];
    const XImage* a = img_[actual_];
    if (!comparable_ || !p || !a || p->width != a->width || p->height != a->height) return nullptr;
    return p;
  }

  // Grabs the area (x, y, w, h) of the root window into the other image. False when the
  // server refused; the previous grab then stays the newest and the next one is not compared.
  bool tomar(int x, int y, std::uint32_t w, std::uint32_t h) {
    const Window raiz = DefaultRootWindow(d_);
    const int k = actual_ ^ 1;
    bool bien;
    if (shm_) {
      XImage* i = img_[k];
      if (!i || static_cast<std::uint32_t>(i->width) != w || static_cast<std::uint32_t>(i->height) != h) {
        soltar(k);
        if (!crear_shm(k, w, h)) return fallo();
      }
      bien = XShmGetImage(d_, raiz, img_[k], x, y, AllPlanes) != 0;
    } else {
      soltar(k);
      img_[k] = XGetImage(d_, raiz, x, y, w, h, AllPlanes, ZPixmap);
      bien = img_[k] != nullptr;
    }
    if (!bien) return fallo();
    actual_ = k;
    comparable_ = primera_ == false;
    primera_ = false;
    return true;
  }

 private:
  bool fallo() {
    comparable_ = false;
    primera_ = true;  // the next good grab has nothing sound to be compared with
    return false;
  }
  bool crear_shm(int k, std::uint32_t w, std::uint32_t h) {
    const int pantalla = DefaultScreen(d_);
    XShmSegmentInfo& seg = seg_[k];
    img_[k] = XShmCreateImage(d_, DefaultVisual(d_, pantalla), DefaultDepth(d_, pantalla), ZPixmap, nullptr, &seg, w, h);
    if (!img_[k]) return false;
    seg.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_[k]->bytes_per_line) * img_[k]->height, IPC_CREAT | 0600);
    if (seg.shmid < 0) return soltar(k), false;
    seg.shmaddr = img_[k]->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
    if (seg.shmaddr == reinterpret_cast<char*>(-1)) {
      seg.shmaddr = img_[k]->data = nullptr;
      return soltar(k), false;
    }
    seg.readOnly = False;
    if (!XShmAttach(d_, &seg)) return soltar(k), false;
    XSync(d_, False);
    adjunto_[k] = true;
    // Marked for removal now that both sides hold it: it goes away with the last detach,
    // even if this process dies.
    shmctl(seg.shmid, IPC_RMID, nullptr);
    return true;
  }
  void soltar(int k) {
    XImage*& img = img_[k];
    if (!img) return;
    if (shm_) {
      XShmSegmentInfo& seg = seg_[k];
      if (adjunto_[k] && !x11::conexion_perdida(d_)) XShmDetach(d_, &seg);
      if (seg.shmaddr) shmdt(seg.shmaddr);
      if (seg.shmid >= 0 && !adjunto_[k]) shmctl(seg.shmid, IPC_RMID, nullptr);
      img->data = nullptr;
      adjunto_[k] = false;
      seg = XShmSegmentInfo{};
      seg.shmid = -1;
    }
    XDestroyImage(img);
    img = nullptr;
  }

  Display* d_;
  bool shm_;
  XImage* img_[2] = {nullptr, nullptr};
  XShmSegmentInfo seg_[2] = {{0, -1, nullptr, False}, {0, -1, nullptr, False}};
  bool adjunto_[2] = {false, false};
  int actual_ = 1;  // the first grab goes into image 0
  bool comparable_ = false;
  bool primera_ = true;
};

// What the X server reported since the last look: the monitor layout changed (XRandR, or the
// root window's size where there is no XRandR) or the pointer's image did (XFixes). Watching
// costs no request; the monitor and the pointer's image are asked for only after a report.
class Avisos {
 public:
  explicit Avisos(Display* d) : d_(d) {
    const Window raiz = DefaultRootWindow(d);
    int err = 0;
    if (XRRQueryExtension(d, &randr_, &err)) {
      int mayor = 0, menor = 0;
      XRRQueryVersion(d, &mayor, &menor);
      int mascara = RRScreenChangeNotifyMask;
      if (mayor > 1 || (mayor == 1 && menor >= 2)) mascara |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
      XRRSelectInput(d, raiz, mascara);
    } else {
      randr_ = -1;
    }
    XSelectInput(d, raiz, StructureNotifyMask);
    XFixesQueryExtension(d, &fixes_, &err);
    XFixesSelectCursorInput(d, raiz, XFixesDisplayCursorNotifyMask);
  }

  struct Visto {
    bool monitor = false;
    bool puntero = false;
  };
  // The reports that came in, without waiting for any.
  Visto leer() {
    Visto v;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == fixes_ + XFixesCursorNotify) {
        v.puntero = true;
      } else if (e.type == ConfigureNotify) {
        v.monitor = true;
      } else if (randr_ >= 0 && (e.type == randr_ + RRScreenChangeNotify || e.type == randr_ + RRNotify)) {
        XRRUpdateConfiguration(&e);
        v.monitor = true;
      }
    }
    return v;
  }

 private:
  Display* d_;
  int randr_ = -1;
  int fixes_ = 0;
};

// The pointer: its image, asked for again only when XFixes reports a new one, and where it
// was last drawn, to tell whether it moved or changed shape.
class Puntero {
 public:
  explicit Puntero(Display* d) : d_(d) {}
  Puntero(const Puntero&) = delete;
  Puntero& operator=(const Puntero&) = delete;
  ~Puntero() { soltar(); }

  // Reads the position, and the image when `imagen_nueva` (or none is held yet). True when
  // the pointer moved, appeared, vanished or changed its image since the last call.
  bool leer(bool imagen_nueva) {
    bool cambio = false;
    if (imagen_nueva || !pedida_) {
      soltar();
      imagen_ = XFixesGetCursorImage(d_);
      pedida_ = true;
      cambio = true;
    }
    Window r, h;
    int x = 0, y = 0, wx, wy;
    unsigned int botones;
    const bool aqui = imagen_ && XQueryPointer(d_, DefaultRootWindow(d_), &r, &h, &x, &y, &wx, &wy, &botones);
    if (aqui != hay_ || (aqui && (x != x_ || y != y_))) cambio = true;
    hay_ = aqui;
    x_ = x;
    y_ = y;
    return cambio;
  }
  // The image to draw, or nothing when there is none or the pointer is on another screen.
  const XFixesCursorImage* imagen() const { return hay_ ? imagen_ : nullptr; }
  int x() const { return x_; }
  int y() const { return y_; }

 private:
  void soltar() {
    if (imagen_) XFree(imagen_);
    imagen_ = nullptr;
  }
  Display* d_;
  XFixesCursorImage* imagen_ = nullptr;
  bool pedida_ = false;
  bool hay_ = false;
  int x_ = 0, y_ = 0;
};

// True when any row of the newest grab differs from the one before (or there is none to
// compare with). Stops at the first differing row.
bool hubo_cambio(const Toma& t, std::uint32_t w, std::uint32_t h) {
  const XImage* a = t.actual();
  const XImage* p = t.previa();
  if (!p) return true;
  const std::size_t fila = 4 * static_cast<std::size_t>(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t da = static_cast<std::size_t>(a->bytes_per_line) * y;
    const std::size_t dp = static_cast<std::size_t>(p->bytes_per_line) * y;
    if (std::memcmp(a->data + da, p->data + dp, fila) != 0) return true;
  }
  return false;
}

// Copies `puntos` pixels and makes them opaque on the way (the alpha byte of an X pixel is
// padding): one pass.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void copiar_opaco_avx2(std::uint8_t* d, const std::uint8_t* s, std::size_t puntos) {
  std::size_t i = 0;
  const __m256i opaco = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 8 <= puntos; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i),
                        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i)), opaco));
  for (; i < puntos; ++i) {
    std::memcpy(d + 4 * i, s + 4 * i, 3);
    d[4 * i + 3] = 0xFF;
  }
}
#endif

void copiar_opaco(std::uint8_t* d, const std::uint8_t* s, std::size_t puntos) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return copiar_opaco_avx2(d, s, puntos);
#endif
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i opaco = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 4 <= puntos; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i),
                     _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i)), opaco));
#endif
  for (; i < puntos; ++i) {
    std::memcpy(d + 4 * i, s + 4 * i, 3);
    d[4 * i + 3] = 0xFF;
  }
}

// The frame, in `pixeles` (a buffer handed back by the video thread when there is one): the
// grab's rows packed back to back (the server's row padding dropped), alpha opaque, and the
// pointer blended in (XFixes gives it premultiplied ARGB, one pixel per unsigned long).
Cuadro componer(std::vector<std::uint8_t> pixeles, const XImage* img, std::uint32_t w, std::uint32_t h,
                const Puntero& puntero, int mx, int my) {
  Cuadro c;
  c.ancho = w;
  c.alto = h;
  const std::size_t fila = 4 * static_cast<std::size_t>(w);
  c.pixeles = std::move(pixeles);
  c.pixeles.resize(fila * h);  // a buffer of the right size is used as it is, never cleared first
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(img->bytes_per_line) * y;
    copiar_opaco(c.pixeles.data() + fila * y, src, w);
  }
  std::uint8_t* dst = c.pixeles.data();
  const XFixesCursorImage* cursor = puntero.imagen();
  if (!cursor || !cursor->pixels) return c;
  const long ox = static_cast<long>(puntero.x()) - cursor->xhot - mx;
  const long oy = static_cast<long>(puntero.y()) - cursor->yhot - my;
  for (long cy = 0; cy < cursor->height; ++cy) {
    const long fy = oy + cy;
    if (fy < 0 || fy >= static_cast<long>(c.alto)) continue;
    for (long cx = 0; cx < cursor->width; ++cx) {
      const long fx = ox + cx;
      if (fx < 0 || fx >= static_cast<long>(c.ancho)) continue;
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* q = dst + 4 * (static_cast<std::size_t>(fy) * c.ancho + fx);
      const std::uint32_t s[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};  // B, G, R
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = s[k] + (q[k] * (255 - a) + 127) / 255;
        q[k] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
  return c;
}

// True when the X server closed the connection, seen on the socket without a request: a
// request on a dead connection goes through Xlib's I/O-error path, which is best avoided.
bool servidor_cerro(Display* d) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Only the common 24-bit TrueColor layout is read: 32 bits per pixel, B G R X in memory.
comun::Hecho formato_valido(Display* d) {
  const int pantalla = DefaultScreen(d);
  const Visual* vis = DefaultVisual(d, pantalla);
  const int prof = DefaultDepth(d, pantalla);
  int bpp = 0, n = 0;
  if (XPixmapFormatValues* f = XListPixmapFormats(d, &n)) {
    for (int i = 0; i < n; ++i)
      if (f[i].depth == prof) bpp = f[i].bits_per_pixel;
    XFree(f);
  }
  if ((prof != 24 && prof != 32) || bpp != 32 || vis->red_mask != 0xFF0000 || vis->green_mask != 0xFF00 ||
      vis->blue_mask != 0xFF || ImageByteOrder(d) != LSBFirst)
    return comun::Fallo("la pantalla X no es de color verdadero de 24 bits (profundidad " + std::to_string(prof) +
                        ", " + std::to_string(bpp) + " bits por punto)");
  return {};
}

}  // namespace

struct PantallaX11::Control {
  std::thread hilo;
  std::mutex m;
  std::condition_variable cv;
  bool parar = false;     // the halt flag: set by detener, read by the capture thread
  comun::Hecho final_;    // how the capture thread ended, read after the join
};

namespace {

// The capture loop on its own thread. Reports the start through `inicio`; returns how it ended.
comun::Hecho capturar(x11::Conexion con, const manejador::Manejador& man, PantallaX11::Control& ctl,
                      std::promise<comun::Hecho>& inicio) {
  Display* d = con.get();
  auto empezar = [&](comun::Hecho r) {
    inicio.set_value(r);
    return r;
  };
  if (auto r = formato_valido(d); !r) return empezar(r);
  int ev = 0, err = 0;
  if (!XFixesQueryExtension(d, &ev, &err)) return empezar(comun::Fallo("el servidor X no tiene XFixes"));
  Avisos avisos(d);  // before the first query, so that no change after it goes unseen
  auto mon = x11::monitor_principal(d);
  if (!mon) return empezar(mon.error());
  // Shared memory when the server offers it and a first grab through it works.
  auto toma = std::make_unique<Toma>(d, XShmQueryExtension(d) == True);
  if (!toma->tomar(mon->x, mon->y, mon->ancho, mon->alto)) {
    toma = std::make_unique<Toma>(d, false);
    if (!toma->tomar(mon->x, mon->y, mon->ancho, mon->alto))
      return empezar(comun::Fallo("el servidor X no dio la imagen de la pantalla"));
  }
  registro::de("tolmira_agente::captura")
      ->debug("Capturando {}x{} en ({}, {}){}", mon->ancho, mon->alto, mon->x, mon->y,
              toma->shm() ? " con memoria compartida" : "");
  inicio.set_value({});

  Puntero puntero(d);
  bool primera = true;  // the first grab is already in the image
  bool releer = false;  // the monitor is asked for again at the next turn, reported or not
  auto proxima = std::chrono::steady_clock::now();
  for (;;) {
    if (!primera) {
      std::unique_lock<std::mutex> g(ctl.m);
      if (ctl.cv.wait_until(g, proxima, [&] { return ctl.parar; })) break;
    }
    {
      std::lock_guard<std::mutex> g(ctl.m);
      if (ctl.parar) break;
    }
    // The next grab no sooner than 66 ms after this one, and no burst after a stall.
    proxima = std::max(proxima + kIntervalo, std::chrono::steady_clock::now());
    bool imagen_nueva = false;
    if (!primera) {
      if (servidor_cerro(d)) {
        x11::marcar_perdida(d);
        man.cerrada();
        return {};
      }
      const Avisos::Visto visto = avisos.leer();
      if (x11::conexion_perdida(d)) {
        man.cerrada();
        return {};
      }
      imagen_nueva = visto.puntero;
      bool otro = false;
      if (visto.monitor || releer) {
        auto m = x11::monitor_principal(d);
        if (x11::conexion_perdida(d) || !m) {
          man.cerrada();
          return {};
        }
        otro = *m != *mon;
        mon = std::move(m);
        releer = false;
      }
      if (!toma->tomar(mon->x, mon->y, mon->ancho, mon->alto)) {
        if (x11::conexion_perdida(d)) {
          man.cerrada();
          return {};
        }
        // A mode change not reported yet, or made between the monitor query and the grab:
        // the monitor is asked for again, and the grab tried again, at the next turn.
        auto ahora = x11::monitor_principal(d);
        if (!otro && ahora && *ahora == *mon)
          return ManejadorError{"no se pudo leer el cuadro: el servidor X rechazo la lectura de la pantalla"}.error();
        releer = true;
        continue;
      }
    }
    primera = false;
    const bool movio = puntero.leer(imagen_nueva);
    if (x11::conexion_perdida(d)) {
      man.cerrada();
      return {};
    }
    if (hubo_cambio(*toma, mon->ancho, mon->alto) || movio)
      man.cuadro(componer(man.buzon.repuesto(), toma->actual(), mon->ancho, mon->alto, puntero, mon->x, mon->y));
  }
  return {};
}

}  // namespace

PantallaX11::PantallaX11(Buzon buzon, std::unique_ptr<Control> control, std::uint32_t ancho, std::uint32_t alto)
    : buzon_(std::move(buzon)), control_(std::move(control)), ancho_(ancho), alto_(alto) {}

comun::Resultado<std::unique_ptr<PantallaX11>> PantallaX11::nueva() {
  return nueva([](std::function<void()> f) { return std::thread(std::move(f)); });
}

comun::Resultado<std::unique_ptr<PantallaX11>> PantallaX11::nueva(const Arrancar& arrancar) {
  auto con = x11::Conexion::abrir();
  if (!con) return con.error();
  auto mon = x11::monitor_principal(con->get());
  if (!mon) return mon.error();

  Buzon buzon;
  auto control = std::make_unique<Control>();
  std::promise<comun::Hecho> inicio;
  auto empezo = inicio.get_future();
  Control* ctl = control.get();
  auto cuerpo = [con = std::move(*con), man = manejador::Manejador(buzon), ctl, inicio = std::move(inicio)]() mutable {
    bool avisado = false;
    comun::Hecho r;
    try {
      r = capturar(std::move(con), man, *ctl, inicio);
      avisado = true;
    } catch (const std::exception& e) {
      r = comun::Fallo(std::string("el hilo de captura fallo: ") + e.what());
    } catch (...) {
      r = comun::Fallo("el hilo de captura fallo");
    }
    ctl->final_ = r;
    // A start that never reported (an exception during set-up) reports its failure here.
    if (!avisado) {
      try {
        inicio.set_value(r);
      } catch (const std::future_error&) {
      }
    }
  };
  // std::function wants a copyable body; this one owns the connection and the promise.
  auto tarea = std::make_shared<decltype(cuerpo)>(std::move(cuerpo));
  try {
    control->hilo = arrancar([tarea] { (*tarea)(); });
  } catch (const std::system_error& e) {
    return comun::Fallo(std::string("no se pudo empezar a capturar: ") + e.what());
  }
  tarea.reset();  // the thread's copy is the only one now
  const comun::Hecho r = empezo.get();
  if (!r) {
    control->hilo.join();
    return r.error().con_contexto("no se pudo empezar a capturar: " + r.error().mensaje());
  }
  return std::unique_ptr<PantallaX11>(new PantallaX11(std::move(buzon), std::move(control), mon->ancho, mon->alto));
}

PantallaX11::~PantallaX11() { detener(); }

void PantallaX11::detener() {
  std::unique_ptr<Control> ctl = std::move(control_);
  if (!ctl) return;
  {
    std::lock_guard<std::mutex> g(ctl->m);
    ctl->parar = true;
  }
  ctl->cv.notify_all();
  if (ctl->hilo.joinable()) ctl->hilo.join();
  if (!ctl->final_)
    registro::de("tolmira_agente::captura")->warn("La captura no se detuvo limpio: {}", ctl->final_.error().mensaje());
}

std::optional<Cuadro> PantallaX11::siguiente(std::chrono::milliseconds espera) {
  auto c = buzon_.esperar(espera);
  if (c) {
    ancho_.store(c->ancho);
    alto_.store(c->alto);
  }
  return c;
}

}  // namespace captura
