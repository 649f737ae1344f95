// The window: Dear ImGui on GLFW and OpenGL 3. What each screen shows is drawn here from
// one copy of the view state a frame; the window's commands leave as `estado::Orden`.
//
// Sections, in order:
// - Palette, layout (`Limite`, `Fila`, the framed box `Marco`) and text wrapping;
// - Fonts: the files read (the Windows ones or their fontconfig substitutes) and
//   registered at every size (`preparar_letras`), the theme (`preparar_estilo`);
// - Pure pieces: grouping, durations, labels, the icon, the file picker (`elegir_archivo`,
//   on a short-lived thread of its own);
// - Drawing helpers and the window's drawing primitives (labels, buttons, notes, bubbles,
//   the clicks a frame takes: `tomar_clic`);
// - The frame: `Ventana::update`, the header and footer, one screen per state (connecting,
//   ready, the consent request, the session, the failure screen);
// - The session panel: files, the offer waiting for an answer, the conversation;
// - The native window: GLFW, the key events held for the frames (`ColaDeTeclas`),
//   `PlataformaGlfw` and `Ventana::correr`.
#include "ventana.hpp"

#include <GLFW/glfw3.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "intercambio.hpp"
#include "registro.hpp"
#include "senal.hpp"
#include "x11.hpp"

// The process environment, handed unchanged to each dialog program that `ejecutar` starts.
extern char** environ;

namespace recursos {
// The window icon as PNG bytes; `correr` decodes it with `decodificar_icono` and sets it on the
// window.
extern const std::uint8_t kIconoPng[];
// Byte count of `kIconoPng`; it is passed to stb_image as an int.
extern const std::size_t kIconoPngTam;
}  // namespace recursos

namespace ventana {
namespace {

// Logger target for this file; the GLFW callbacks also pass it to `registro::desde_c`.
constexpr const char* kObjetivo = "tolmira_agente::ventana";
// Looked up on every call rather than cached, so it returns whatever logger `registro` holds for
// the target at that moment.
std::shared_ptr<spdlog::logger> log() { return registro::de(kObjetivo); }

// ---------------------------------------------------------------------------
// Palette
// ---------------------------------------------------------------------------
constexpr ImU32 kTexto = rgb(22, 38, 29);
// Secondary text: subtitles, field captions, transfer states and the bullets of the consent list.
constexpr ImU32 kSecundario = rgb(91, 111, 100);
// Faint text: the footer, hints, the empty-chat text and the "saved in" lines.
constexpr ImU32 kApagado = rgb(141, 156, 148);
// Background of the centre area, the footer and the session panel; also the hovered fill of
// secondary buttons and the GL clear colour.
constexpr ImU32 kPanel = rgb(244, 247, 245);
constexpr ImU32 kBlanco = rgb(255, 255, 255);
constexpr ImU32 kBorde = rgb(221, 230, 224);
constexpr ImU32 kVerde = rgb(16, 138, 76);
// Hovered fill of the green main button.
constexpr ImU32 kVerdeEncima = rgb(11, 109, 59);
// Note background; the copy button also uses it while hovered or just after a copy.
constexpr ImU32 kNotaFondo = rgb(233, 246, 238);
constexpr ImU32 kNotaBorde = rgb(191, 227, 205);
// Fill of the logo tile in the header.
constexpr ImU32 kLogo = rgb(30, 154, 87);
constexpr ImU32 kAvisoFondo = rgb(255, 244, 223);
constexpr ImU32 kAvisoTinta = rgb(168, 106, 12);
constexpr ImU32 kRojo = rgb(194, 54, 43);
// Hovered fill of the red danger button.
constexpr ImU32 kRojoEncima = rgb(163, 42, 33);
constexpr ImU32 kRojoClaro = rgb(253, 236, 234);
// Light text on the red session banner.
constexpr ImU32 kRojoTexto = rgb(255, 225, 222);
// Fill of the other side's chat bubbles and the track of the progress bars.
constexpr ImU32 kBurbujaOtro = rgb(234, 239, 236);

// Float form of a packed colour, which is what ImGui style colours and `ImGui::PushStyleColor`
// take.
ImVec4 v4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// The colour faded like the rest of a disabled row.
ImU32 alfa(ImU32 c) {
  // Global style alpha; BeginDisabled lowers it, so rows drawn straight onto the draw list fade
  // like ImGui's own widgets.
  const float a = ImGui::GetStyle().Alpha;
  // Full opacity leaves the colour untouched, which is the common case and avoids rounding.
  if (a >= 1.0f) return c;
  const unsigned orig = (c >> IM_COL32_A_SHIFT) & 0xFF;
  // Scales the alpha byte with rounding: an opaque colour (255) under a style alpha of 0.6 gets
  // 255·0.6+0.5 = 153.5, stored as 153.
  const auto nuevo = static_cast<unsigned>(static_cast<float>(orig) * a + 0.5f);
  // Only the alpha byte is replaced; red, green and blue stay as they were.
  return (c & ~IM_COL32_A_MASK) | (nuevo << IM_COL32_A_SHIFT);
}

// ---------------------------------------------------------------------------
// Layout: the right edge of the current area (ImGui's own content region does
// not narrow inside groups) and a few cursor moves.
// ---------------------------------------------------------------------------
float g_derecha = 0;

// Narrows `g_derecha` for a scope and restores it on exit, so nested areas (a framed box inside
// the session panel, the conversation child) stack their right edges.
class Limite {
 public:
  // The previous edge is saved before it is overwritten, so destruction in reverse order puts back
  // each outer edge in turn.
  explicit Limite(float derecha) : antes_(g_derecha) { g_derecha = derecha; }
  // Runs at scope exit even on early return, so no path leaves a narrowed edge for the next frame.
  ~Limite() { g_derecha = antes_; }
  // Not copyable: a copy would restore the saved edge twice.
  Limite(const Limite&) = delete;
  Limite& operator=(const Limite&) = delete;

 private:
  // The right edge in force before this scope.
  float antes_;
};

// Screen coordinates, as the draw list uses; all the layout below works in screen space.
ImVec2 cursor() { return ImGui::GetCursorScreenPos(); }
// A point on the nearest whole pixel: 1-point outlines drawn from there cover one row and
// one column of pixels instead of smearing over two.
ImVec2 entero(ImVec2 p) { return ImVec2(std::floor(p.x + 0.5f), std::floor(p.y + 0.5f)); }
// Width from the cursor to the current right edge; zero, never negative, when the cursor is
// already past it.
float disponible() { return std::max(0.0f, g_derecha - cursor().x); }
// Extra space in the layout's direction, on top of the item spacing.
void avanzar(float n) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + n); }
// Horizontal gap ImGui puts between items; 8 after `preparar_estilo`.
float espacio_x() { return ImGui::GetStyle().ItemSpacing.x; }
// Vertical gap between items; 6 after `preparar_estilo`.
float espacio_y() { return ImGui::GetStyle().ItemSpacing.y; }

// A row of items centred vertically on a height known beforehand.
class Fila {
 public:
  // Remembers where the row starts (x and top) and its height; items are then placed by explicit
  // cursor moves, not by ImGui's layout.
  explicit Fila(float alto) : x0_(cursor().x), x_(x0_), y_(cursor().y), alto_(alto) {}
  // Places the cursor for the next item of height h and moves past its width w.
  ImVec2 poner(float w, float h) {
    // Top of the item so it is centred vertically: in a 34-high row a 16-high item goes 9 points
    // down, rounded to a whole pixel.
    const ImVec2 p = entero(ImVec2(x_, y_ + (alto_ - h) * 0.5f));
    ImGui::SetCursorScreenPos(p);
    // Moves the next slot past this item's width plus the item spacing.
    x_ += w + espacio_x();
    return p;
  }
  // Extra horizontal gap between two items, on top of the spacing `poner` adds.
  void avanzar(float n) { x_ += n; }
  // Where the next item would start.
  float x() const { return x_; }
  // Width still left on the row up to the current right edge, never negative.
  float resto() const { return std::max(0.0f, g_derecha - x_); }
  // Ends the row: the cursor goes under it.
  void cerrar() {
    // Items were placed with explicit cursor moves, so ImGui's own layout does not know the row's
    // extent; going back to the row start and reserving a box of its full width and height puts
    // the cursor underneath.
    ImGui::SetCursorScreenPos(ImVec2(x0_, y_));
    // The reservation spans up to the current right edge, whatever the items' real widths are.
    ImGui::Dummy(ImVec2(std::max(0.0f, g_derecha - x0_), alto_));
  }

 private:
  float x0_, x_, y_, alto_;
};

// A framed box: the content is drawn first (on a second draw channel), then the
// frame is painted under it once its size is known.
class Marco {
 public:
  // The last four arguments are the inner paddings (left, right, top, bottom). `limite_` narrows
  // the right edge to the inner side; it is declared after `p0_` and `ancho_`, which it is
  // computed from, so that member order must be kept.
  Marco(ImU32 relleno, ImU32 borde, float radio, float izq, float der, float arr, float aba)
      : relleno_(relleno), borde_(borde), radio_(radio), aba_(aba), dl_(ImGui::GetWindowDrawList()),
        p0_(entero(cursor())), ancho_(std::floor(disponible())), limite_(p0_.x + ancho_ - der) {
    // Two channels: the content goes on channel 1, and the frame is later drawn on channel 0 so
    // that it ends up beneath the content.
    partido_.Split(dl_, 2);
    // Everything drawn until the destructor lands on the upper channel.
    partido_.SetCurrentChannel(dl_, 1);
    ImGui::SetCursorScreenPos(ImVec2(p0_.x + izq, p0_.y + arr));
    // A group, so the content's extent can be read back as one item once it ends.
    ImGui::BeginGroup();
  }
  // Closes the group, paints the frame under it, merges the channels and reserves the whole box so
  // later items go below it.
  ~Marco() {
    ImGui::EndGroup();
    // Height = bottom of the content minus the box top plus the bottom padding, rounded up; for
    // example content ending 57.3 below the top with 12 of padding gives 70.
    const float alto = std::ceil(ImGui::GetItemRectMax().y - p0_.y + aba_);
    partido_.SetCurrentChannel(dl_, 0);
    // The full available width is always used, not the content's width.
    const ImVec2 p1(p0_.x + ancho_, p0_.y + alto);
    dl_->AddRectFilled(p0_, p1, alfa(relleno_), radio_);
    // A 1-point outline on the whole-pixel corner taken in the constructor.
    dl_->AddRect(p0_, p1, alfa(borde_), radio_, 0, 1.0f);
    // After the merge the frame's commands come before the content's in the draw list.
    partido_.Merge(dl_);
    // Back to the top-left corner to reserve the box as one item.
    ImGui::SetCursorScreenPos(p0_);
    ImGui::Dummy(ImVec2(ancho_, alto));
  }
  Marco(const Marco&) = delete;
  Marco& operator=(const Marco&) = delete;

 private:
  // Fill and border colours; both are faded by `alfa` when drawn.
  ImU32 relleno_, borde_;
  // Corner radius and the bottom padding, which is only needed at the end.
  float radio_, aba_;
  // Draw list of the window current at construction; the split and merge must use this same list.
  ImDrawList* dl_;
  // Top-left of the box on whole pixels.
  ImVec2 p0_;
  // Box width: the available width at construction, rounded down.
  float ancho_;
  // Restores the outer right edge when the box is destroyed, after the destructor body has run.
  Limite limite_;
  // Splits the draw list into the two channels and merges them back.
  ImDrawListSplitter partido_;
};

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------
using Trozo = std::pair<const char*, const char*>;

// The character that starts at `q`, before `fin`.
const char* tras_caracter(const char* q, const char* fin) {
  // Moves past one UTF-8 sequence; the length comes from `comun::paso_utf8` on what is left before
  // `fin`.
  return q + comun::paso_utf8(std::string_view(q, static_cast<std::size_t>(fin - q)));
}

// The lines of a text wrapped at `ancho` (no wrapping when ancho <= 0).
std::vector<Trozo> partir(ImFont* f, float tam, const std::string& s, float ancho) {
  // Each line is a pair of pointers into `s`, so `s` must outlive the result.
  std::vector<Trozo> lineas;
  const char* p = s.data();
  const char* fin = p + s.size();
  // CalcWordWrapPositionA takes a scale relative to the font's base size, not a size in points.
  const float escala = tam / f->FontSize;
  // `p <= fin` gives an empty text one empty line, and a text ending in a newline a last empty
  // line: "a\n" yields "a" and "".
  while (p <= fin) {
    // Hard line breaks are split first; wrapping then works inside each of these segments.
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(fin - p)));
    if (!eol) eol = fin;
    // With no width, or on an empty segment, the segment becomes a single line.
    if (ancho > 0 && p < eol) {
      const char* q = p;
      while (q < eol) {
        // The point up to which a line fits in `ancho`, as ImGui's word wrap finds it.
        const char* corte = f->CalcWordWrapPositionA(escala, q, eol, ancho);
        // When not even one glyph fits (a narrow area, or a long word at the start), one whole
        // character is taken anyway, so the loop always advances.
        if (corte <= q) corte = tras_caracter(q, eol);
        // The line keeps any blanks at its end; `ancho_de` leaves them out when measuring.
        lineas.emplace_back(q, corte);
        q = corte;
        while (q < eol && (*q == ' ' || *q == '\t')) ++q;
      }
    } else {
      lineas.emplace_back(p, eol);
    }
    // Stops at the last segment; otherwise continues after the newline.
    if (eol == fin) break;
    p = eol + 1;
  }
  return lineas;
}

