// The screen capture: the mailbox between the capture thread and the video thread, the
// frames' bytes, and PantallaX11 with its capture thread (MIT-SHM grabs of the primary
// monitor into blocks that become the frames, the pointer drawn in, X server change reports).
#include "captura.hpp"

#include <condition_variable>
#include <cstring>
#include <future>
#include <stdexcept>
#include <algorithm>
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
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cerrno>


namespace captura {

// ---------------------------------------------------------------------------
// Pixeles
// ---------------------------------------------------------------------------

Pixeles::Pixeles(std::vector<std::uint8_t> bytes) : largo_(bytes.size()) {
  auto propios = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = std::shared_ptr<const std::uint8_t>(propios, propios->data());
}

Pixeles Pixeles::copia() const { return Pixeles(std::vector<std::uint8_t>(begin(), end())); }

const std::uint8_t& Pixeles::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("captura::Pixeles::at");
  return data()[i];
}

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
};

Buzon::Buzon() : e_(std::make_shared<Estado>()) {}

void Buzon::enviar(Cuadro cuadro) const {
  // A frame nobody took is released after the locks (its block goes back to the capture).
  std::optional<Cuadro> viejo;
  auto r = e_->ranura.con([&](std::optional<Cuadro>& s) { viejo = std::exchange(s, std::move(cuadro)); });
  if (!r) return;
  {
    std::lock_guard<std::mutex> g(e_->m);
    ++e_->envios;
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

comun::Hecho formato_valido(Display* d);

// A new shared-memory segment of `largo` bytes, mapped into this process and not yet known
// to the server; nothing when the system refuses one.
std::optional<XShmSegmentInfo> segmento_nuevo(std::size_t largo) {
  XShmSegmentInfo seg{};
  seg.shmid = shmget(IPC_PRIVATE, largo, IPC_CREAT | 0600);
  if (seg.shmid < 0) return std::nullopt;
  seg.shmaddr = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
  // Marked for removal at once: it goes away with the last detach, even if this process dies.
  shmctl(seg.shmid, IPC_RMID, nullptr);
  if (seg.shmaddr == reinterpret_cast<char*>(-1)) return std::nullopt;
  seg.readOnly = False;
  return seg;
}

// A block made ahead: its segment, held at the server by a connection of its own until a
// capture's connection has attached it too (the server then keeps the one mapping it made).
struct Previo {
  x11::Conexion con;
  XShmSegmentInfo seg{};
  std::size_t largo = 0;

  // This connection lets go of the segment at the server; the mapping in this process stays.
  void desprender() {
    if (x11::conexion_perdida(con.get())) return;
    XShmDetach(con.get(), &seg);
    XSync(con.get(), False);
  }
  static std::optional<Previo> hacer(std::uint32_t ancho, std::uint32_t alto);
};

std::optional<Previo> Previo::hacer(std::uint32_t ancho, std::uint32_t alto) {
  const std::size_t largo = 4 * static_cast<std::size_t>(ancho) * alto;
  auto con = x11::Conexion::abrir();
  if (!con) return std::nullopt;
  Display* d = con->get();
  if (XShmQueryExtension(d) != True || !formato_valido(d)) return std::nullopt;
  auto seg = segmento_nuevo(largo);
  if (!seg) return std::nullopt;
  // This process writes each page once: a page it has only mapped costs as much at the
  // first read of a frame as a new one.
  std::memset(seg->shmaddr, 0, largo);
  if (!XShmAttach(d, &*seg)) {
    shmdt(seg->shmaddr);
    return std::nullopt;
  }
  // Then the server, through a black pixmap on the segment, so that its first grab into it
  // writes pages it already holds.
  int mayor = 0, menor = 0;
  Bool con_pixmaps = False;
  if (XShmQueryVersion(d, &mayor, &menor, &con_pixmaps) && con_pixmaps && XShmPixmapFormat(d) == ZPixmap) {
    const Pixmap p =
        XShmCreatePixmap(d, DefaultRootWindow(d), seg->shmaddr, &*seg, ancho, alto, DefaultDepth(d, DefaultScreen(d)));
    const GC gc = XCreateGC(d, p, 0, nullptr);
    XSetForeground(d, gc, 0);
    XFillRectangle(d, p, gc, 0, 0, ancho, alto);
    XFreeGC(d, gc);
    XFreePixmap(d, p);
  }
  XSync(d, False);
  if (x11::conexion_perdida(d)) {
    shmdt(seg->shmaddr);
    return std::nullopt;
  }
  return Previo{std::move(*con), *seg, largo};
}

// The one block made ahead, for the next capture.
class Previos {
 public:
  void preparar(std::uint32_t ancho, std::uint32_t alto) {
    const std::size_t largo = 4 * static_cast<std::size_t>(ancho) * alto;
    std::optional<Previo> viejo;
    {
      std::lock_guard<std::mutex> g(m_);
      if (tomado_ || haciendo_ || (listo_ && listo_->largo == largo)) return;
      haciendo_ = true;
      viejo = std::exchange(listo_, std::nullopt);  // another size: it goes, outside the lock
    }
    if (viejo) soltar(*viejo);
    auto nuevo = Previo::hacer(ancho, alto);
    {
      std::lock_guard<std::mutex> g(m_);
      haciendo_ = false;
      if (!tomado_) std::swap(listo_, nuevo);
    }
    if (nuevo) soltar(*nuevo);
  }
  // The block of `largo` bytes if one is ready; one still being made is not waited for. Once
  // a capture has asked, nothing more is made until soltar: a block made after the capture
  // started would only be held to the session's end.
  std::optional<Previo> tomar(std::size_t largo) {
    std::lock_guard<std::mutex> g(m_);
    tomado_ = true;
    if (!listo_ || listo_->largo != largo) return std::nullopt;
    return std::exchange(listo_, std::nullopt);
  }
  void soltar() {
    std::optional<Previo> viejo;
    {
      std::lock_guard<std::mutex> g(m_);
      viejo = std::exchange(listo_, std::nullopt);
      tomado_ = false;
    }
    if (viejo) soltar(*viejo);
  }

 private:
  static void soltar(Previo& p) {
    p.desprender();
    shmdt(p.seg.shmaddr);
  }
  std::mutex m_;
  std::optional<Previo> listo_;
  bool haciendo_ = false;
  bool tomado_ = false;  // a capture asked since the last soltar
};

Previos& previos() {
  static Previos p;
  return p;
}

// The blocks of memory the screen is grabbed into: shared-memory segments the X server
// writes straight into (plain memory where it cannot), handed out inside frames and taken
// back when the frame is released, so that a steady capture makes no new block. Blocks come
// back from any thread; only the capture thread makes, attaches and drops them.
class Reserva {
 public:
  Reserva(Display* d, bool shm) : d_(d), e_(std::make_shared<Estado>()), shm_(shm) {}
  Reserva(const Reserva&) = delete;
  Reserva& operator=(const Reserva&) = delete;
  // Blocks still out in frames stay readable; they are freed when their frame is.
  ~Reserva() {
    std::vector<Bloque> libres;
    {
      std::lock_guard<std::mutex> g(e_->m);
      e_->cerrada = true;
      libres.swap(e_->libres);
    }
    for (Bloque& b : libres) liberar(b);
    if (!x11::conexion_perdida(d_))
      for (XShmSegmentInfo& s : adjuntos_) XShmDetach(d_, &s);
  }

  bool shm() const { return shm_; }

  // A block of at least `largo` bytes that nobody else holds; nothing when none can be made.
  // A shared-memory block comes with its segment (for the grab).
  struct Prestado {
    std::shared_ptr<std::uint8_t> bytes;
    XShmSegmentInfo* seg = nullptr;
    bool nuevo = false;  // made for this grab (not ahead): its pages are not yet mapped in this process
  };
  std::optional<Prestado> tomar(std::size_t largo) {
    std::optional<Bloque> b;
    std::vector<Bloque> otros;  // of another size: the screen's mode changed
    {
      std::lock_guard<std::mutex> g(e_->m);
      while (!e_->libres.empty() && !b) {
        const Bloque x = e_->libres.back();
        e_->libres.pop_back();
        if (x.largo == largo)
          b = x;
        else
          otros.push_back(x);
      }
    }
    for (const Bloque& x : otros) soltar(x);
    bool nuevo = !b, previo = false;
    if (!b) b = crear(largo, previo);
    if (!b) return std::nullopt;
    Prestado p;
    p.seg = b->shm ? segmento(b->datos) : nullptr;
    p.nuevo = nuevo && !previo;
    std::weak_ptr<Estado> w = e_;
    const Bloque bloque = *b;
    p.bytes = std::shared_ptr<std::uint8_t>(bloque.datos, [w, bloque](std::uint8_t*) {
      if (auto e = w.lock()) {
        std::lock_guard<std::mutex> g(e->m);
        if (!e->cerrada) {
          e->libres.push_back(bloque);
          return;
        }
      }
      liberar(bloque);
    });
    return p;
  }

 private:
  struct Bloque {
    std::uint8_t* datos = nullptr;
    std::size_t largo = 0;
    bool shm = false;
  };
  struct Estado {
    std::mutex m;
    std::vector<Bloque> libres;
    bool cerrada = false;
  };

  static void liberar(const Bloque& b) {
    if (b.shm)
      shmdt(b.datos);
    else
      delete[] b.datos;
  }
  // Detaches a block's segment from the server and frees the block.
  void soltar(const Bloque& b) {
    if (XShmSegmentInfo* s = b.shm ? segmento(b.datos) : nullptr) {
      if (!x11::conexion_perdida(d_)) XShmDetach(d_, s);
      adjuntos_.erase(adjuntos_.begin() + (s - adjuntos_.data()));
    }
    liberar(b);
  }
  XShmSegmentInfo* segmento(const std::uint8_t* datos) {
    for (XShmSegmentInfo& s : adjuntos_)
      if (reinterpret_cast<std::uint8_t*>(s.shmaddr) == datos) return &s;
    return nullptr;
  }
  // A new block, or the one made ahead when it has this size (`previo`).
  std::optional<Bloque> crear(std::size_t largo, bool& previo) {
    previo = false;
    if (!shm_) return Bloque{new std::uint8_t[largo], largo, false};
    if (auto p = previos().tomar(largo)) {
      XShmSegmentInfo seg = p->seg;
      if (adjuntar(seg)) {
        p->desprender();  // only once this connection holds it at the server too
        previo = true;
        return Bloque{reinterpret_cast<std::uint8_t*>(seg.shmaddr), largo, true};
      }
      p->desprender();
      shmdt(p->seg.shmaddr);
    }
    auto seg = segmento_nuevo(largo);
    if (!seg) return std::nullopt;
    if (!adjuntar(*seg)) {
      shmdt(seg->shmaddr);
      return std::nullopt;
    }
    return Bloque{reinterpret_cast<std::uint8_t*>(seg->shmaddr), largo, true};
  }
  bool adjuntar(XShmSegmentInfo& seg) {
    if (!XShmAttach(d_, &seg)) return false;
    XSync(d_, False);
    adjuntos_.push_back(seg);
    return true;
  }

  Display* d_;
  std::shared_ptr<Estado> e_;
  bool shm_;
  std::vector<XShmSegmentInfo> adjuntos_;  // segments the server holds; capture thread only
};

// The monitor grabbed into a block of the reserve, packed: straight from the server through
// shared memory, or read with XGetImage and its rows copied where there is none.
class Toma {
 public:
  Toma(Display* d, bool shm) : d_(d), reserva_(d, shm) {}
  Toma(const Toma&) = delete;
  Toma& operator=(const Toma&) = delete;
  ~Toma() { soltar(); }

  bool shm() const { return reserva_.shm(); }

  // The area (x, y, w, h) of the root window, 4 * w * h bytes; nothing when the server refused.
  std::shared_ptr<std::uint8_t> tomar(int x, int y, std::uint32_t w, std::uint32_t h) {
    const std::size_t fila = 4 * static_cast<std::size_t>(w);
    auto b = reserva_.tomar(fila * h);
    if (!b) return nullptr;
    const Window raiz = DefaultRootWindow(d_);
    if (!reserva_.shm()) {
      XImage* img = XGetImage(d_, raiz, x, y, w, h, AllPlanes, ZPixmap);
      if (!img) return nullptr;
      for (std::uint32_t k = 0; k < h; ++k)
        std::memcpy(b->bytes.get() + fila * k, img->data + static_cast<std::size_t>(img->bytes_per_line) * k, fila);
      XDestroyImage(img);
      return std::move(b->bytes);
    }
    if (!img_ || static_cast<std::uint32_t>(img_->width) != w || static_cast<std::uint32_t>(img_->height) != h) {
      soltar();
      const int pantalla = DefaultScreen(d_);
      img_ = XShmCreateImage(d_, DefaultVisual(d_, pantalla), DefaultDepth(d_, pantalla), ZPixmap, nullptr, b->seg, w, h);
      // Rows wider than the pixels would need a copy to be packed; the fallback does that.
      if (!img_ || static_cast<std::size_t>(img_->bytes_per_line) != fila) return soltar(), nullptr;
    }
    img_->data = reinterpret_cast<char*>(b->bytes.get());
    img_->obdata = reinterpret_cast<char*>(b->seg);
    if (!XShmGetImage(d_, raiz, img_, x, y, AllPlanes)) return nullptr;
    // The server has just written a new segment's pages: they are mapped into this process
    // now, in one call, rather than one fault at a time when the video thread first reads
    // them (some 70 ms of a session's first picture at 3840x2160 on a virtual machine).
    // Without the call (a kernel before 5.14) they are mapped as they are read.
    if (b->nuevo) (void)madvise(b->bytes.get(), fila * h, MADV_POPULATE_READ);
    return std::move(b->bytes);
  }

 private:
  void soltar() {
    if (!img_) return;
    img_->data = nullptr;  // the blocks belong to the reserve
    img_->obdata = nullptr;
    XDestroyImage(img_);
    img_ = nullptr;
  }

  Display* d_;
  Reserva reserva_;
  XImage* img_ = nullptr;  // the shared-memory image header, pointed at each grab's block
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
  // The reports already read from the connection, without a system call: they come in with
  // the replies of every turn's grab and pointer query, so a report is seen at the latest one
  // turn after it was sent.
  Visto leer() {
    Visto v;
    while (XEventsQueued(d_, QueuedAlready) > 0) {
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

// The picture last handed out: its block (shared with the frame), and the rectangle the pointer
// was drawn over with the grab's own pixels there, so that the next grab is compared with what
// the screen showed, not with the pointer.
struct Mostrado {
  std::shared_ptr<const std::uint8_t> bloque;
  std::uint32_t w = 0, h = 0;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1), empty when no pointer
  std::vector<std::uint8_t> debajo;               // the grab's pixels there, row after row
};

// True when the grab `nueva` (w x h) differs from the picture last shown, or there is none.
// Stops at the first difference.
bool hubo_cambio(const std::uint8_t* nueva, const Mostrado& m, std::uint32_t w, std::uint32_t h) {
  if (!m.bloque || m.w != w || m.h != h) return true;
  const std::size_t fila = 4 * static_cast<std::size_t>(w);
  const std::size_t a = 4 * static_cast<std::size_t>(m.x0), b = 4 * static_cast<std::size_t>(m.x1);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* n = nueva + fila * y;
    const std::uint8_t* v = m.bloque.get() + fila * y;
    if (y < m.y0 || y >= m.y1) {
      if (std::memcmp(n, v, fila) != 0) return true;
      continue;
    }
    if (std::memcmp(n, v, a) != 0 || std::memcmp(n + b, v + b, fila - b) != 0 ||
        std::memcmp(n + a, m.debajo.data() + (b - a) * (y - m.y0), b - a) != 0)
      return true;
  }
  return false;
}

// Blends the pointer into the grab `px` (w x h, monitor at (mx, my)) and returns what is now
// shown. XFixes gives the pointer premultiplied ARGB, one pixel per unsigned long.
Mostrado dibujar_puntero(std::shared_ptr<std::uint8_t> px, std::uint32_t w, std::uint32_t h, const Puntero& puntero,
                         int mx, int my) {
  std::uint8_t* dst = px.get();  // written here, before the block leaves in a frame
  Mostrado m;
  m.bloque = std::move(px);
  m.w = w;
  m.h = h;
  const XFixesCursorImage* cursor = puntero.imagen();
  if (!cursor || !cursor->pixels) return m;
  const long ox = static_cast<long>(puntero.x()) - cursor->xhot - mx;
  const long oy = static_cast<long>(puntero.y()) - cursor->yhot - my;
  const long x0 = std::clamp<long>(ox, 0, w), x1 = std::clamp<long>(ox + cursor->width, 0, w);
  const long y0 = std::clamp<long>(oy, 0, h), y1 = std::clamp<long>(oy + cursor->height, 0, h);
  if (x0 >= x1 || y0 >= y1) return m;
  m.x0 = static_cast<std::uint32_t>(x0), m.x1 = static_cast<std::uint32_t>(x1);
  m.y0 = static_cast<std::uint32_t>(y0), m.y1 = static_cast<std::uint32_t>(y1);
  const std::size_t fila = 4 * static_cast<std::size_t>(w), ancho = 4 * static_cast<std::size_t>(x1 - x0);
  m.debajo.resize(ancho * (y1 - y0));
  for (long fy = y0; fy < y1; ++fy)
    std::memcpy(m.debajo.data() + ancho * (fy - y0), dst + fila * fy + 4 * x0, ancho);
  for (long fy = y0; fy < y1; ++fy) {
    for (long fx = x0; fx < x1; ++fx) {
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[(fy - oy) * cursor->width + (fx - ox)]);
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* q = dst + fila * fy + 4 * fx;
      const std::uint32_t s[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};  // B, G, R
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = s[k] + (q[k] * (255 - a) + 127) / 255;
        q[k] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
  return m;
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
  auto bloque = toma->tomar(mon->x, mon->y, mon->ancho, mon->alto);
  if (!bloque) {
    toma = std::make_unique<Toma>(d, false);
    bloque = toma->tomar(mon->x, mon->y, mon->ancho, mon->alto);
    if (!bloque) return empezar(comun::Fallo("el servidor X no dio la imagen de la pantalla"));
  }
  registro::de("tolmira_agente::captura")
      ->debug("Capturando {}x{} en ({}, {}){}", mon->ancho, mon->alto, mon->x, mon->y,
              toma->shm() ? " con memoria compartida" : "");
  inicio.set_value({});

  Puntero puntero(d);
  Mostrado mostrado;
  bool primera = true;  // the first grab is already in its block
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
      bloque = toma->tomar(mon->x, mon->y, mon->ancho, mon->alto);
      if (!bloque) {
        if (x11::conexion_perdida(d)) {
          man.cerrada();
          return {};
        }
        // A mode change not reported yet, or made between the monitor query and the grab:
        // the monitor is asked for again, and the grab tried again, at the next turn, which
        // counts as a change.
        auto ahora = x11::monitor_principal(d);
        if (!otro && ahora && *ahora == *mon)
          return ManejadorError{"no se pudo leer el cuadro: el servidor X rechazo la lectura de la pantalla"}.error();
        releer = true;
        mostrado = {};
        continue;
      }
    }
    primera = false;
    const bool movio = puntero.leer(imagen_nueva);
    if (x11::conexion_perdida(d)) {
      man.cerrada();
      return {};
    }
    // The grab itself becomes the frame; an unchanged one goes back to the reserve.
    if (hubo_cambio(bloque.get(), mostrado, mon->ancho, mon->alto) || movio) {
      mostrado = dibujar_puntero(bloque, mon->ancho, mon->alto, puntero, mon->x, mon->y);
      const std::size_t largo = 4 * static_cast<std::size_t>(mon->ancho) * mon->alto;
      man.cuadro(Cuadro{Pixeles(std::move(bloque), largo), mon->ancho, mon->alto});
    }
    bloque.reset();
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

void preparar_bloque_previo(std::uint32_t ancho, std::uint32_t alto) {
  if (ancho > 0 && alto > 0) previos().preparar(ancho, alto);
}

void soltar_bloque_previo() { previos().soltar(); }

}  // namespace captura
