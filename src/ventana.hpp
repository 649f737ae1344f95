// The agent's only window: Dear ImGui on a GLFW window with OpenGL 3.
//
// Every frame copies the shared view state once and describes the whole window from
// that copy; the window talks to the network thread only through `estado::Orden` on
// `ordenes` and never waits for an answer. The per-frame code (Ventana::update) runs
// between ImGui::NewFrame and ImGui::Render and needs no native window: what it asks
// of the window system goes through `Plataforma`, so it can run headless.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun.hpp"
#include "estado.hpp"

namespace ventana {

using Reloj = std::chrono::steady_clock;

// The window's title, and the application's name (the window's class for the window system).
inline constexpr const char* kTitulo = "Tolmira · Ayuda remota";
inline constexpr const char* kAplicacion = "Tolmira";

// An opaque sRGB colour of the palette.
constexpr ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------
enum class Familia : std::uint8_t { Proporcional, Semi, Negrita, Mono, MonoNegrita };

class Letras {
 public:
  // The font of a family at a size in points (the nearest registered size).
  ImFont* fuente(Familia f, float tam) const;
  // Where each font came from: data name ("segoe", …) → absolute file path.
  const std::map<std::string, std::string>& origenes() const { return origenes_; }

 private:
  friend Letras preparar_letras(ImGuiIO& io);
  std::map<std::string, std::string> datos_;  // read once; the atlas reads them
  std::map<std::string, std::string> origenes_;
  std::map<std::pair<Familia, int>, ImFont*> fuentes_;  // size in tenths of a point
};

// Reads the font files (the Windows ones in $WINDIR/Fonts when WINDIR names an absolute
// folder that has them, else their installed substitutes found through fontconfig) and
// registers every family at every size the window uses in io.Fonts. Logs
// "Sin la letra {}: {}" for a font that has no file at all. The atlas is not built yet.
Letras preparar_letras(ImGuiIO& io);
// The light theme with the window's colours and spacing.
void preparar_estilo(ImGuiStyle& estilo);

// ---------------------------------------------------------------------------
// Pure pieces of the frame
// ---------------------------------------------------------------------------
// Inserts one space before every character (not byte) whose index is a positive
// multiple of n: "123456789", 3 → "123 456 789".
std::string agrupar(std::string_view texto, std::size_t n);
// A session's elapsed time: "mm:ss" below one hour, "h:mm:ss" from then on.
std::string duracion(std::chrono::seconds t);
// A transfer row's status label ("mandando 40%", "guardado", …).
std::string etiqueta_de(const estado::Transferencia& t);
// The last `n` rows, newest first.
std::vector<estado::Transferencia> ultimas(const std::vector<estado::Transferencia>& filas, std::size_t n);

// The copy-button slot: which card was copied last, and when.
using Copiado = std::optional<std::pair<std::string, Reloj::time_point>>;
// Whether the card labelled `etiqueta` shows "Copiado" at `ahora` (less than 1.5 s after its copy).
bool esta_copiado(const Copiado& c, std::string_view etiqueta, Reloj::time_point ahora);

// The decoded window icon (RGBA, 8 bits a channel).
struct Icono {
  int ancho = 0;
  int alto = 0;
  std::vector<unsigned char> rgba;
};
comun::Resultado<Icono> decodificar_icono(const unsigned char* png, std::size_t n);

// Runs the native open-file dialog titled `titulo` (zenity, else kdialog, each as a
// child process with an argument vector) and returns the chosen path; nothing when the
// user cancels or no dialog program is installed (that is logged). Blocks until it closes.
std::optional<std::string> elegir_archivo(const std::string& titulo);

// ---------------------------------------------------------------------------
// Drawing helpers (current ImGui window, at the layout cursor)
// ---------------------------------------------------------------------------
enum class Boton : std::uint8_t { Principal = 0, Peligro = 1, Secundario = 2 };

// A text with its size (points), colour and family.
struct TextoConEstilo {
  std::string texto;
  float tam = 14.0f;
  ImU32 color = rgb(22, 38, 29);
  Familia familia = Familia::Proporcional;
};
TextoConEstilo semi(std::string texto, float tam, ImU32 color);
TextoConEstilo negrita(std::string texto, float tam, ImU32 color);

// What a painted button reports.
struct Respuesta {
  bool encima = false;   // hovered
  bool apretado = false; // a pointer button is held down on it
  bool clic = false;     // clicked (or activated from the keyboard)
};

// ---------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------
// What a frame asks of the window system. The GLFW window implements it; tests record it.
class Plataforma {
 public:
  virtual ~Plataforma() = default;
  virtual void fijar_tamano(int ancho, int alto) = 0;
  virtual void restaurar() = 0;       // leave the minimised state
  virtual void enfocar() = 0;         // take keyboard focus
  virtual void pedir_atencion() = 0;  // ask for the user's attention
  // Starts the file picker on a short-lived thread of its own with its own sender.
  virtual void pedir_archivo(estado::EmisorOrdenes ordenes, std::string sesion) = 0;
};

// Key input held for the frames. ImGui reads each key's state once a frame, so a key that
// went down and up between two frames would never be seen pressed. The window's key and
// character events wait here in their order, and each frame takes its share (`repartir`):
// no key goes down or up twice in one frame, and no character comes after a key press in
// the same frame (a frame takes its characters before its keys). A burst of taps is so
// played out over the frames that follow.
struct Pulsacion {
  enum class Tipo : std::uint8_t { Baja, Sube, Repite, Caracter };
  Tipo tipo = Tipo::Baja;
  int tecla = -1;         // GLFW key code; -1 for a key GLFW does not know, or a character
  int codigo = 0;         // the scancode
  int mods = 0;           // GLFW modifier bits
  unsigned caracter = 0;  // the character's code point (Tipo::Caracter)
};

class ColaDeTeclas {
 public:
  static constexpr std::size_t kMaximo = 256;
  explicit ColaDeTeclas(std::function<void(const Pulsacion&)> dar) : dar_(std::move(dar)) {}
  // Keeps one event. With kMaximo already waiting, those are handed on at once first, as
  // they would be without the queue (quick taps among them may go unseen); that is logged.
  void guardar(const Pulsacion& p);
  // Hands on, in order, what this frame may take; with `caracteres` false it stops at the
  // first character.
  void repartir(bool caracteres = true);
  bool vacia() const { return cola_.empty(); }