// Width of one line in points at size `tam`.
float ancho_de(ImFont* f, float tam, const char* a, const char* b) {
  // Trailing blanks take no room in a line that wraps there.
  while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
  // No wrapping here: the line was already cut by `partir`.
  return f->CalcTextSizeA(tam, FLT_MAX, 0.0f, a, b).x;
}

// Whether the text holds anything but Unicode white space.
bool tiene_contenido(const std::string& s) { return !comun::recortar(s).empty(); }

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------
struct DefLetra {
  const char* nombre;    // font data name
  const char* archivo;   // the Windows file
  const char* sustituto; // installed family used in its place
  int peso;              // fontconfig weight of the substitute
};

// Five font files, each read once in `preparar_letras`; it matches them by data name, not by their
// position in this table.
constexpr DefLetra kLetras[] = {
    {"segoe", "segoeui.ttf", "Open Sans", FC_WEIGHT_REGULAR},
    {"segoe-semi", "seguisb.ttf", "Open Sans", FC_WEIGHT_SEMIBOLD},
    {"segoe-negrita", "segoeuib.ttf", "Open Sans", FC_WEIGHT_BOLD},
    {"consolas", "consola.ttf", "DejaVu Sans Mono", FC_WEIGHT_REGULAR},
    {"consolas-negrita", "consolab.ttf", "DejaVu Sans Mono", FC_WEIGHT_BOLD},
};

// The window's own texts: Latin-1, the punctuation and arrows they use, and the
// replacement character that stands in for anything the atlas lacks.
const ImWchar kRangosPropios[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2026, 0x2026, 0x2191, 0x2191,
                                  0x2193, 0x2193, 0xFFFD, 0xFFFD, 0};

// Texts from outside (chat lines both ways, the line being typed, file names, notices,
// messages, the machine's name) are drawn only in the proportional family. Its atlas
// holds what people type in Spanish and Portuguese and what phones, word processors and
// PDFs put in on their own: accented Latin letters (decomposed ones too), typographic
// quotes, dashes and bullets, currencies, fractions, superscripts, arrows, the common
// mathematical signs, ligatures and a few symbols.
const ImWchar* rangos_de_fuera() {
  // Built once on first use and kept in a static for the program's life; ImGui keeps the ranges
  // pointer until the atlas is built, so it must not go away.
  static const ImVector<ImWchar> rangos = [] {
    static const ImWchar kBloques[] = {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x02B0, 0x036F,  // spacing modifier letters, combining diacritical marks
        0x2000, 0x20CF,  // General Punctuation, superscripts and subscripts, Currency Symbols
        0x2100, 0x21FF,  // letterlike symbols, number forms, arrows
        0xFB00, 0xFB06,  // Latin ligatures (ﬁ, ﬂ in text copied from PDFs)
        0xFFFD, 0xFFFD,  // the replacement character
        0,
    };
    // The builder merges the blocks and the loose characters into one sorted list of ranges.
    ImFontGlyphRangesBuilder b;
    b.AddRanges(kBloques);
    // Each UTF-8 character in these literals is added as a single code point.
    b.AddText("−×÷±≤≥≠≈∞√∑∆∂∫µΩπ°"  // mathematics
              "■□▪▫●○◦◆◇▲►▼◄▶◀"     // list marks and shapes
              "✓✔✗✘★☆♥❤☺☹☎✉✂⚠");   // common symbols
    ImVector<ImWchar> r;
    // The result ends with the terminating zero that ImGui expects.
    b.BuildRanges(&r);
    return r;
  }();
  return rangos.Data;
}

// Sizes (tenths of a point) at which each family is drawn somewhere in the window.
const std::vector<std::pair<Familia, std::vector<int>>>& tamanos() {
  // Tenths of a point, so sizes are exact integer keys; `Letras::fuente` rounds a requested size
  // to tenths and picks the nearest one listed here.
  static const std::vector<std::pair<Familia, std::vector<int>>> t = {
      {Familia::Proporcional, {110, 115, 120, 125, 130, 135, 140}},
      {Familia::Semi, {115, 125, 130, 140, 150, 160, 180, 200, 210}},
      {Familia::Negrita, {160, 180}},
      {Familia::Mono, {140}},
      {Familia::MonoNegrita, {140, 340}},
  };
  return t;
}

// A font file's bytes; the error in the system's own words, as the log line shows it.
comun::Resultado<std::string> leer_letra(const std::filesystem::path& ruta) {
  // The largest fonts with every script in one file are some 20 MB.
  constexpr std::size_t kMaxLetra = std::size_t{64} << 20;
  // Reading stops at the cap, so an oversized or endless file is not loaded whole.
  auto bytes = comun::leer_archivo(ruta, kMaxLetra);
  // The system's error text, so the warning in `preparar_letras` shows the real cause.
  if (!bytes) return comun::Fallo(comun::texto_original(bytes.error()));
  // An empty file is treated as a failure, so the next candidate is tried.
  if (bytes->empty()) return comun::Fallo("el archivo esta vacio");
  return bytes;
}

// The installed file of a family at a weight, through fontconfig; only an exact
// family and weight match under an absolute path counts.
comun::Resultado<std::string> buscar_instalada(const char* familia, int peso) {
  // Initialisation is repeated on every lookup; fontconfig allows that.
  if (!FcInit()) return comun::Fallo("fontconfig no arranco");
  // The wanted family, weight and an upright slant.
  FcPattern* patron = FcPatternCreate();
  FcPatternAddString(patron, FC_FAMILY, reinterpret_cast<const FcChar8*>(familia));
  FcPatternAddInteger(patron, FC_WEIGHT, peso);
  FcPatternAddInteger(patron, FC_SLANT, FC_SLANT_ROMAN);
  // Configuration and default substitutions complete the pattern before matching, as fontconfig
  // requires.
  FcConfigSubstitute(nullptr, patron, FcMatchPattern);
  FcDefaultSubstitute(patron);
  FcResult res = FcResultNoMatch;
  // fontconfig returns its closest installed font, usually some other family when the wanted one
  // is missing, which is why the checks below follow.
  FcPattern* hallada = FcFontMatch(nullptr, patron, &res);
  // The search pattern is no longer needed once the match exists.
  FcPatternDestroy(patron);
  if (!hallada) return comun::Fallo(std::string("no esta instalada ") + familia);
  // Frees the match on every return below; the strings read from it point into it.
  comun::AlSalir soltar([&] { FcPatternDestroy(hallada); });
  FcChar8* fam = nullptr;
  FcChar8* archivo = nullptr;
  int peso_hallado = -1;
  // A match lacking family, file or weight counts as not installed.
  if (FcPatternGetString(hallada, FC_FAMILY, 0, &fam) != FcResultMatch ||
      FcPatternGetString(hallada, FC_FILE, 0, &archivo) != FcResultMatch ||
      FcPatternGetInteger(hallada, FC_WEIGHT, 0, &peso_hallado) != FcResultMatch)
    return comun::Fallo(std::string("no esta instalada ") + familia);
  // A different family, or the same family at another weight, is refused; only an exact match is
  // returned.
  if (strcasecmp(reinterpret_cast<const char*>(fam), familia) != 0 || peso_hallado != peso)
    return comun::Fallo(std::string("no esta instalada ") + familia + " de peso " + std::to_string(peso));
  // Copied into a std::string before `hallada` is freed.
  std::string ruta(reinterpret_cast<const char*>(archivo));
  // Relative paths are refused, like WINDIR in `carpeta_de_windows`.
  if (ruta.empty() || ruta[0] != '/') return comun::Fallo("fontconfig dio una ruta relativa: " + ruta);
  return ruta;
}

// The folder of the Windows fonts: $WINDIR/Fonts, only when WINDIR is an absolute
// path (a relative one would read fonts from the working directory).
std::optional<std::filesystem::path> carpeta_de_windows() {
  // Absent or relative WINDIR: the Windows fonts are skipped and only the fontconfig substitutes
  // are tried.
  const char* w = std::getenv("WINDIR");
  if (!w || w[0] != '/') return std::nullopt;
  // Each Windows file name in `kLetras` is looked up in this folder.
  return std::filesystem::path(w) / "Fonts";
}

}  // namespace

// Converts the size to tenths and returns the nearest registered size for the family: 12.5 gives
// 125, listed for Semi; Proporcional at 16 gets 140 (distance 20). On a tie the first one found in
// `fuentes_` wins.
ImFont* Letras::fuente(Familia f, float tam) const {
  const int decimas = static_cast<int>(std::lround(tam * 10.0f));
  ImFont* mejor = nullptr;
  // Larger than any gap between the sizes in use.
  int distancia = 1 << 30;
  for (const auto& [clave, fuente] : fuentes_) {
    if (clave.first != f) continue;
    // Distance in tenths of a point.
    const int d = std::abs(clave.second - decimas);
    if (d < distancia) {
      distancia = d;
      mejor = fuente;
    }
  }
  // The family has at least one size registered.
  if (mejor) return mejor;
  // Otherwise the atlas's first font, or none when the atlas is empty.
  return ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
}

// Reads every file it can, builds the fallback chains per family and registers one ImFont per
// family and size. Letras keeps the bytes, because the atlas does not own them.
Letras preparar_letras(ImGuiIO& io) {
  Letras l;
  // Looked up once for all five files.
  const auto carpeta = carpeta_de_windows();
  // The per-file step: the font data name when some file could be read.
  auto cargar = [&](const DefLetra& d) -> std::optional<std::string> {
    std::string error;
    if (carpeta) {
      const auto ruta = *carpeta / d.archivo;
      auto bytes = leer_letra(ruta);
      if (bytes) {
        // The bytes are kept under the data name; `origenes_` records where they came from.
        l.datos_[d.nombre] = std::move(*bytes);
        l.origenes_[d.nombre] = ruta.string();
        return d.nombre;
      }
      // Kept so the warning can show it when the substitute fails too.
      error = bytes.error().mensaje();
    }
    auto ruta = buscar_instalada(d.sustituto, d.peso);
    if (ruta) {
      auto bytes = leer_letra(*ruta);
      if (bytes) {
        l.datos_[d.nombre] = std::move(*bytes);
        l.origenes_[d.nombre] = *ruta;
        return d.nombre;
      }
      error = bytes.error().mensaje();
    } else if (error.empty()) {
      error = ruta.error().mensaje();
    } else {
      // Both attempts failed: both reasons, Windows first, joined by "; ".
      error += "; " + ruta.error().mensaje();
    }
    log()->warn("Sin la letra {}: {}", d.archivo, error);
    return std::nullopt;
  };
  // Fallback chains for the regular and monospaced faces; the weighted faces are heads added in
  // front of them.
  std::vector<std::string> proporcional, monoespacio;
  // Each holds the data name only when its file loaded.
  std::optional<std::string> semi_, negrita_, mono_negrita_;
  for (const auto& d : kLetras) {
    auto r = cargar(d);
    const std::string n = d.nombre;
    // Only a file that loaded joins a chain; a missing one leaves its chain to the fonts after it.
    if (n == "segoe" && r) proporcional.push_back(*r);
    // Kept as an optional: with no semibold file, Semi uses the regular chain as it is.
    if (n == "segoe-semi") semi_ = r;
    if (n == "segoe-negrita") negrita_ = r;
    if (n == "consolas" && r) monoespacio.push_back(*r);
    if (n == "consolas-negrita") mono_negrita_ = r;
  }
  // The toolkit's own fonts that end every list: DejaVu Sans also covers the arrows and
  // the replacement character; when it is missing too, ImGui's built-in font.
  if (auto ruta = buscar_instalada("DejaVu Sans", FC_WEIGHT_REGULAR)) {
    // A font that fontconfig found but that cannot be read is skipped silently.
    if (auto bytes = leer_letra(*ruta)) {
      l.datos_["dejavu"] = std::move(*bytes);
      l.origenes_["dejavu"] = *ruta;
      proporcional.push_back("dejavu");
      monoespacio.push_back("dejavu");
    }
  }
  // Puts the weighted face first so its glyphs are used; the regular chain behind it supplies what
  // it lacks. With every file loaded Semi becomes segoe-semi, segoe, dejavu.
  auto con_cabeza = [](std::optional<std::string> cabeza, std::vector<std::string> resto) {
    if (cabeza) resto.insert(resto.begin(), *cabeza);
    return resto;
  };
  // The chain of each family; Negrita and MonoNegrita follow the same rule as Semi.
  const std::map<Familia, std::vector<std::string>> familias = {
      {Familia::Proporcional, proporcional},
      {Familia::Semi, con_cabeza(semi_, proporcional)},
      {Familia::Negrita, con_cabeza(negrita_, proporcional)},
      {Familia::Mono, monoespacio},
      {Familia::MonoNegrita, con_cabeza(mono_negrita_, monoespacio)},
  };
  // One ImFont per family and listed size; each size gets its own glyph set.
  for (const auto& [familia, decimas] : tamanos()) {
    const auto& lista = familias.at(familia);
    for (const int d : decimas) {
      const float tam = static_cast<float>(d) / 10.0f;
      ImFont* f = nullptr;
      bool primera = true;
      for (const auto& nombre : lista) {
        // Every name in a chain was put into `datos_` when its file loaded, so this lookup finds
        // it.
        auto& bytes = l.datos_.at(nombre);
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;  // Letras keeps the bytes
        // Two horizontal samples per pixel, for smoother text at small sizes.
        cfg.OversampleH = 2;
        // The first file creates the font; the following ones are merged into it and add the
        // glyphs it lacks.
        cfg.MergeMode = !primera;
        // A name for the atlas, such as "segoe 12.5"; longer names are cut to fit the buffer.
        std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", nombre.c_str(), static_cast<double>(tam));
        ImFont* g = io.Fonts->AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), tam, &cfg,
                                                   familia == Familia::Proporcional ? rangos_de_fuera() : kRangosPropios);
        // The ImFont created by the first file, which the merged files add to.
        if (primera) f = g;
        primera = false;
      }
      // No file in the chain loaded: ImGui's built-in font at this size.
      if (!f) {
        ImFontConfig cfg;
        cfg.SizePixels = tam;
        f = io.Fonts->AddFontDefault(&cfg);
      }
      // Keyed by family and tenths, as `fuente` expects.
      l.fuentes_[{familia, d}] = f;
    }
  }
  // The font ImGui widgets use, such as the chat input: proportional at 14.
  io.FontDefault = l.fuente(Familia::Proporcional, 14.0f);
  return l;
}

