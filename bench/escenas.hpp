// Screens for the benchmarks, drawn on the current DISPLAY by the benchmark program itself re-run
// as a child with `--escena NAME`:
//   ligera: a terminal window that types one line a second, plus a clock (xclock -update 1);
//   pesada: a full-screen terminal scrolling text (40 lines a second, like a build log);
//   tecleo: a terminal (as large as the light one) full of text from the start that takes a new line every 180 ms
//           (someone working in a shell: about 5.5 pictures a second, each key frame a whole
//           screen of text).
// In the program's main:   if (auto r = escenas::si_es_hija(argc, argv)) return *r;
// and where a scene is wanted:   escenas::Escena e("pesada");   (stopped with the object)
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace escenas {

// Starts a program (PATH searched); its pid, or -1.
inline pid_t lanzar(const std::vector<std::string>& args) {
  const pid_t p = fork();
  if (p == 0) {
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  return p;
}

inline void terminar(pid_t p) {
  if (p <= 0) return;
  kill(p, SIGTERM);
  int st;
  waitpid(p, &st, 0);
}

inline std::string linea_de_texto(unsigned& semilla, std::size_t largo) {
  static const char kPalabras[][16] = {"make",  "[ 42%]", "Building", "CXX",     "object", "src/red.cpp.o",
                                       "-O2",   "ld:",    "warning",  "include", "cmake",  "ninja:",
                                       "tests", "passed", "0x7ffd",   "=>",      "ok",     "Linking"};
  std::string s;
  while (s.size() < largo) {
    semilla = semilla * 1103515245u + 12345u;
    s += kPalabras[(semilla >> 16) % (sizeof kPalabras / sizeof kPalabras[0])];
    s += ' ';
  }
  s.resize(largo);
  return s;
}

// The child's body: draws scene `cual` until it is killed. 1 when the display cannot be opened.
inline int dibujar(const std::string& cual) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int s = DefaultScreen(d);
  const bool pesada = cual == "pesada";
  const bool tecleo = cual == "tecleo";
  const int x = pesada ? 0 : 60, y = pesada ? 0 : tecleo ? 60 : 560;
  const int w = pesada ? DisplayWidth(d, s) : tecleo ? std::min(1000, DisplayWidth(d, s) - 120) : 1000;
  const int h = pesada ? DisplayHeight(d, s) : tecleo ? std::min(420, DisplayHeight(d, s) - 120) : 420;
  Window v = XCreateSimpleWindow(d, RootWindow(d, s), x, y, w, h, 0, WhitePixel(d, s), BlackPixel(d, s));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  XChangeWindowAttributes(d, v, CWOverrideRedirect, &a);
  XMapRaised(d, v);
  XFontStruct* f = XLoadQueryFont(d, "fixed");
  GC gc = XCreateGC(d, v, 0, nullptr);
  XSetForeground(d, gc, 0xD0D0D0);
  XSetBackground(d, gc, 0);
  if (f) XSetFont(d, gc, f->fid);
  const int alto_linea = f ? f->ascent + f->descent : 13;
  const int filas = h / alto_linea;
  // Heavy: 300 characters a line at 1920 pixels, as many more as a wider screen takes.
  const std::size_t largo = pesada ? static_cast<std::size_t>(w) * 300 / 1920 : tecleo ? static_cast<std::size_t>(w) / 7 : 70;
  unsigned semilla = 1;
  int fila = 0;
  if (tecleo) {
    for (; fila < filas - 1; ++fila) {
      const std::string t = "$ " + linea_de_texto(semilla, largo);
      XDrawImageString(d, v, gc, 4, fila * alto_linea + (f ? f->ascent : 10), t.c_str(), static_cast<int>(t.size()));
    }
  }
  XSync(d, False);
  const auto paso = pesada ? std::chrono::milliseconds(25) : tecleo ? std::chrono::milliseconds(180) : std::chrono::milliseconds(1000);
  auto siguiente = std::chrono::steady_clock::now();
  for (;;) {
    const std::string t = "$ " + linea_de_texto(semilla, largo);
    if (fila >= filas) {
      XCopyArea(d, v, v, gc, 0, alto_linea, w, (filas - 1) * alto_linea, 0, 0);
      XClearArea(d, v, 0, (filas - 1) * alto_linea, w, alto_linea, False);
      fila = filas - 1;
    }
    XDrawImageString(d, v, gc, 4, fila * alto_linea + (f ? f->ascent : 10), t.c_str(), static_cast<int>(t.size()));
    ++fila;
    XFlush(d);
    siguiente += paso;
    std::this_thread::sleep_until(siguiente);
  }
}

// The scene's exit status when this process is the drawing child, nothing otherwise.
inline std::optional<int> si_es_hija(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--escena") return dibujar(argv[2]);
  return std::nullopt;
}

// Scene `cual` on the current DISPLAY while the object lives; drawing has begun when the
// constructor returns.
class Escena {
 public:
  explicit Escena(const std::string& cual) {
    hijos_.push_back(lanzar({"/proc/self/exe", "--escena", cual}));
    if (cual == "ligera") hijos_.push_back(lanzar({"xclock", "-update", "1", "-geometry", "300x300+1500+60"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  Escena(const Escena&) = delete;
  Escena& operator=(const Escena&) = delete;
  ~Escena() {
    for (pid_t h : hijos_) terminar(h);
  }

 private:
  std::vector<pid_t> hijos_;
};

}  // namespace escenas