 private:
  std::function<void(const Pulsacion&)> dar_;
  std::deque<Pulsacion> cola_;
};

// This frame's input besides what ImGui reads itself.
struct Entrada {
  Reloj::time_point ahora = Reloj::now();
  std::vector<std::string> soltados;  // paths of files dropped on the window, in order
};

// Which screen the last frame drew.
enum class Pantalla : std::uint8_t { Ninguna, Conectando, Listo, Solicitud, EnSesion, SinConexion };

class Ventana {
 public:
  Ventana(estado::VistaCompartida vista, estado::EmisorOrdenes ordenes, const Letras& letras, Plataforma& plataforma);

  // Opens the window and runs it on the calling thread until the user closes it.
  // Fails when the window or its OpenGL context cannot be created.
  static comun::Hecho correr(estado::VistaCompartida vista, estado::EmisorOrdenes ordenes);

  // One frame, between ImGui::NewFrame and ImGui::Render. Returns after how long the
  // next frame is due; nothing when no frame should be drawn before the next input.
  std::optional<std::chrono::milliseconds> update(const Entrada& entrada);

  // While the window cannot be seen: follows the state as a frame would (session start,
  // size, attention on a new request) without drawing anything. Returns when to look again.
  std::optional<std::chrono::milliseconds> vigilar(const Entrada& entrada);

  // Puts a command on `ordenes` without waiting; logs and drops it when the network thread is gone.
  void mandar(estado::Orden orden);

  // The file picker's thread body: opens the dialog and sends the chosen path as
  // `Orden::MandarArchivo` for `sesion`; a closed channel drops the path silently.
  static void pedir_archivo(estado::EmisorOrdenes ordenes, std::string sesion);

  // What the last frame showed (for tests and diagnostics).
  Pantalla pantalla() const { return pantalla_; }
  const std::vector<std::string>& textos() const { return textos_; }
  // The screen rectangle of the last frame's button or field with this text.
  std::optional<std::pair<ImVec2, ImVec2>> zona(std::string_view texto) const;
  const std::string& texto() const { return texto_; }
  // The chat field is getting the keyboard focus back after a line was sent: the next frame
  // would drop what is typed, so the window keeps its characters for a later one.
  bool devolviendo_foco() const { return devolviendo_foco_; }