// Starts from ImGui's light theme and sets the palette colours on top.
void preparar_estilo(ImGuiStyle& estilo) {
  ImGui::StyleColorsLight(&estilo);
  estilo.Colors[ImGuiCol_WindowBg] = v4(kBlanco);
  // Transparent child windows, so the panel fill drawn beneath them shows through.
  estilo.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  estilo.Colors[ImGuiCol_Border] = v4(kBorde);
  estilo.Colors[ImGuiCol_Separator] = v4(kBorde);
  estilo.Colors[ImGuiCol_Text] = v4(kTexto);
  // Text selection in the input field uses the note border colour.
  estilo.Colors[ImGuiCol_TextSelectedBg] = v4(kNotaBorde);
  // The spacing used by every layout helper above.
  estilo.ItemSpacing = ImVec2(8, 6);
}

// ---------------------------------------------------------------------------
// Pure pieces
// ---------------------------------------------------------------------------
std::string agrupar(std::string_view texto, std::size_t n) {
  // Puts a space every `n` code points (not bytes): "ABCDEFG" with n = 3 gives "ABC DEF G"; with n
  // = 0 the text is copied without spaces.
  std::string r;
  std::size_t indice = 0;
  for (std::size_t i = 0; i < texto.size();) {
    // Each step takes one whole UTF-8 sequence, so a multi-byte character is never split by a
    // space.
    const std::size_t largo = comun::paso_utf8(texto.substr(i));
    if (n > 0 && indice > 0 && indice % n == 0) r.push_back(' ');
    r.append(texto.substr(i, largo));
    i += largo;
    ++indice;
  }
  return r;
}

// Negative durations show as zero. Under an hour "MM:SS" (59 s gives "00:59"); from an hour on
// "H:MM:SS" (3725 s gives "1:02:05").
std::string duracion(std::chrono::seconds t) {
  const long long s = std::max<long long>(0, t.count());
  char b[32];
  if (s < 3600)
    std::snprintf(b, sizeof b, "%02lld:%02lld", s % 3600 / 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
  return b;
}

std::string etiqueta_de(const estado::Transferencia& t) {
  using E = estado::EstadoTransferencia;
  // Percentage using a 128-bit product, so hecho·100 cannot overflow 64 bits: hecho 512 of tamano
  // 2048 gives 25. A zero size shows 0 %.
  const std::uint64_t p = t.tamano == 0 ? 0 : static_cast<std::uint64_t>(
                                                  static_cast<unsigned __int128>(t.hecho) * 100 / t.tamano);
  switch (t.estado) {
    case E::EsperandoRespuesta: return "esperando respuesta";
    case E::Mandando: return "mandando " + std::to_string(p) + "%";
    case E::Llegando: return "llegando " + std::to_string(p) + "%";
    // Incoming files are "saved", outgoing ones "delivered".
    case E::Entregado: return t.entrante ? "guardado" : "entregado";
    case E::NoAceptado: return "no lo aceptaron";
    case E::Cancelado: return "cancelado";
  }
  // For a value outside the listed states.
  return "";
}

// At most `n` rows, newest first, copied out of the view.
std::vector<estado::Transferencia> ultimas(const std::vector<estado::Transferencia>& filas, std::size_t n) {
  std::vector<estado::Transferencia> r;
  for (auto it = filas.rbegin(); it != filas.rend() && r.size() < n; ++it) r.push_back(*it);
  return r;
}

// True only for the same label within 1.5 s of its copy; a time earlier than the copy (a negative
// gap) also gives false.
bool esta_copiado(const Copiado& c, std::string_view etiqueta, Reloj::time_point ahora) {
  if (!c || c->first != etiqueta) return false;
  const auto pasado = ahora - c->second;
  return pasado >= Reloj::duration::zero() && pasado < std::chrono::milliseconds(1500);
}

// Decodes to RGBA, four bytes per pixel, whatever the PNG's own channel count.
comun::Resultado<Icono> decodificar_icono(const unsigned char* png, std::size_t n) {
  int w = 0, h = 0, canales = 0;
  // The last argument asks stb_image for 4 channels.
  unsigned char* p = stbi_load_from_memory(png, static_cast<int>(n), &w, &h, &canales, 4);
  if (!p) {
    // stb_image's reason for the last failure.
    const char* razon = stbi_failure_reason();
    return comun::Fallo(razon ? razon : "imagen ilegible");
  }
  Icono i;
  i.ancho = w;
  i.alto = h;
  // w·h·4 bytes are copied into the Icono before the decoder's buffer is freed.
  i.rgba.assign(p, p + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(p);
  return i;
}

namespace {

// Runs a dialog program and returns its standard output; ENOENT when it is not installed.
struct Salida {
  // The exit status; -1 when the program did not end with exit (a signal, for example).
  int codigo = -1;
  std::string texto;
};
// Starts the program with its output on a pipe, reads that output to the end and waits for the
// program. `*error` gets the system error code, or 0 on success, so the caller can tell a missing
// program (ENOENT) apart.
comun::Resultado<Salida> ejecutar(const std::vector<std::string>& argumentos, int* error) {
  int tubo[2];
  // Close-on-exec, so the child keeps no pipe end except the stdout copy that the dup2 below sets
  // up.
  if (pipe2(tubo, O_CLOEXEC) != 0) {
    *error = errno;
    return comun::error_del_sistema(*error);
  }
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // In the child, the write end becomes standard output; stdin and stderr are inherited.
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // posix_spawnp wants `char*`; the strings live in `argumentos` throughout the call.
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t hijo = -1;
  // Searches PATH for the program. The error comes back as the return value, not in errno; ENOENT
  // when the program is not installed.
  const int r = posix_spawnp(&hijo, argv[0], &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  // The parent closes its write end right away; otherwise the read below would never see end of
  // file.
  close(tubo[1]);
  if (r != 0) {
    // Spawning failed: the read end is closed too, and the code is reported.
    close(tubo[0]);
    *error = r;
    return comun::error_del_sistema(r);
  }
  Salida s;
  char buf[4096];
  // Reads until end of file, retrying on EINTR; any other error ends the reading with what was
  // read so far.
  for (;;) {
    const ssize_t n = read(tubo[0], buf, sizeof buf);
    if (n > 0) {
      s.texto.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(tubo[0]);
  int estado_hijo = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (waitpid(hijo, &estado_hijo, 0) < 0 && errno == EINTR) {
  }
  // -1 unless the child exited normally.
  s.codigo = WIFEXITED(estado_hijo) ? WEXITSTATUS(estado_hijo) : -1;
  *error = 0;
  return s;
}

}  // namespace

// Blocks until the user picks a file or cancels; `PlataformaGlfw::pedir_archivo` runs it on a
// thread of its own so that frames keep coming. Tries zenity, then kdialog.
std::optional<std::string> elegir_archivo(const std::string& titulo) {
  const std::vector<std::vector<std::string>> programas = {
      {"zenity", "--file-selection", "--title=" + titulo},
      {"kdialog", "--title", titulo, "--getopenfilename"},
  };
  for (const auto& argumentos : programas) {
    int error = 0;
    auto s = ejecutar(argumentos, &error);
    if (!s) {
      // Only a missing program moves on to the next one; any other spawn failure ends the search.
      if (error == ENOENT) continue;  // not installed: try the next one
      log()->error("No se pudo abrir el selector de archivos {}: {}", argumentos[0], comun::texto_original(s.error()));
      return std::nullopt;
    }
    // A nonzero exit, as on cancel, gives no file.
    if (s->codigo != 0) return std::nullopt;  // cancelled
    std::string ruta = s->texto;
    while (!ruta.empty() && (ruta.back() == '\n' || ruta.back() == '\r')) ruta.pop_back();
    // An empty answer counts as no file.
    if (ruta.empty()) return std::nullopt;
    return ruta;
  }
  // Reached only when neither program is installed.
  log()->error("No hay selector de archivos: instala zenity (o kdialog) para mandar archivos");
  return std::nullopt;
}

// Text in the semibold family.
TextoConEstilo semi(std::string texto, float tam, ImU32 color) {
  return TextoConEstilo{std::move(texto), tam, color, Familia::Semi};
}
// Text in the bold family.
TextoConEstilo negrita(std::string texto, float tam, ImU32 color) {
  return TextoConEstilo{std::move(texto), tam, color, Familia::Negrita};
}

// ---------------------------------------------------------------------------
// Drawing helpers
// ---------------------------------------------------------------------------
namespace {

// A hover-only area of w × h at the cursor; returns its centre.
ImVec2 area(float w, float h) {
  const ImVec2 p = cursor();
  ImGui::Dummy(ImVec2(w, h));
  return ImVec2(p.x + w * 0.5f, p.y + h * 0.5f);
}

// A dot whose halo grows and fades over each 1.6 s: f runs from 0 to 1; at f = 0.5 the halo has
// radius 6.25 and opacity 0.225, alpha byte 57.
void punto_latiendo(ImU32 color) {
  const float t = static_cast<float>(ImGui::GetTime());
  // Fraction of the current 1.6 s cycle, in [0, 1).
  const float f = t / 1.6f - std::floor(t / 1.6f);
  const ImVec2 c = area(16, 16);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Halo opacity: 0.45 at the start of each cycle, down to 0 at its end.
  const float k = 0.45f * (1.0f - f);
  // ImGui blends with straight alpha: colour (r, g, b) at alpha k gives the same
  // picture as the premultiplied (r·k, g·k, b·k, 255·k).
  const int a = std::clamp(static_cast<int>(255.0f * k + 0.5f), 0, 255);
  // Only the alpha byte of the colour changes.
  const ImU32 halo = (color & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
  // The halo first, then the 4-point dot on top of it.
  dl->AddCircleFilled(c, 4.0f + 4.5f * f, alfa(halo), 32);
  dl->AddCircleFilled(c, 4.0f, alfa(color), 16);
}

// A 64-point disc with a glyph: with `aviso`, a ring with an exclamation mark; without it, a
// rectangle over a short stand and a base line.
void icono_en_circulo(ImU32 disco, ImU32 glifo, bool aviso) {
  const ImVec2 c = area(64, 64);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Colours are used as given, without `alfa`.
  dl->AddCircleFilled(c, 32, disco, 48);
  const float g = 2.4f;
  if (aviso) {
    dl->AddCircle(c, 14, glifo, 40, g);
    dl->AddLine(ImVec2(c.x, c.y - 7), ImVec2(c.x, c.y + 2), glifo, g);
    dl->AddCircleFilled(ImVec2(c.x, c.y + 7), 1.6f, glifo, 12);
  } else {
    dl->AddRect(ImVec2(c.x - 14, c.y - 12.5f), ImVec2(c.x + 14, c.y + 6.5f), glifo, 3, 0, g);
    dl->AddLine(ImVec2(c.x - 6, c.y + 12), ImVec2(c.x + 6, c.y + 12), glifo, g);
    dl->AddLine(ImVec2(c.x, c.y + 6.5f), ImVec2(c.x, c.y + 12), glifo, g);
  }
}

// Draws the upper half circle above the centre; the lock's body is the rectangle drawn by `nota`
// just before.
void pintar_candado(ImDrawList* dl, ImVec2 c) {
  ImVec2 puntos[13];
  for (int i = 0; i <= 12; ++i) {
    // Angles from π to 2π; with the y axis pointing down these give points above the centre.
    const float th = IM_PI * (1.0f + static_cast<float>(i) / 12.0f);
    puntos[i] = ImVec2(c.x + 3.6f * std::cos(th), c.y - 1.5f + 3.6f * std::sin(th));
  }
  dl->AddPolyline(puntos, 13, kVerde, ImDrawFlags_None, 1.6f);
}

// A 30-point tile; the figures are laid out on a 32-unit grid and scaled by u = 30/32.
void logo(ImVec2 p) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float u = 30.0f / 32.0f;
  auto en = [&](float x, float y) { return ImVec2(p.x + x * u, p.y + y * u); };
  dl->AddRectFilled(p, ImVec2(p.x + 30, p.y + 30), kLogo, 8 * u);
  dl->AddRect(en(6.5f, 8), en(25.5f, 21), kBlanco, 2.2f * u, 0, 2 * u);
  dl->AddLine(en(12.5f, 25), en(19.5f, 25), kBlanco, 2 * u);
  dl->AddTriangleFilled(en(14.6f, 10.8f), en(20.8f, 15.6f), en(14.6f, 18.2f), kBlanco);
  const ImVec2 cola[4] = {en(16.6f, 16.3f), en(18.0f, 15.7f), en(19.4f, 18.5f), en(18.0f, 19.2f)};
  dl->AddConvexPolyFilled(cola, 4, kBlanco);
}

// A 270° arc that turns at 5 radians a second, redrawn from ImGui's clock each frame.
void girador(ImVec2 p, float lado, ImU32 color) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(p.x + lado * 0.5f, p.y + lado * 0.5f);
  const float a0 = static_cast<float>(ImGui::GetTime()) * 5.0f;
  dl->PathArcTo(c, lado * 0.5f - 2.0f, a0, a0 + IM_PI * 1.5f, 32);
  dl->PathStroke(color, 0, 3.0f);
}

// Label and colours of the status badge in the header.
struct Pildora {
  const char* texto;
  ImU32 relleno;
  ImU32 tinta;
};
// Chosen by variant index: 0 to 3 are taken as Conectando, Listo, Solicitud and EnSesion, the same
// cases that `centro` draws by type. Any other index, such as the failure state, shows "Sin
// conexión"; reordering the variant's alternatives would change which label each state gets.
Pildora pildora_de(const estado::Estado& e) {
  switch (e.index()) {
    case 0: return {"Conectando", kPanel, kSecundario};
    case 1: return {"Listo", kNotaFondo, kVerde};
    case 2: return {"Solicitud de acceso", kAvisoFondo, kAvisoTinta};
    case 3: return {"En sesión", kRojoClaro, kRojo};
    default: return {"Sin conexión", kRojoClaro, kRojo};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Ventana: drawing primitives
// ---------------------------------------------------------------------------
ImVec2 Ventana::medir(const TextoConEstilo& t, float ancho) const {
  // Width of the widest wrapped line; height is lines × size, with no extra line gap: two lines at
  // 13 give 26.
  ImFont* f = letras_.fuente(t.familia, t.tam);
  const auto lineas = partir(f, t.tam, t.texto, ancho);
  float w = 0;
  for (const auto& [a, b] : lineas) w = std::max(w, ancho_de(f, t.tam, a, b));
  return ImVec2(w, t.tam * static_cast<float>(lineas.size()));
}

float Ventana::etiqueta(const TextoConEstilo& t, float ancho, bool centrar) {
  // Every text drawn this frame is recorded; `update` clears the list at the start of each frame.
  textos_.push_back(t.texto);
  ImFont* f = letras_.fuente(t.familia, t.tam);
  const ImVec2 p = cursor();
  // Wrapped the same way `medir` wraps, so a size measured first matches what is drawn.
  const auto lineas = partir(f, t.tam, t.texto, ancho);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float w = 0;
  float y = p.y;
  for (const auto& [a, b] : lineas) {
    const float lw = ancho_de(f, t.tam, a, b);
    w = std::max(w, lw);
    // When centred, each line is centred in `ancho` on its own.
    const float x = centrar && ancho > 0 ? p.x + (ancho - lw) * 0.5f : p.x;
    // Drawn straight onto the draw list, faded with the style alpha.
    dl->AddText(f, t.tam, ImVec2(x, y), alfa(t.color), a, b);
    y += t.tam;
  }
  const float alto = y - p.y;
  // Centred text takes the full width; otherwise its widest line.
  ImGui::ItemSize(ImVec2(centrar && ancho > 0 ? ancho : w, alto));
  return alto;
}

// One line only: the text up to its first newline, cut with an ellipsis when it is too wide or
// continues on another line.
float Ventana::etiqueta_cortada(const TextoConEstilo& t, float ancho) {
  ImFont* f = letras_.fuente(t.familia, t.tam);
  const ImVec2 p = cursor();
  const char* a = t.texto.data();
  const char* b = a + t.texto.size();
  const char* nl = static_cast<const char*>(std::memchr(a, '\n', t.texto.size()));
  if (nl) b = nl;
  std::string linea(a, b);
  // A text with a newline gets an ellipsis even when its first line fits.
  if (f->CalcTextSizeA(t.tam, FLT_MAX, 0, linea.c_str()).x > ancho || nl) {
    const char* kPuntos = "…";
    const float wp = f->CalcTextSizeA(t.tam, FLT_MAX, 0, kPuntos).x;
    const char* fin = a;
    // Keeps the longest whole-character prefix whose width plus the ellipsis fits; when not even
    // one character fits, only "…" is drawn.
    for (const char* q = a; q < b;) {
      const char* sig = tras_caracter(q, b);
      if (f->CalcTextSizeA(t.tam, FLT_MAX, 0, a, sig).x + wp > ancho) break;
      fin = sig;
      q = sig;
    }
    linea = std::string(a, fin) + kPuntos;
  }
  textos_.push_back(linea);  // what is drawn: cut, with its ellipsis
  ImGui::GetWindowDrawList()->AddText(f, t.tam, p, alfa(t.color), linea.c_str());
  // The item is never reported wider than `ancho`.
  ImGui::ItemSize(ImVec2(std::min(ancho, f->CalcTextSizeA(t.tam, FLT_MAX, 0, linea.c_str()).x), t.tam));
  return t.tam;
}

// An invisible button takes the input; the button's look is drawn by hand on top of it.
Respuesta Ventana::boton_bajo(const std::string& texto, Boton tipo, float ancho, float alto) {
  textos_.push_back(texto);
  // Whole-pixel position and width, so the 1-point border stays on one pixel row.
  const ImVec2 p = entero(cursor());
  ancho = std::floor(ancho);
  ImGui::SetCursorScreenPos(p);
  Respuesta r;
  // `tomar_clic` drops clicks on parts that were not visible in the previous frame.
  r.clic = tomar_clic(texto, ImGui::InvisibleButton(texto.c_str(), ImVec2(ancho, alto)), p,
                      ImVec2(p.x + ancho, p.y + alto));
  r.encima = ImGui::IsItemHovered();
  // Held down with the mouse: the face drops one point.
  r.apretado = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  // The focus ring shows only while ImGui shows keyboard navigation.
  const bool enfocado = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  if (r.encima) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  ImU32 relleno, encima, letra, borde;
  switch (tipo) {
    // Main and danger buttons have no border (0 means none).
    case Boton::Principal: relleno = kVerde, encima = kVerdeEncima, letra = kBlanco, borde = 0; break;
    case Boton::Peligro: relleno = kRojo, encima = kRojoEncima, letra = kBlanco, borde = 0; break;
    default: relleno = kBlanco, encima = kPanel, letra = kTexto, borde = kBorde; break;
  }
  const float dy = r.apretado ? 1.0f : 0.0f;
  const ImVec2 a(p.x, p.y + dy), b(p.x + ancho, p.y + alto + dy);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, alfa(r.encima ? encima : relleno), 9);
  if (borde) dl->AddRect(a, b, alfa(borde), 9, 0, 1);
  // Semibold 15 is fixed for every button; the label is centred in the face, press offset
  // included.
  ImFont* f = letras_.fuente(Familia::Semi, 15);
  const ImVec2 t = f->CalcTextSizeA(15, FLT_MAX, 0, texto.c_str());
  dl->AddText(f, 15, ImVec2((a.x + b.x - t.x) * 0.5f, (a.y + b.y - t.y) * 0.5f), alfa(letra), texto.c_str());
  // Focus ring 3 points outside the face.
  if (enfocado) dl->AddRect(ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3), kNotaBorde, 11, 0, 2);
  return r;
}

// The note's height without drawing it: it repeats the layout of `nota` (14+14 side padding, 16
// icon, spacing and a 2-point gap) plus 10+10 top and bottom. A one-line note at 12.5 gives
// max(16, 12.5)+20 = 36. Changing `nota` means changing this too.
float Ventana::alto_nota(const std::string& texto, float ancho) const {
  const float resto = ancho - 14 - 14 - 16 - espacio_x() - 2;
  const float h = medir(TextoConEstilo{texto, 12.5f, kTexto, Familia::Proporcional}, resto).y;
  return std::max(16.0f, h) + 10 + 10;
}

void Ventana::nota(const std::string& texto) {
  // Radius 12, padding 14 at the sides, 10 above and below; `alto_nota` counts on these numbers.
  Marco m(kNotaFondo, kNotaBorde, 12, 14, 14, 10, 10);
  const TextoConEstilo t{texto, 12.5f, kTexto, Familia::Proporcional};
  // Text width: the inner width minus the icon, the spacing and the 2-point gap.
  const float resto = disponible() - 16 - espacio_x() - 2;
  const float h = medir(t, resto).y;
  // The row is as tall as the text, at least the 16 of the icon.
  Fila fila(std::max(16.0f, h));
  fila.poner(16, 16);
  const ImVec2 c = area(16, 16);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The lock's body; `pintar_candado` adds the shackle above it.
  dl->AddRectFilled(ImVec2(c.x - 5.5f, c.y - 1.5f), ImVec2(c.x + 5.5f, c.y + 6.5f), kVerde, 2);
  pintar_candado(dl, c);
  // The 2-point gap that `alto_nota` also subtracts.
  fila.avanzar(2);
  fila.poner(resto, h);
  etiqueta(t, resto);
  fila.cerrar();
}

// A 10-point bullet column, then wrapped text; the text is green only when the bullet is green,
// otherwise it uses the normal text colour.
void Ventana::vineta(const std::string& texto, ImU32 color) {
  const TextoConEstilo t{texto, 13.5f, color == kVerde ? kVerde : kTexto, Familia::Proporcional};
  const float resto = disponible() - 10 - espacio_x();
  const float h = medir(t, resto).y;
  Fila fila(std::max(16.0f, h));
  fila.poner(10, 16);
  const ImVec2 c = area(10, 16);
  ImGui::GetWindowDrawList()->AddCircleFilled(c, 2.5f, color, 12);
  fila.poner(resto, h);
  etiqueta(t, resto);
  fila.cerrar();
}

// A chat bubble with 10 points of horizontal and 7 of vertical padding, wrapped at `ancho_max`;
// own lines go against the right edge, the other side's against the left.
void Ventana::burbuja(const std::string& texto, ImU32 relleno, ImU32 color, float ancho_max, bool a_la_derecha) {
  const TextoConEstilo t{texto, 13.0f, color, Familia::Proporcional};
  const ImVec2 tam = medir(t, ancho_max);
  // Size rounded up; the height matches the one `alturas_de_burbujas` keeps for the same text and
  // width.
  const float w = std::ceil(tam.x + 20), h = std::ceil(tam.y + 14);
  const ImVec2 p0 = entero(cursor());
  const float x = std::floor(a_la_derecha ? g_derecha - w : p0.x);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(x, p0.y), ImVec2(x + w, p0.y + h), relleno, 12);
  // The outline has the fill colour.
  dl->AddRect(ImVec2(x, p0.y), ImVec2(x + w, p0.y + h), relleno, 12, 0, 1);
  ImGui::SetCursorScreenPos(ImVec2(x + 10, p0.y + 7));
  etiqueta(t, ancho_max);
  // The bubble reserves the whole row, so the next bubble goes below it whichever side it is on.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(std::max(0.0f, g_derecha - p0.x), h));
}

// Drawn by absolute position with its right edge and centre given, without a layout item, so it
// takes no room in the header's row.
void Ventana::pildora(const estado::Estado& e, ImVec2 derecha_centro) {
  const Pildora p = pildora_de(e);
  textos_.push_back(p.texto);
  ImFont* f = letras_.fuente(Familia::Semi, 12.5f);
  const ImVec2 t = f->CalcTextSizeA(12.5f, FLT_MAX, 0, p.texto);
  // Width = text + 34: 24 for the dot and gap on the left, 10 on the right.
  const float w = std::ceil(t.x + 34), h = 26;
  const ImVec2 a = entero(ImVec2(derecha_centro.x - w, derecha_centro.y - h * 0.5f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, ImVec2(a.x + w, a.y + h), p.relleno, 13);
  dl->AddCircleFilled(ImVec2(a.x + 14, derecha_centro.y), 3.5f, p.tinta, 16);
  dl->AddText(f, 12.5f, ImVec2(a.x + 24, derecha_centro.y - t.y * 0.5f), p.tinta, p.texto);
}

// A framed caption, a large value and, when there is a raw value, a copy button against the right
// edge; the raw value is what goes to the clipboard.
void Ventana::dato(const char* etiqueta_, const std::string& mostrado, const std::string& crudo) {
  Marco m(kBlanco, kBorde, 12, 18, 18, 14, 14);
  etiqueta(semi(etiqueta_, 11.5f, kSecundario), disponible());
  // "Copiado" for 1.5 s after a copy of this caption.
  const char* texto_boton = esta_copiado(copiado_, etiqueta_, ahora_) ? "Copiado" : "Copiar";
  ImFont* fb = letras_.fuente(Familia::Semi, 13);
  const ImVec2 tb = fb->CalcTextSizeA(13, FLT_MAX, 0, texto_boton);
  const float bw = std::ceil(tb.x + 22), bh = std::ceil(tb.y + 12);
  Fila fila(std::max(34.0f, bh));
  // While the raw value is empty an ellipsis shows, and no copy button is drawn.
  const TextoConEstilo valor{crudo.empty() ? std::string("…") : mostrado, 34, kTexto, Familia::MonoNegrita};
  // Width 0: the value is not wrapped.
  const ImVec2 tv = medir(valor, 0);
  fila.poner(tv.x, tv.y);
  etiqueta(valor, 0);
  if (!crudo.empty()) {
    // Used only for the vertical position; x is moved to the right edge just below.
    fila.poner(0, bh);
    const ImVec2 q = entero(ImVec2(g_derecha - bw, cursor().y));
    ImGui::SetCursorScreenPos(q);
    // The caption is pushed as an ID scope, so each box's "copiar" button has its own ID.
    ImGui::PushID(etiqueta_);
    // Named "copiar " plus the caption in the recorded zones.
    const bool clic = tomar_clic(std::string("copiar ") + etiqueta_, ImGui::InvisibleButton("copiar", ImVec2(bw, bh)),
                                 q, ImVec2(q.x + bw, q.y + bh));
    const bool encima = ImGui::IsItemHovered();
    ImGui::PopID();
    if (encima) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    textos_.push_back(texto_boton);
    const bool copiado = esta_copiado(copiado_, etiqueta_, ahora_);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q1(q.x + bw, q.y + bh);
    dl->AddRectFilled(q, q1, encima || copiado ? kNotaFondo : kBlanco, 7);
    dl->AddRect(q, q1, kNotaBorde, 7, 0, 1);
    dl->AddText(fb, 13, ImVec2(q.x + (bw - tb.x) * 0.5f, q.y + (bh - tb.y) * 0.5f), kVerde, texto_boton);
    if (clic) {
      // The raw value, without the spaces `agrupar` adds for display.
      ImGui::SetClipboardText(crudo.c_str());
      // The time of the copy; the label switches on the next frame.
      copiado_ = std::make_pair(std::string(etiqueta_), ahora_);
    }
  }
  fila.cerrar();
}

// Records the area under `nombre`, and also its part within the current clip rectangle. A click
// counts only when the press and the release both fell where that name was visible in the previous
// frame, the one that was on screen then.
bool Ventana::tomar_clic(const std::string& nombre, bool clic, ImVec2 a, ImVec2 b) {
  zonas_.push_back({nombre, {a, b}});
  ImRect visible(a, b);
  // The part hidden by the window's clip rectangle, such as a scrolled-out part of a child, is
  // left out.
  visible.ClipWithFull(GImGui->CurrentWindow->ClipRect);
  a_la_vista_.push_back({nombre, {visible.Min, visible.Max}});
  // The frame on screen when the pointer went down or up is the one before this one.
  auto se_vio = [&](ImVec2 punto) {
    // Looked up by name in the areas recorded in the previous frame.
    for (const auto& [t, z] : vistas_antes_)
      if (t == nombre && ImRect(z.first, z.second).Contains(punto)) return true;
    return false;
  };
  const ImGuiIO& io = ImGui::GetIO();
  // A mouse press outside where the button showed is cancelled at once, so the button never
  // becomes active.
  if (ImGui::IsItemActivated() && GImGui->ActiveIdSource == ImGuiInputSource_Mouse && !se_vio(io.MouseClickedPos[0])) {
    ImGui::ClearActiveID();
    return false;
  }
  // A release outside the previously visible area gives no click.
  if (clic && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !se_vio(io.MousePos)) return false;
  return clic;
}

// The area most recently recorded this frame under that name, the first match in `zonas_`; none
// when nothing by that name was drawn.
std::optional<std::pair<ImVec2, ImVec2>> Ventana::zona(std::string_view texto) const {
  for (const auto& [t, z] : zonas_)
    if (t == texto) return z;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Ventana: the frame
// ---------------------------------------------------------------------------
Ventana::Ventana(estado::VistaCompartida vista, estado::EmisorOrdenes ordenes, const Letras& letras,
                 Plataforma& plataforma)
    : vista_(std::move(vista)), ordenes_(std::move(ordenes)), letras_(letras), plataforma_(plataforma) {}

// A refused send is only logged; the order is lost.
void Ventana::mandar(estado::Orden orden) {
  if (!ordenes_.enviar(std::move(orden)))
    log()->error("La ventana no pudo avisarle a la red: {}", "el hilo de red ya no recibe ordenes");
}

// Draws one frame from a copy of the view and returns how long until the next one, or nothing when
// the state cannot be read.
std::optional<std::chrono::milliseconds> Ventana::update(const Entrada& entrada) {
  textos_.clear();
  zonas_.clear();
  // The previous frame's visible areas become the reference for `tomar_clic`; this frame's list
  // starts empty.
  vistas_antes_ = std::move(a_la_vista_);
  a_la_vista_.clear();
  // Reset each frame; `centro` sets the screen actually drawn.
  pantalla_ = Pantalla::Ninguna;
  medida_cambio_ = false;
  devolviendo_foco_ = false;
  ahora_ = entrada.ahora;

  // 1. One consistent copy of the shared state; everything below draws from it.
  auto copia = vista_->con([](estado::Vista& v) { return v; });
  // The state cannot be read: nothing is drawn, and the empty return leaves `correr` with no
  // timer, waiting for events.
  if (!copia) {
    log()->error("Estado inaccesible: {}", copia.error().mensaje());
    return std::nullopt;
  }
  const estado::Vista& v = *copia;
  // Follows state changes before drawing, so the window size and focus requests go out in this
  // same frame.
  seguir_estado(v.estado, entrada.soltados);
  const bool en_sesion = std::holds_alternative<estado::EnSesion>(v.estado);
  // Drawing may set `medida_cambio_`, `reenfocar_` and `pantalla_`, which are read just below.
  dibujar(v);
  // The chat field gets its focus back only on the session screen; another screen drops the wish
  // rather than drawing again at once until the field returns.
  if (pantalla_ != Pantalla::EnSesion) reenfocar_ = false;

  // 2. The redraw timer: the only way the window learns of the network's changes.
  // A height measured differently, or the chat field to focus again: draw again at once.
  if (medida_cambio_ || reenfocar_) return std::chrono::milliseconds(0);
  // The session uses its own redraw interval, which keeps the duration counting.
  return en_sesion ? kRepintadoEnSesion : kRepintado;
}

// The path used while the window is minimised or hidden: the state is followed and nothing is
// drawn.
std::optional<std::chrono::milliseconds> Ventana::vigilar(const Entrada& entrada) {
  ahora_ = entrada.ahora;
  // Only the state is copied, not the whole view.
  auto e = vista_->con([](estado::Vista& v) { return v.estado; });
  if (!e) {
    log()->error("Estado inaccesible: {}", e.error().mensaje());
    return std::nullopt;
  }
  seguir_estado(*e, entrada.soltados);
  // Always the slower interval.
  return kRepintado;
}

// Reacts to state changes: session start time, window size, the request coming forward, and
// dropped files.
void Ventana::seguir_estado(const estado::Estado& e, const std::vector<std::string>& soltados) {
  const auto* en_sesion = std::get_if<estado::EnSesion>(&e);
  // 3. When the window first saw this session.
  if (en_sesion) {
    // The start time is taken again when the session ID changes, so a new session's duration
    // starts at zero.
    if (!sesion_ || sesion_->first != en_sesion->sesion) sesion_ = std::make_pair(en_sesion->sesion, ahora_);
  } else {
    sesion_.reset();
  }
  // 4. A session began or ended.
  if ((en_sesion != nullptr) != estaba_en_sesion_) {
    // Crossing into or out of a session clears the chat field and resizes the window: 520×720 in
    // session, 460×560 otherwise.
    estaba_en_sesion_ = en_sesion != nullptr;
    texto_.clear();
    if (estaba_en_sesion_)
      plataforma_.fijar_tamano(520, 720);
    else
      plataforma_.fijar_tamano(460, 560);
  }
  // 5. A new access request: bring the window forward once per request.
  if (const auto* s = std::get_if<estado::Solicitud>(&e)) {
    // Compared by session ID: the window comes forward once for each request, not on every frame
    // that shows it.
    if (ultima_solicitud_ != s->sesion) {
      ultima_solicitud_ = s->sesion;
      // Un-minimise, focus and ask for attention, in that order.
      plataforma_.restaurar();
      plataforma_.enfocar();
      plataforma_.pedir_atencion();
    }
  }
  // 6. Files dropped during a session.
  if (en_sesion) {
    // Files dropped outside a session are discarded, since `correr` empties the list on each
    // frame; empty paths are skipped.
    for (const auto& ruta : soltados)
      if (!ruta.empty()) mandar(estado::orden::MandarArchivo{ruta, en_sesion->sesion});
  }
}

// One borderless ImGui window covering the whole display. Header, footer, the session panel (which
// needs the footer's top) and finally the centre down to the panel's top, in that order.
void Ventana::dibujar(const estado::Vista& v) {
  const auto* en_sesion = std::get_if<estado::EnSesion>(&v.estado);
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##tolmira", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Whole pixels, so panel edges fall on pixel rows.
  const float W = std::floor(io.DisplaySize.x), H = std::floor(io.DisplaySize.y);
  // Panel edges on whole pixels, so that 1-point outlines stay on one row of pixels.
  const float alto_pie = std::ceil(6 + 11.5f + 12);
  cabecera(v, ImVec2(0, 0), ImVec2(W, kAltoCabecera));
  pie(v, ImVec2(0, H - alto_pie), ImVec2(W, H));
  float fondo_centro = H - alto_pie;
  // In session, the centre ends where the panel starts.
  if (en_sesion) fondo_centro = panel_de_sesion(v, en_sesion->sesion, W, fondo_centro);
  // Never above the header, so the centre never gets a negative height.
  centro(v, ImVec2(0, kAltoCabecera), ImVec2(W, std::max(kAltoCabecera, fondo_centro)));
  ImGui::End();
  ImGui::PopStyleVar(3);
}

// The session panel above the footer; returns its top edge. It never reaches above the
// banner, the duration and the conversation's minimum height: when everything does not
// fit, the file area (the viewer's offer, the transfer cards, the notice) is shortened
// and scrolls, while the chat row and the end button stay whole. The file area is
// measured for this frame's content before anything is placed, so a card that appears
// never pushes the end button out of its place, not even for one frame.
float Ventana::panel_de_sesion(const estado::Vista& v, const std::string& sesion, float W, float fondo) {
  // The file area's height with this frame's content, measured before anything is placed.
  const float natural = alto_de_archivos(v, W);
  // The panel may not rise above this: the header plus what the session screen needs, as measured
  // in the last frame.
  const float tope = kAltoCabecera + minimo_centro_;
  // 10 top padding, the chat row and end button as measured in the last frame, and a 6-point
  // margin.
  const float fijo = 10 + alto_abajo_ + 6;
  // Room for files, from 0 up to their natural height: with 200 free and 150 needed they show
  // whole; with 300 needed, 200 show and the area scrolls.
  const float area = std::clamp(fondo - tope - fijo, 0.0f, natural);
  // Top of the panel, never above `tope`, on a whole pixel.
  const float y0 = std::max(std::floor(tope), std::floor(fondo - fijo - area));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, y0), ImVec2(W, fondo), kPanel);
  // Clips everything in the panel to its rectangle.
  ImGui::PushClipRect(ImVec2(0, y0), ImVec2(W, fondo), true);
  ImGui::SetCursorScreenPos(ImVec2(20, y0 + 10));
  {
    Limite lim(W - 20);
    ImGui::BeginGroup();
    const float y_archivos = cursor().y;
    // Half a point of tolerance for rounding, so content that fits is not put in a scrolling
    // child.
    if (area + 0.5f >= natural) {
      archivos_de_sesion(v);
    } else if (area >= 1) {
      // The cut edge keeps the usual gap above the chat row.
      const float visible = area > 12 ? std::floor(area) - 6 : std::floor(area);
      // A scrolling child for the files; its right edge is narrowed inside it.
      ImGui::BeginChild("archivos", ImVec2(disponible(), visible), false, ImGuiWindowFlags_None);
      {
        Limite dentro(cursor().x + ImGui::GetContentRegionAvail().x);
        archivos_de_sesion(v);
      }
      ImGui::EndChild();
      // The chat row starts below the whole allotted area, whatever the child used.
      ImGui::SetCursorScreenPos(ImVec2(20, y_archivos + std::floor(area)));
    }
    const float y_abajo = cursor().y;
    acciones_de_sesion(v, sesion);
    ImGui::EndGroup();
    // Height of the chat row, button and note. A change beyond half a point asks for another
    // frame, because this frame was placed with the previous value.
    const float abajo = ImGui::GetItemRectMax().y - y_abajo;
    medida(alto_abajo_, abajo);
  }
  ImGui::PopClipRect();
  return y0;
}

// The height the file area takes with this frame's content, laid out once where nothing
// of it shows or takes input; what that pass recorded is taken back.
float Ventana::alto_de_archivos(const estado::Vista& v, float W) {
  // With no offer, transfers or notice, nothing is laid out.
  if (!v.oferta_archivo && v.transferencias.empty() && v.aviso.empty()) return 0;
  // Sizes of the recorded lists, to take this pass's entries back afterwards.
  const std::size_t textos = textos_.size(), zonas = zonas_.size(), vistas = a_la_vista_.size();
  const ImVec2 antes = cursor();
  // An empty clip rectangle, so nothing drawn in this pass shows.
  ImGui::PushClipRect(ImVec2(0, 0), ImVec2(0, 0), false);
  // Disabled, so this pass takes no input.
  ImGui::BeginDisabled();
  // A separate ID scope, so the pass's widgets get IDs that differ from the real ones and leave
  // them untouched.
  ImGui::PushID("medida");
  ImGui::SetCursorScreenPos(ImVec2(20, kAltoCabecera));
  float alto = 0;
  {
    Limite lim(W - 20);
    ImGui::BeginGroup();
    const float y = cursor().y;
    archivos_de_sesion(v);
    // Height from the cursor's advance, the same way the real pass lays out.
    alto = cursor().y - y;
    ImGui::EndGroup();
  }
  ImGui::PopID();
  ImGui::EndDisabled();
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(antes);
  // Drops what the pass recorded, so `tomar_clic` and `zona` see only the real pass.
  textos_.resize(textos);
  zonas_.resize(zonas);
  a_la_vista_.resize(vistas);
  return alto;
}

// Stores a new height when it moved by more than half a point, and asks for an immediate redraw.
void Ventana::medida(float& guardada, float nueva) {
  if (std::fabs(nueva - guardada) > 0.5f) {
    guardada = nueva;
    medida_cambio_ = true;
  }
}

// White strip with a 1-point separator as its bottom row; logo and name on the left, the status
// badge on the right.
void Ventana::cabecera(const estado::Vista& v, ImVec2 p0, ImVec2 p1) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, kBlanco);
  dl->AddRectFilled(ImVec2(p0.x, p1.y - 1), p1, kBorde);  // the separator: the header's last row
  Limite lim(p1.x - 20);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 20, p0.y));
  Fila fila(p1.y - p0.y);
  const ImVec2 pl = fila.poner(30, 30);
  // Reserves the logo's room in the row; the logo is drawn at the position that `poner` returned.
  area(30, 30);
  logo(pl);
  fila.avanzar(2);
  const TextoConEstilo nombre = negrita("Tolmira", 18, kTexto);
  const ImVec2 tn = medir(nombre, 0);
  fila.poner(tn.x, tn.y);
  etiqueta(nombre, 0);
  // Placed by its right edge and vertical centre, outside the row's layout.
  pildora(v.estado, ImVec2(p1.x - 20, (p0.y + p1.y) * 0.5f));
  fila.cerrar();
}