 private:
  static constexpr std::chrono::milliseconds kRepintado{120};
  static constexpr std::chrono::milliseconds kRepintadoEnSesion{50};
  static constexpr float kAltoCabecera = 62;
  static constexpr float kMinimoConversacion = 80;  // about two short bubbles

  void seguir_estado(const estado::Estado& e, const std::vector<std::string>& soltados);
  void dibujar(const estado::Vista& v);
  float panel_de_sesion(const estado::Vista& v, const std::string& sesion, float W, float fondo);
  float alto_de_archivos(const estado::Vista& v, float W);
  void medida(float& guardada, float nueva);
  void cabecera(const estado::Vista& v, ImVec2 p0, ImVec2 p1);
  void pie(const estado::Vista& v, ImVec2 p0, ImVec2 p1);
  void centro(const estado::Vista& v, ImVec2 p0, ImVec2 p1);
  void conectando(float alto_disponible);
  void listo(const estado::Vista& v, float fondo);
  void solicitud(const std::string& s, float fondo);
  void en_sesion(const estado::Vista& v, float fondo);
  void sin_conexion(const std::string& m, float fondo);

  void archivos_de_sesion(const estado::Vista& v);
  void acciones_de_sesion(const estado::Vista& v, const std::string& sesion);
  void oferta_pendiente(const estado::Transferencia& t);
  void lista_de_archivos(const estado::Transferencia& t);
  void fila_de_escribir(const estado::Vista& v, float alto);
  void conversacion(const estado::Vista& v, float fondo);
  void alturas_de_burbujas(const std::vector<estado::LineaChat>& chat, float maximo);
  void dato(const char* etiqueta, const std::string& mostrado, const std::string& crudo);

  // Drawing primitives bound to this window's fonts and its per-frame records.
  float etiqueta(const TextoConEstilo& t, float ancho, bool centrar = false);
  float etiqueta_cortada(const TextoConEstilo& t, float ancho);
  Respuesta boton_bajo(const std::string& texto, Boton tipo, float ancho, float alto);
  // Records the button just submitted (named `nombre`, drawn over a–b) and returns its
  // click: a pointer press or release counts only where the previous frame, the one the
  // user saw, showed this button.
  bool tomar_clic(const std::string& nombre, bool clic, ImVec2 a, ImVec2 b);
  void nota(const std::string& texto);
  float alto_nota(const std::string& texto, float ancho) const;
  void vineta(const std::string& texto, ImU32 color);
  void burbuja(const std::string& texto, ImU32 relleno, ImU32 color, float ancho_max, bool a_la_derecha);
  void pildora(const estado::Estado& e, ImVec2 derecha_centro);
  ImVec2 medir(const TextoConEstilo& t, float ancho) const;

  // Fields of the window object.
  estado::VistaCompartida vista_;
  estado::EmisorOrdenes ordenes_;
  std::optional<std::pair<std::string, Reloj::time_point>> sesion_;
  std::optional<std::string> ultima_solicitud_;
  std::string texto_;
  Copiado copiado_;
  bool estaba_en_sesion_ = false;

  const Letras& letras_;
  Plataforma& plataforma_;
  Reloj::time_point ahora_{};
  bool reenfocar_ = false;           // give the chat field the focus back next frame
  bool devolviendo_foco_ = false;    // the next frame is one without the field's focus, or the one that gives it
  // Heights measured in the last frame that the layout of the next one builds on (the
  // session panel's file area is measured in the frame that draws it).
  float alto_abajo_ = 0;      // the session panel's chat row, end button and its note
  float minimo_centro_ = 0;   // what the central panel needs in a session: banner, duration, conversation
  bool medida_cambio_ = false;  // a measured height changed: draw again at once
  // The conversation's bubbles: each line's text and height at the width they were measured for.
  struct Burbuja {
    std::string texto;
    float alto = 0;
  };
  std::vector<Burbuja> burbujas_;
  float ancho_burbujas_ = -1;
  Pantalla pantalla_ = Pantalla::Ninguna;
  std::vector<std::string> textos_;
  std::vector<std::pair<std::string, std::pair<ImVec2, ImVec2>>> zonas_;
  // The buttons' visible parts (inside their clipping), this frame's and the last frame's.
  std::vector<std::pair<std::string, std::pair<ImVec2, ImVec2>>> a_la_vista_, vistas_antes_;
};

}  // namespace ventana