// Machine and system on the left, cut to the room left of the version; the version against the
// right edge.
void Ventana::pie(const estado::Vista& v, ImVec2 p0, ImVec2 p1) {
  ImGui::GetWindowDrawList()->AddRectFilled(p0, p1, kPanel);
  Limite lim(p1.x - 20);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 20, p0.y + 6));
  const TextoConEstilo version{std::string("v") + senal::kVersion, 11.5f, kApagado, Familia::Proporcional};
  const float wv = medir(version, 0).x;
  Fila fila(11.5f);
  // Width for the left text: what is left of the row minus the version and one spacing.
  const float ancho = std::max(0.0f, fila.resto() - wv - espacio_x());
  fila.poner(ancho, 11.5f);
  etiqueta_cortada(TextoConEstilo{v.equipo + " · " + v.sistema, 11.5f, kApagado, Familia::Proporcional}, ancho);
  // The version is placed by its right edge, 20 points in from the window edge.
  ImGui::SetCursorScreenPos(ImVec2(p1.x - 20 - wv, p0.y + 6));
  etiqueta(version, 0);
  fila.cerrar();
}

// Panel-coloured and clipped area; each state's screen is drawn inside with a bottom limit 16
// points above the area's bottom, and `pantalla_` records which screen was chosen.
void Ventana::centro(const estado::Vista& v, ImVec2 p0, ImVec2 p1) {
  ImGui::GetWindowDrawList()->AddRectFilled(p0, p1, kPanel);
  ImGui::PushClipRect(p0, p1, true);
  Limite lim(p1.x - 20);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 20, p0.y + 20));
  const float fondo = p1.y - 16;
  ImGui::BeginGroup();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Cases are chosen by type; any alternative other than the four named ones draws the
        // failure screen.
        if constexpr (std::is_same_v<T, estado::Conectando>) {
          pantalla_ = Pantalla::Conectando;
          conectando(fondo - cursor().y);
        } else if constexpr (std::is_same_v<T, estado::Listo>) {
          pantalla_ = Pantalla::Listo;
          listo(v, fondo);
        } else if constexpr (std::is_same_v<T, estado::Solicitud>) {
          pantalla_ = Pantalla::Solicitud;
          solicitud(e.sesion, fondo);
        } else if constexpr (std::is_same_v<T, estado::EnSesion>) {
          pantalla_ = Pantalla::EnSesion;
          en_sesion(v, fondo);
        } else {
          pantalla_ = Pantalla::SinConexion;
          sin_conexion(e.mensaje, fondo);
        }
      },
      v.estado);
  ImGui::EndGroup();
  ImGui::PopClipRect();
}

// Spinner and texts start 32 % of the way down the free height.
void Ventana::conectando(float alto_disponible) {
  avanzar(0.32f * std::max(0.0f, alto_disponible));
  const float ancho = disponible();
  const float x = cursor().x;
  // The 30-point spinner is centred horizontally.
  ImGui::SetCursorScreenPos(ImVec2(x + (ancho - 30) * 0.5f, cursor().y));
  const ImVec2 p = cursor();
  area(30, 30);
  girador(p, 30, kVerde);
  ImGui::SetCursorScreenPos(ImVec2(x, cursor().y));
  avanzar(16);
  etiqueta(semi("Conectando con el servidor…", 16, kTexto), ancho, true);
  avanzar(2);
  etiqueta(TextoConEstilo{"Tarda unos segundos.", 13, kSecundario, Familia::Proporcional}, ancho, true);
}

// Instructions, the two values with copy buttons, the waiting line, and a note pinned to the
// bottom.
void Ventana::listo(const estado::Vista& v, float fondo) {
  const float ancho = disponible();
  const float x = cursor().x;
  etiqueta(semi("Dicta estos dos datos a quien te ayuda", 18, kTexto), ancho);
  avanzar(2);
  etiqueta(TextoConEstilo{"Por teléfono o por chat, tal como aparecen aquí.", 13.5f, kSecundario, Familia::Proporcional},
           ancho);
  avanzar(16);
  // The ID is shown in groups of 3 characters, the key in groups of 4; the ungrouped value is what
  // gets copied.
  dato("ID DEL EQUIPO", agrupar(v.id, 3), v.id);
  avanzar(10);
  dato("CLAVE", agrupar(v.clave, 4), v.clave);
  avanzar(16);
  {
    const TextoConEstilo t{"Listo. Cuando esa persona los teclee, aquí te preguntaremos si la dejas entrar.", 13,
                           kSecundario, Familia::Proporcional};
    // Text width after the 16-point dot and one spacing.
    const float resto = ancho - 16 - espacio_x();
    const float h = medir(t, resto).y;
    Fila fila(std::max(16.0f, h));
    fila.poner(16, 16);
    punto_latiendo(kVerde);
    fila.poner(resto, h);
    etiqueta(t, resto);
    fila.cerrar();
  }
  const std::string n =
      "La clave sirve una sola vez. Al terminar la sesión se genera otra, y al cerrar este programa deja de valer.";
  // The note's height is computed first, so it ends exactly at `fondo`.
  ImGui::SetCursorScreenPos(ImVec2(x, fondo - alto_nota(n, ancho)));
  nota(n);
}

// Warning icon, texts, the list of permissions, and the two consent buttons on the bottom edge;
// each button sends its order with the request's session ID.
void Ventana::solicitud(const std::string& s, float fondo) {
  const float ancho = disponible();
  const float x = cursor().x;
  avanzar(4);
  // The 64-point icon is centred horizontally.
  ImGui::SetCursorScreenPos(ImVec2(x + (ancho - 64) * 0.5f, cursor().y));
  icono_en_circulo(kAvisoFondo, kAvisoTinta, false);
  ImGui::SetCursorScreenPos(ImVec2(x, cursor().y));
  avanzar(14);
  etiqueta(semi("Alguien quiere ver tu pantalla", 21, kTexto), ancho, true);
  avanzar(4);
  etiqueta(TextoConEstilo{"Tiene tu ID y tu clave. Acepta solo si tú le pediste ayuda a alguien y estás esperando que "
                          "entre.",
                          14, kSecundario, Familia::Proporcional},
           ancho, true);
  avanzar(16);
  {
    Marco m(kBlanco, kBorde, 12, 16, 16, 12, 12);
    etiqueta(semi("Si aceptas, esa persona podrá:", 13, kTexto), disponible());
    avanzar(4);
    vineta("Ver todo lo que aparece en tu pantalla.", kSecundario);
    vineta("Mover tu ratón y usar tu teclado.", kSecundario);
    avanzar(2);
    vineta("Tú puedes terminar la sesión cuando quieras.", kVerde);
  }
  // The consent buttons, from the bottom edge up.
  const float w = (ancho - 12) / 2;
  // 46 high, 2 points above the bottom limit.
  const float y = fondo - 2 - 46;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (boton_bajo("No, rechazar", Boton::Secundario, w, 46).clic) mandar(estado::orden::Rechazar{s});
  ImGui::SetCursorScreenPos(ImVec2(x + w + 12, y));
  if (boton_bajo("Sí, dejar entrar", Boton::Principal, w, 46).clic) mandar(estado::orden::Aceptar{s});
}

// Red banner, the duration row, then the conversation down to `fondo`; in between, the screen's
// minimum height is recorded for the session panel.
void Ventana::en_sesion(const estado::Vista& v, float fondo) {
  const float ancho = disponible();
  {
    // Red frame and fill, radius 12.
    Marco m(kRojo, kRojo, 12, 14, 14, 12, 12);
    const TextoConEstilo t1 = negrita("HAY ALGUIEN VIENDO TU PANTALLA", 16, kBlanco);
    const TextoConEstilo t2{"Puede ver lo que haces y mover tu ratón y tu teclado.", 13, kRojoTexto,
                            Familia::Proporcional};
    // Text width after the dot, one spacing and the 4-point gap.
    const float resto = disponible() - 16 - espacio_x() - 4;
    // The banner's text height: both labels plus the spacing between them, as the group stacks
    // them.
    const float h = medir(t1, resto).y + espacio_y() + medir(t2, resto).y;
    Fila fila(std::max(16.0f, h));
    fila.poner(16, 16);
    punto_latiendo(kBlanco);
    fila.avanzar(4);
    fila.poner(resto, h);
    ImGui::BeginGroup();
    etiqueta(t1, resto);
    etiqueta(t2, resto);
    ImGui::EndGroup();
    fila.cerrar();
  }
  avanzar(10);
  {
    Fila fila(14);
    const TextoConEstilo d{"Duración", 12.5f, kSecundario, Familia::Proporcional};
    const ImVec2 td = medir(d, 0);
    fila.poner(td.x, td.y);
    etiqueta(d, 0);
    // Counted from when `seguir_estado` first saw this session.
    const auto t = sesion_ ? std::chrono::duration_cast<std::chrono::seconds>(ahora_ - sesion_->second)
                           : std::chrono::seconds(0);
    const TextoConEstilo r{duracion(t), 14, kTexto, Familia::MonoNegrita};
    const ImVec2 tr = medir(r, 0);
    fila.poner(tr.x, tr.y);
    etiqueta(r, 0);
    // With the channel closed, a hint goes against the right edge.
    if (!v.canal_abierto) {
      const TextoConEstilo s{"sin chat ni archivos", 11.5f, kApagado, Familia::Proporcional};
      const ImVec2 ts = medir(s, 0);
      // Only for the vertical position; x is moved to the right edge.
      fila.poner(0, ts.y);
      ImGui::SetCursorScreenPos(ImVec2(g_derecha - ts.x, cursor().y));
      etiqueta(s, 0);
    }
    fila.cerrar();
  }
  (void)ancho;
  avanzar(8);
  // What the session panel must leave free: down to here, the conversation's minimum and the margin.
  medida(minimo_centro_, cursor().y - kAltoCabecera + kMinimoConversacion + 16);
  conversacion(v, fondo);
}

// Failure icon, title and the state's message, centred, and a note at the bottom.
void Ventana::sin_conexion(const std::string& m, float fondo) {
  const float ancho = disponible();
  const float x = cursor().x;
  // The icon starts 16 % of the way down the free height.
  avanzar(0.16f * std::max(0.0f, fondo - cursor().y));
  ImGui::SetCursorScreenPos(ImVec2(x + (ancho - 64) * 0.5f, cursor().y));
  icono_en_circulo(kRojoClaro, kRojo, true);
  ImGui::SetCursorScreenPos(ImVec2(x, cursor().y));
  avanzar(14);
  etiqueta(semi("No se pudo conectar", 20, kTexto), ancho, true);
  avanzar(4);
  etiqueta(TextoConEstilo{m, 14, kSecundario, Familia::Proporcional}, ancho, true);
  const std::string n = "Cierra y vuelve a abrir Tolmira para intentarlo otra vez.";
  ImGui::SetCursorScreenPos(ImVec2(x, fondo - alto_nota(n, ancho)));
  nota(n);
}

// ---------------------------------------------------------------------------
// The session panel
// ---------------------------------------------------------------------------
void Ventana::archivos_de_sesion(const estado::Vista& v) {
  // Used both for the measuring pass and the real one, so both must lay out the same way. Draws
  // the pending offer, then the three newest transfers, then the notice.
  if (v.oferta_archivo) {
    {
      // Warning colours: the frame uses the warning ink as its border.
      Marco m(kAvisoFondo, kAvisoTinta, 12, 14, 14, 12, 12);
      oferta_pendiente(*v.oferta_archivo);
    }
    avanzar(6);
  }
  for (const auto& t : ultimas(v.transferencias, 3)) {
    // Keyed by transfer ID, so buttons or bars in different cards never share an ImGui ID.
    ImGui::PushID(t.id.c_str());
    {
      Marco m(kBlanco, kBorde, 12, 12, 12, 8, 8);
      lista_de_archivos(t);
    }
    ImGui::PopID();
    avanzar(6);
  }
  if (!v.aviso.empty()) {
    etiqueta(TextoConEstilo{v.aviso, 12, kAvisoTinta, Familia::Proporcional}, disponible());
    avanzar(4);
  }
}

// Chat row 34 high, then the end-session button at full width, and a centred line under it.
void Ventana::acciones_de_sesion(const estado::Vista& v, const std::string& sesion) {
  fila_de_escribir(v, 34);
  avanzar(10);
  if (boton_bajo("Terminar la sesión", Boton::Peligro, disponible(), 46).clic) mandar(estado::orden::Cortar{sesion});
  avanzar(4);
  etiqueta(TextoConEstilo{"Al terminar se genera una clave nueva.", 12, kSecundario, Familia::Proporcional},
           disponible(), true);
}

// Title, name with size cut to one line, two buttons sharing the width, and where the file goes.
void Ventana::oferta_pendiente(const estado::Transferencia& t) {
  etiqueta(semi("Te quieren mandar un archivo", 14, kTexto), disponible());
  avanzar(2);
  etiqueta_cortada(TextoConEstilo{t.nombre + " · " + intercambio::tamano_legible(t.tamano), 12.5f, kSecundario,
                                  Familia::Proporcional},
                   disponible());
  avanzar(10);
  // Two equal buttons with 8 points between them.
  const float w = (disponible() - 8) / 2;
  const ImVec2 p = cursor();
  // Each button sends its order with the transfer's ID.
  if (boton_bajo("No, gracias", Boton::Secundario, w, 34).clic) mandar(estado::orden::RechazarArchivo{t.id});
  ImGui::SetCursorScreenPos(ImVec2(p.x + w + 8, p.y));
  if (boton_bajo("Guardar", Boton::Principal, w, 34).clic) mandar(estado::orden::AceptarArchivo{t.id});
  // The second button was placed by hand; going back and reserving the button row puts the cursor
  // below both buttons.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
  ImGui::Dummy(ImVec2(disponible(), 34));
  avanzar(4);
  etiqueta(TextoConEstilo{"Se guarda en tu carpeta Descargas.", 11, kApagado, Familia::Proporcional}, disponible());
}

// Name with direction arrow on the left, state on the right; a progress bar while a transfer runs,
// and the saved path once an incoming file is in.
void Ventana::lista_de_archivos(const estado::Transferencia& t) {
  using E = estado::EstadoTransferencia;
  const float ancho = disponible();
  const float x = cursor().x;
  const TextoConEstilo estado_{etiqueta_de(t), 11.5f, kSecundario, Familia::Proporcional};
  const float we = medir(estado_, 0).x;
  {
    Fila fila(12.5f);
    // The name takes what the state text leaves free.
    const float wn = std::max(0.0f, ancho - we - espacio_x());
    fila.poner(wn, 12.5f);
    etiqueta_cortada(TextoConEstilo{std::string(t.entrante ? "↓" : "↑") + " " + t.nombre, 12.5f, kTexto,
                                    Familia::Proporcional},
                     wn);
    fila.poner(0, 11.5f);
    // The state text ends at the card's inner right edge.
    ImGui::SetCursorScreenPos(ImVec2(x + ancho - we, cursor().y));
    etiqueta(estado_, 0);
    fila.cerrar();
  }
  if (t.estado == E::Mandando || t.estado == E::Llegando) {
    // Fraction from 0 to 1; a zero size shows an empty bar.
    const float f =
        t.tamano == 0 ? 0.0f : static_cast<float>(t.hecho) / static_cast<float>(t.tamano);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, v4(kVerde));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, v4(kBurbujaOtro));
    ImGui::ProgressBar(f, ImVec2(ancho, 4), "");
    ImGui::PopStyleColor(2);
  }
  // Only incoming files that were delivered and carry a path.
  if (t.estado == E::Entregado && t.entrante && t.ruta)
    etiqueta(TextoConEstilo{"Guardado en " + *t.ruta, 11, kApagado, Familia::Proporcional}, ancho);
}

// File button, text field and send button on one row, all disabled while the channel is closed.
void Ventana::fila_de_escribir(const estado::Vista& v, float alto) {
  // An empty session ID when the state is not a session.
  const auto sesion = estado::sesion_de(v.estado).value_or("");
  ImGui::BeginDisabled(!v.canal_abierto);
  Fila fila(alto);
  fila.poner(128, alto);
  // Opens the picker on another thread; the chosen path is sent from there.
  if (boton_bajo("Mandar archivo", Boton::Secundario, 128, alto).clic)
    plataforma_.pedir_archivo(ordenes_, sesion);
  // The field takes the rest minus 86 (78 for the send button and 8 of spacing), never under 60.
  const float w = std::max(fila.resto() - 86, 60.0f);
  const ImVec2 pc = fila.poner(w, alto);
  // Focus goes back to the field after a send; `devolviendo_foco_` holds typed characters back
  // until the field has the focus.
  if (reenfocar_) {
    ImGui::SetKeyboardFocusHere();
    reenfocar_ = false;
    devolviendo_foco_ = true;  // the field takes the focus in the next frame, and text only after it
  }
  const float tam = ImGui::GetFontSize();
  // Vertical padding centres the text in the row: 34 high with a 14-point font gives 10.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, std::max(0.0f, (alto - tam) * 0.5f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
  ImGui::SetNextItemWidth(w);
  ImGui::InputTextWithHint("##escribir", "Escribe un mensaje", &texto_);
  ImGui::PopStyleVar(3);
  // The field is recorded under its hint text, without click filtering.
  zonas_.push_back({"Escribe un mensaje", {pc, ImVec2(pc.x + w, pc.y + alto)}});
  const ImGuiIO& io = ImGui::GetIO();
  // Enter makes the field lose activity; only that, together with Enter (or keypad Enter) pressed
  // this frame, counts as a send.
  const bool enter = ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
                                                   ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false));
  fila.poner(78, alto);
  const bool enviar = boton_bajo("Enviar", Boton::Principal, 78, alto).clic;
  fila.cerrar();
  ImGui::EndDisabled();
  // Only text with something besides white space is sent; the field empties and takes the focus
  // again.
  if ((enviar || enter) && tiene_contenido(texto_)) {
    std::string t = std::move(texto_);
    texto_.clear();
    mandar(estado::orden::Chat{std::move(t)});
    reenfocar_ = true;
    devolviendo_foco_ = true;
  }
}

// A scrolling child that fills the space down to `fondo`, at least 1 high; it shows a hint when
// there are no lines, otherwise the bubbles.
void Ventana::conversacion(const estado::Vista& v, float fondo) {
  const float ancho = disponible();
  const float alto = std::max(1.0f, fondo - cursor().y);
  ImGui::BeginChild("conversacion", ImVec2(ancho, alto), false, ImGuiWindowFlags_None);
  // At the bottom as last drawn: then new lines keep it there.
  const bool al_fondo = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f;
  {
    Limite lim(cursor().x + ImGui::GetContentRegionAvail().x);
    if (v.chat.empty()) {
      avanzar(4);
      etiqueta(TextoConEstilo{"Aquí puedes escribirle a quien te está ayudando y mandarle archivos. Al terminar la "
                              "sesión, la conversación se borra.",
                              12.5f, kApagado, Familia::Proporcional},
               disponible());
    } else {
      // Only the bubbles in view are laid out; the others take their remembered height.
      const float maximo = 0.82f * disponible();
      // Heights come from the cache, so off-screen bubbles are never measured again.
      alturas_de_burbujas(v.chat, maximo);
      const float arriba = ImGui::GetScrollY();
      const float abajo = arriba + ImGui::GetWindowHeight();
      float y = ImGui::GetCursorPosY();
      for (std::size_t i = 0; i < v.chat.size(); ++i) {
        const auto& l = v.chat[i];
        const float h = burbujas_[i].alto;
        // Drawn only when the bubble overlaps the visible band of the child.
        if (y + h >= arriba && y <= abajo) {
          ImGui::SetCursorPosY(y);
          if (l.del_otro)
            burbuja(l.texto, kBurbujaOtro, kTexto, maximo, false);
          else
            burbuja(l.texto, kVerde, kBlanco, maximo, true);
        }
        // Each bubble advances by its height, the item spacing and 6 points more, the same whether
        // or not it was drawn.
        y += h + espacio_y() + 6;
      }
      // The child's content height is the same as with every bubble drawn, so the scrollbar stays
      // right.
      ImGui::SetCursorPosY(y);  // the content ends where it would with every bubble drawn
    }
    // The target is clamped to the new content's end on the next frame: exactly the bottom.
    if (al_fondo) ImGui::SetScrollY(1.0e9f);  // (FLT_MAX means "no target" to ImGui)
  }
  // Ends the child that was begun at the top of this method.
  ImGui::EndChild();
}

// Keeps one height per chat line, measured only for lines that are new; a change of wrap width
// measures them all again.
void Ventana::alturas_de_burbujas(const std::vector<estado::LineaChat>& chat, float maximo) {
  if (maximo != ancho_burbujas_) {
    burbujas_.clear();
    ancho_burbujas_ = maximo;
  }
  auto igual = [](const Burbuja& b, const estado::LineaChat& l) { return b.texto == l.texto; };
  // Lines are appended and the oldest dropped: find where the remembered ones now start.
  std::size_t desde = 0;
  while (!chat.empty() && desde < burbujas_.size() && !igual(burbujas_[desde], chat[0])) ++desde;
  // Rebuilt in chat order: remembered heights are moved across and new lines are measured.
  std::vector<Burbuja> nuevas;
  nuevas.reserve(chat.size());
  for (std::size_t i = 0; i < chat.size(); ++i) {
    const std::size_t j = desde + i;
    // A line whose text matches the remembered one at the same shifted position keeps its height.
    if (j < burbujas_.size() && igual(burbujas_[j], chat[i])) {
      nuevas.push_back(std::move(burbujas_[j]));
    } else {
      // Text height at 13 plus 14 of padding, rounded up, the same as `burbuja` uses.
      const float h = std::ceil(medir(TextoConEstilo{chat[i].texto, 13.0f, kTexto, Familia::Proporcional}, maximo).y + 14);
      nuevas.push_back(Burbuja{chat[i].texto, h});
    }
  }
  burbujas_ = std::move(nuevas);
}

// Runs on the detached thread that `PlataformaGlfw::pedir_archivo` starts; it blocks on the dialog
// and sends the path with the session ID.
void Ventana::pedir_archivo(estado::EmisorOrdenes ordenes, std::string sesion) {
  auto ruta = elegir_archivo("Mandar un archivo");
  // A closed channel means the network thread has gone: the path is dropped quietly.
  if (ruta) (void)ordenes.enviar(estado::orden::MandarArchivo{std::move(*ruta), std::move(sesion)});
}

// ---------------------------------------------------------------------------
// The native window
// ---------------------------------------------------------------------------
void ColaDeTeclas::guardar(const Pulsacion& p) {
  // Past the cap, everything waiting goes to ImGui at once before the new event is queued.
  if (cola_.size() >= kMaximo) {
    log()->warn("Demasiadas teclas sin leer: pasan {} de una vez", cola_.size());
    for (; !cola_.empty(); cola_.pop_front()) dar_(cola_.front());
  }
  cola_.push_back(p);
}

// Delivers the queued events in order, stopping before the second change of a key already changed
// in this frame, or before a character that follows a key going down, or before any character when
// `caracteres` is false. [Baja A, Sube A] delivers only the press; the release waits for the next
// frame.
void ColaDeTeclas::repartir(bool caracteres) {
  std::vector<int> cambiadas;  // the keys that went down or up in this frame
  bool bajo_alguna = false;
  for (; !cola_.empty(); cola_.pop_front()) {
    const Pulsacion& p = cola_.front();
    // Characters stop the delivery once a key went down this frame, or while they are held back.
    if (p.tipo == Pulsacion::Tipo::Caracter) {
      if (bajo_alguna || !caracteres) return;
    } else if (p.tipo != Pulsacion::Tipo::Repite && p.tecla >= 0) {
      if (std::find(cambiadas.begin(), cambiadas.end(), p.tecla) != cambiadas.end()) return;
      cambiadas.push_back(p.tecla);
      bajo_alguna = bajo_alguna || p.tipo == Pulsacion::Tipo::Baja;
    }
    // Delivered events leave the queue; the remaining ones stay for the next frame.
    dar_(p);
  }
}

namespace {

// Text of the most recent GLFW error; `error_glfw` reports it.
std::string g_error_glfw;
void al_error_glfw(int codigo, const char* texto) {
  // The callback body runs inside `registro::desde_c`, which is given the callback's name.
  registro::desde_c(kObjetivo, "al_error_glfw", [&] {
    g_error_glfw = texto ? texto : "";
    log()->debug("GLFW: {} ({})", g_error_glfw, codigo);
  });
}

// The Plataforma on a GLFW window: size, restore, focus, attention and the file picker; it also
// holds the dropped files and the key queue that the C callbacks fill.
class PlataformaGlfw final : public Plataforma {
 public:
  // The queue delivers to `a_imgui`, which calls ImGui's own GLFW callbacks.
  explicit PlataformaGlfw(GLFWwindow* w) : teclas([this](const Pulsacion& p) { a_imgui(p); }), w_(w) {}
  void fijar_tamano(int ancho, int alto) override { glfwSetWindowSize(w_, ancho, alto); }
  void restaurar() override {
    // Restores only a minimised window.
    if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED)) glfwRestoreWindow(w_);
  }
  void enfocar() override { glfwFocusWindow(w_); }
  void pedir_atencion() override { glfwRequestWindowAttention(w_); }
  void pedir_archivo(estado::EmisorOrdenes ordenes, std::string sesion) override {
    try {
      // Detached, so the dialog never holds up frames; the chosen path goes through the order
      // channel.
      std::thread(&Ventana::pedir_archivo, std::move(ordenes), std::move(sesion)).detach();
    } catch (const std::system_error& e) {
      // The thread could not be created: logged, and no picker opens.
      log()->error("No se pudo abrir el selector de archivos: {}", e.what());
    }
  }
  // Paths dropped since the last frame; `correr` moves them out each frame.
  std::vector<std::string> soltados;
  // ImGui's own key and character callbacks, which the window's stand in front of.
  GLFWkeyfun tecla_de_imgui = nullptr;
  // Kept from `glfwSetCharCallback`'s return value in `correr`.
  GLFWcharfun caracter_de_imgui = nullptr;
  // Key and character events waiting for a frame.
  ColaDeTeclas teclas;

 private:
  // Turns a queued event back into the GLFW callback arguments that ImGui's backend expects.
  void a_imgui(const Pulsacion& p) {
    using T = Pulsacion::Tipo;
    if (p.tipo == T::Caracter) {
      if (caracter_de_imgui) caracter_de_imgui(w_, p.caracter);
      return;
    }
    // Anything other than press or release is passed as a repeat.
    const int accion = p.tipo == T::Baja ? GLFW_PRESS : p.tipo == T::Sube ? GLFW_RELEASE : GLFW_REPEAT;
    if (tecla_de_imgui) tecla_de_imgui(w_, p.tecla, p.codigo, accion, p.mods);
  }
  // The window all calls go to.
  GLFWwindow* w_;
};

// Keeps only non-empty paths; nothing happens when no platform is attached to the window.
void al_soltar(GLFWwindow* w, int n, const char** rutas) {
  registro::desde_c(kObjetivo, "al_soltar", [&] {
    auto* p = static_cast<PlataformaGlfw*>(glfwGetWindowUserPointer(w));
    if (!p) return;
    for (int i = 0; i < n; ++i)
      if (rutas[i] && rutas[i][0]) p->soltados.emplace_back(rutas[i]);
  });
}

// Key events are queued instead of reaching ImGui at once, so `repartir` can hand them out frame
// by frame.
void al_teclear(GLFWwindow* w, int tecla, int codigo, int accion, int mods) {
  registro::desde_c(kObjetivo, "al_teclear", [&] {
    auto* p = static_cast<PlataformaGlfw*>(glfwGetWindowUserPointer(w));
    if (!p) return;
    using T = Pulsacion::Tipo;
    // Any action other than press or release is queued as a repeat.
    const T tipo = accion == GLFW_PRESS ? T::Baja : accion == GLFW_RELEASE ? T::Sube : T::Repite;
    p->teclas.guardar(Pulsacion{tipo, tecla, codigo, mods, 0});
  });
}

// Characters carry no key code (-1), so `repartir` counts them only as characters.
void al_escribir(GLFWwindow* w, unsigned caracter) {
  registro::desde_c(kObjetivo, "al_escribir", [&] {
    auto* p = static_cast<PlataformaGlfw*>(glfwGetWindowUserPointer(w));
    if (p) p->teclas.guardar(Pulsacion{Pulsacion::Tipo::Caracter, -1, 0, 0, caracter});
  });
}

// The last GLFW error text when there is one, with `que` as context; otherwise `que` alone.
comun::Error error_glfw(const char* que) {
  comun::Error e(que);
  if (!g_error_glfw.empty()) e = comun::Error(g_error_glfw).con_contexto(que);
  return e;
}

}  // namespace

// Opens the window, sets up ImGui and OpenGL, and runs the frame loop until the window closes.
// Each AlSalir below undoes one step, in the reverse of the order they were set up.
comun::Hecho Ventana::correr(estado::VistaCompartida vista, estado::EmisorOrdenes ordenes) {
  x11::preparar();
  // Set before glfwInit, so its own errors are recorded too.
  glfwSetErrorCallback(al_error_glfw);
  if (!glfwInit()) return error_glfw("no se pudo abrir la ventana");
  comun::AlSalir fin_glfw([] { glfwTerminate(); });

  auto icono = decodificar_icono(recursos::kIconoPng, recursos::kIconoPngTam);
  // Without an icon the window opens anyway.
  if (!icono) log()->warn("No se pudo leer el icono de la ventana: {}", icono.error().mensaje());

  // OpenGL 3.0, matching the "#version 130" shaders asked of the renderer below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  // Taskbars group windows by their class: the application's name, not the title.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kAplicacion);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kAplicacion);
  // Opens at 460×560, the size `seguir_estado` uses outside a session.
  GLFWwindow* w = glfwCreateWindow(460, 560, kTitulo, nullptr, nullptr);
  if (!w) return error_glfw("no se pudo abrir la ventana");
  comun::AlSalir fin_ventana([w] { glfwDestroyWindow(w); });
  // Minimum size 420×520; no maximum.
  glfwSetWindowSizeLimits(w, 420, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (icono) {
    // The pixels belong to `icono`, which lives until the end of this function.
    GLFWimage img{icono->ancho, icono->alto, icono->rgba.data()};
    glfwSetWindowIcon(w, 1, &img);
  }
  glfwMakeContextCurrent(w);
  // Swaps wait for the vertical refresh.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  comun::AlSalir fin_imgui([] { ImGui::DestroyContext(); });
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is saved
  io.LogFilename = nullptr;
  // Keyboard navigation, which the buttons' focus ring shows.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The fonts are added before the first frame builds the atlas; `letras` keeps their bytes while
  // the window runs.
  const Letras letras = preparar_letras(io);
  preparar_estilo(ImGui::GetStyle());
  // With `true` the ImGui backend installs its own GLFW callbacks; the key and character ones are
  // replaced just below.
  if (!ImGui_ImplGlfw_InitForOpenGL(w, true)) return comun::Fallo("no se pudo preparar la ventana para ImGui");
  comun::AlSalir fin_glfw_imgui([] { ImGui_ImplGlfw_Shutdown(); });
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return comun::Fallo("no se pudo preparar OpenGL 3");
  comun::AlSalir fin_gl([] { ImGui_ImplOpenGL3_Shutdown(); });

  PlataformaGlfw plataforma(w);
  // The callbacks reach the platform through the window's user pointer.
  glfwSetWindowUserPointer(w, &plataforma);
  glfwSetDropCallback(w, al_soltar);
  // Keys and characters reach ImGui's callbacks through `teclas`, a frame's share at a time.
  plataforma.tecla_de_imgui = glfwSetKeyCallback(w, al_teclear);
  plataforma.caracter_de_imgui = glfwSetCharCallback(w, al_escribir);
  // Set up after `plataforma`, so it runs before it is destroyed, and no callback can reach a
  // destroyed object.
  comun::AlSalir sin_puntero([w] { glfwSetWindowUserPointer(w, nullptr); });
  // Holds a reference to `letras` and to `plataforma`, both of which outlive it.
  Ventana ventana(std::move(vista), std::move(ordenes), letras, plataforma);

  // Frames come on input and when the requested redraw falls due; in between the
  // thread sleeps in glfwWaitEvents*.
  std::optional<Reloj::time_point> proximo = Reloj::now();
  // With a time for the next frame, waits until then or for an event; without one, waits only for
  // events.
  while (!glfwWindowShouldClose(w)) {
    if (proximo) {
      const auto falta = *proximo - Reloj::now();
      // Time already up: events are polled without waiting.
      if (falta > Reloj::duration::zero())
        glfwWaitEventsTimeout(std::chrono::duration<double>(falta).count());
      else
        glfwPollEvents();
    } else {
      // No timer (the state could not be read): only input wakes the loop.
      glfwWaitEvents();
    }
    // Closing during the wait ends the loop before a frame is drawn.
    if (glfwWindowShouldClose(w)) break;
    // Minimised or not mapped: nothing is drawn, but the state is still followed (a new
    // request must bring the window back) at the slower timer.
    if (glfwGetWindowAttrib(w, GLFW_ICONIFIED) || !glfwGetWindowAttrib(w, GLFW_VISIBLE)) {
      Entrada entrada;
      entrada.ahora = Reloj::now();
      // Dropped files are moved into the frame's input, and the list is left empty.
      entrada.soltados = std::move(plataforma.soltados);
      plataforma.soltados.clear();
      // Nothing is drawn, but the state is followed so that a new request can bring the window
      // back.
      const auto espera = ventana.vigilar(entrada);
      proximo = espera ? std::optional<Reloj::time_point>(entrada.ahora + *espera) : std::nullopt;
      continue;
    }
    // Before NewFrame, so the delivered keys are part of this frame's input; characters wait while
    // the chat field is getting the focus back.
    plataforma.teclas.repartir(!ventana.devolviendo_foco());
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    Entrada entrada;
    entrada.ahora = Reloj::now();
    entrada.soltados = std::move(plataforma.soltados);
    plataforma.soltados.clear();
    // The returned wait sets the time of the next frame.
    const auto espera = ventana.update(entrada);
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w, &fw, &fh);
    glViewport(0, 0, fw, fh);
    // Cleared with the panel colour, fully opaque.
    const ImVec4 fondo = v4(kPanel);
    glClearColor(fondo.x, fondo.y, fondo.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(w);
    // The atlas lives in the OpenGL texture from the first frame on: its pixels in memory go.
    if (io.Fonts->TexPixelsAlpha8 || io.Fonts->TexPixelsRGBA32) io.Fonts->ClearTexData();
    // Counted from this frame's time; no wait means no timer.
    proximo = espera ? std::optional<Reloj::time_point>(entrada.ahora + *espera) : std::nullopt;
    // Key events still waiting for a frame: the next one at once.
    if (!plataforma.teclas.vacia()) proximo = entrada.ahora;
  }
  // Normal end when the window closes; the AlSalir guards release everything.
  return {};
}

}  // namespace ventana
