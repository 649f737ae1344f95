// The window's frames run headless: a real font atlas, an ImGui context without a
// native window, input fed through ImGuiIO, commands read from `ordenes`.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "registro.hpp"
#include "ventana.hpp"

namespace recursos {
// Declared with external linkage so the icon test can hand the embedded image bytes and their
// length to decodificar_icono.
extern const std::uint8_t kIconoPng[];
extern const std::size_t kIconoPngTam;
}  // namespace recursos

namespace {

using namespace std::chrono_literals;
using namespace ventana;
namespace fs = std::filesystem;

// Records what the frames ask of the window system.
class Apuntes : public Plataforma {
 public:
  // Each request becomes one string in call order; for example fijar_tamano(520, 720) appends
  // "tamano 520x720", the exact text the size tests compare against.
  void fijar_tamano(int ancho, int alto) override {
    pedidos.push_back("tamano " + std::to_string(ancho) + "x" + std::to_string(alto));
  }
  void restaurar() override { pedidos.push_back("restaurar"); }
  void enfocar() override { pedidos.push_back("enfocar"); }
  void pedir_atencion() override { pedidos.push_back("atencion"); }
  // The emitter is ignored and only the session is recorded, so clicking "Mandar archivo" in a
  // test yields "archivo s5" and opens no dialog.
  void pedir_archivo(estado::EmisorOrdenes, std::string sesion) override { pedidos.push_back("archivo " + sesion); }
  // Tests compare the whole vector, so both the order and the number of requests a frame makes are
  // checked, not only their presence.
  std::vector<std::string> pedidos;
};

// Collects the window's log lines for the life of the object.
class Captura {
 public:
  // The "%v" pattern keeps only the message text, so tests can search for exact phrases without
  // timestamps or level names getting in the way.
  Captura() : s_(std::make_shared<spdlog::sinks::ostream_sink_mt>(oss_)) {
    s_->set_pattern("%v");
    registro::de("tolmira_agente::ventana")->sinks().push_back(s_);
  }
  // The sink is removed by pointer identity; left attached, it would keep writing into oss_ after
  // this object and its stream are destroyed.
  ~Captura() {
    auto& v = registro::de("tolmira_agente::ventana")->sinks();
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
  }
  std::string texto() const { return oss_.str(); }

 private:
  // Declared before s_ so it is constructed first; the sink made in the initializer list writes to
  // this stream.
  std::ostringstream oss_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> s_;
};

// Each test gets a fresh ImGui context, font atlas, shared view, order channel and window; frames
// are driven through cuadro(), and the order channel is read through ordenes().
class VentanaCuadros : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null ini file name keeps ImGui from loading or saving window settings, so nothing carries
    // from one test to the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(460, 560);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL 3 back end does
    // An identity key map makes KeysDown[KeyMap[k]] the very slot ImGui reads for key k, which
    // tecla() and the Enter presses rely on.
    for (int i = 0; i < ImGuiKey_COUNT; ++i) io.KeyMap[i] = i;
    // Fonts are added to the atlas before it is built below; ImGui needs a built atlas before the
    // first NewFrame.
    letras_ = std::make_unique<Letras>(preparar_letras(io));
    preparar_estilo(ImGui::GetStyle());
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // Only the side effect of building the atlas texture is wanted; the pixels and size are not
    // read.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    estado::Vista v;
    v.equipo = "mesa";
    v.sistema = "Debian 12";
    // The ready screen shows this key grouped as "ACDE 2345", while copying it puts the ungrouped
    // value on the clipboard.
    v.clave = "ACDE2345";
    vista_ = estado::nueva_vista(v);
    // The window gets the sending end; receptor_ is kept so ordenes() can read back whatever the
    // frames sent.
    auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
    receptor_ = std::move(receptor);
    ventana_ = std::make_unique<Ventana>(vista_, std::move(emisor), *letras_, apuntes_);
  }
  void TearDown() override {
    // The window is destroyed while the ImGui context it drew into still exists.
    ventana_.reset();
    ImGui::DestroyContext();
  }

  // The time a frame sees is always t0_ plus reloj_, so tests move the clock by setting reloj_
  // alone. The result is the wait update asks for before the next repaint (for example 120 ms
  // outside a session and 50 ms in one), or nullopt when the state cannot be read.
  std::optional<std::chrono::milliseconds> cuadro(std::vector<std::string> soltados = {}) {
    ImGui::NewFrame();
    Entrada e;
    e.ahora = t0_ + reloj_;
    e.soltados = std::move(soltados);
    auto r = ventana_->update(e);
    ImGui::Render();
    return r;
  }
  // ASSERT_TRUE inside a void helper only leaves this helper, but the failure is still recorded
  // against the running test.
  void poner(std::function<void(estado::Vista&)> f) { ASSERT_TRUE(vista_->con(f).ok()); }
  void estado(estado::Estado e) {
    poner([&](estado::Vista& v) { v.estado = e; });
  }
  // A full click on the centre of what the last frame drew with this text.
  void clic(std::string_view que) {
    // The zone comes from the last frame drawn, so a click can only aim at something a previous
    // frame really showed.
    auto z = ventana_->zona(que);
    ASSERT_TRUE(z) << "no se dibujo " << que;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((z->first.x + z->second.x) / 2, (z->first.y + z->second.y) / 2);
    io.DeltaTime = 0.5f;  // two clicks in a row must not make a double click
    // Move, press and release each get their own frame: the first lets ImGui mark the item as
    // hovered, and the button acts on the release over it.
    cuadro();
    io.DeltaTime = 1.0f / 60.0f;
    io.MouseDown[0] = true;
    cuadro();
    io.MouseDown[0] = false;
    cuadro();
  }
  void tecla(ImGuiKey k) {
    ImGuiIO& io = ImGui::GetIO();
    // One frame with the key down and one with it up, the same pattern clic() uses for the mouse.
    io.KeysDown[io.KeyMap[k]] = true;
    cuadro();
    io.KeysDown[io.KeyMap[k]] = false;
    cuadro();
  }
  // In a session with the chat open, the chat field clicked into.
  void al_campo_de_chat() {
    poner([](estado::Vista& v) {
      v.estado = estado::EnSesion{"s1"};
      v.canal_abierto = true;
    });
    // The second frame gives the session panel its measured height, so the field's zone is where
    // it stays when clicked.
    cuadro();
    cuadro();
    clic("Escribe un mensaje");
  }
  void escribir(const char* t) {
    // The characters are only queued here; the frame that follows delivers them to whichever field
    // has keyboard focus.
    ImGui::GetIO().AddInputCharactersUTF8(t);
    cuadro();
  }
  // Turns the mouse wheel over window w (up for positive notches) and lets a frame follow.
  void rueda(ImGuiWindow* w, float muescas) {
    ImGuiIO& io = ImGui::GetIO();
    // The pointer goes to the middle of the window so the wheel applies to it and not to whatever
    // lies around it.
    io.MousePos = ImVec2(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2);
    // ImGui scrolls up for positive wheel values, so a large positive value reaches the top.
    io.MouseWheel = muescas;
    cuadro();
    io.MouseWheel = 0;
    cuadro();
  }
  // probar is called until it returns nothing, so each call returns only the orders sent since the
  // previous call.
  std::vector<estado::Orden> ordenes() {
    std::vector<estado::Orden> r;
    while (auto o = receptor_.probar()) r.push_back(std::move(*o));
    return r;
  }
  // An exact match against the texts of the last frame; a text that is cut short or has any other
  // suffix does not match.
  bool se_ve(std::string_view t) const {
    const auto& v = ventana_->textos();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  // The text drawn `despues` places after `t` (the copy button follows label and value).
  std::string tras(std::string_view t, std::size_t despues) const {
    const auto& v = ventana_->textos();
    auto it = std::find(v.begin(), v.end(), t);
    if (it == v.end() || static_cast<std::size_t>(v.end() - it) <= despues) return "";
    return *(it + static_cast<std::ptrdiff_t>(despues));
  }

  // Held through a pointer so it can be built in SetUp, after the ImGui context it registers fonts
  // with exists.
  std::unique_ptr<Letras> letras_;
  estado::VistaCompartida vista_;
  estado::ReceptorOrdenes receptor_;
  Apuntes apuntes_;
  std::unique_ptr<Ventana> ventana_;
  // Fixed when the fixture is built; every frame's time is measured from here.
  Reloj::time_point t0_ = Reloj::now();
  Reloj::duration reloj_{};
};

// The states are set one after another on the same window, one frame each, so each case also
// checks that the screen switches away from the one before it.
TEST_F(VentanaCuadros, CadaEstadoEligeSuPantallaYSuPildora) {
  struct Caso {
    estado::Estado e;
    Pantalla p;
    const char* pildora;
    const char* texto;
  };
  const Caso casos[] = {
      {estado::Conectando{}, Pantalla::Conectando, "Conectando", "Conectando con el servidor…"},
      {estado::Listo{}, Pantalla::Listo, "Listo", "Dicta estos dos datos a quien te ayuda"},
      {estado::Solicitud{"s1"}, Pantalla::Solicitud, "Solicitud de acceso", "Alguien quiere ver tu pantalla"},
      {estado::EnSesion{"s1"}, Pantalla::EnSesion, "En sesión", "HAY ALGUIEN VIENDO TU PANTALLA"},
      {estado::SinConexion{"se cayo la red"}, Pantalla::SinConexion, "Sin conexión", "se cayo la red"},
  };
  for (const auto& c : casos) {
    estado(c.e);
    cuadro();
    EXPECT_EQ(ventana_->pantalla(), c.p) << c.pildora;
    EXPECT_TRUE(se_ve(c.pildora)) << c.pildora;
    EXPECT_TRUE(se_ve(c.texto)) << c.texto;
    // The footer line and the version appear on every screen.
    EXPECT_TRUE(se_ve("mesa · Debian 12"));
    EXPECT_TRUE(se_ve("v0.1.0"));
  }
  // The session panel exists only in a session.
  estado(estado::Listo{});
  cuadro();
  // zona gives nothing for a text the last frame did not draw.
  EXPECT_FALSE(ventana_->zona("Terminar la sesión"));
  estado(estado::EnSesion{"s1"});
  cuadro();
  EXPECT_TRUE(ventana_->zona("Terminar la sesión"));
}

// The count starts at 100 s, the first frame that sees the session: 3599 s later it reads "59:59",
// and one second more switches to the hour format.
TEST_F(VentanaCuadros, LaDuracionCuentaDesdeQueLaVentanaVioLaSesion) {
  reloj_ = 100s;
  estado(estado::EnSesion{"s1"});
  cuadro();
  EXPECT_TRUE(se_ve("00:00"));
  reloj_ = 100s + 3599s;
  cuadro();
  EXPECT_TRUE(se_ve("59:59"));
  reloj_ = 100s + 3600s;
  cuadro();
  EXPECT_TRUE(se_ve("1:00:00"));
  // Another session id starts the count again.
  estado(estado::EnSesion{"s2"});
  cuadro();
  EXPECT_TRUE(se_ve("00:00"));
}

// Below an hour the format is zero-padded minutes and seconds; from 3600 s on, the hours are
// unpadded. For example, 3661 s is 1 h, 1 min, 1 s, giving "1:01:01", and 36000 s gives
// "10:00:00".
TEST(VentanaDuracion, MinutosYSegundosHastaLaHoraLuegoHoras) {
  const std::pair<int, const char*> casos[] = {{0, "00:00"},      {59, "00:59"},      {61, "01:01"},
                                               {3599, "59:59"},   {3600, "1:00:00"},  {3661, "1:01:01"},
                                               {36000, "10:00:00"}};
  for (const auto& [s, t] : casos) EXPECT_EQ(duracion(std::chrono::seconds(s)), t) << s;
}

// A space goes after every n characters and a short last group stays as it is, as in "1234" with n
// = 3 giving "123 4". "ñáéíóú" is twelve bytes but splits after three letters, which shows that
// characters are counted.
TEST(VentanaAgrupar, CuentaCaracteresNoBytes) {
  const std::tuple<const char*, std::size_t, const char*> casos[] = {
      {"123456789", 3, "123 456 789"}, {"ACDE2345", 4, "ACDE 2345"}, {"1234", 3, "123 4"},
      {"abc", 3, "abc"},               {"", 3, ""},                  {"ñáéíóú", 3, "ñáé íóú"},
  };
  for (const auto& [t, n, r] : casos) EXPECT_EQ(agrupar(t, n), r) << t;
}

// Copied at 10 s, the label still reads "Copiado" at 11.499 s and is back to "Copiar" at exactly
// 11.5 s. Copying the second card shortly after the first leaves only the second showing
// "Copiado".
TEST_F(VentanaCuadros, CopiarDuraUnoYMedioSegundosYLasTarjetasCompartenElHueco) {
  poner([](estado::Vista& v) {
    v.estado = estado::Listo{};
    v.id = "123456789";
  });
  cuadro();
  EXPECT_EQ(tras("ID DEL EQUIPO", 1), "123 456 789");
  EXPECT_EQ(tras("CLAVE", 1), "ACDE 2345");
  EXPECT_EQ(tras("ID DEL EQUIPO", 2), "Copiar");

  reloj_ = 10s;
  clic("copiar ID DEL EQUIPO");
  EXPECT_STREQ(ImGui::GetClipboardText(), "123456789");  // the raw value, without spaces
  reloj_ = 10s + 1499ms;
  cuadro();
  EXPECT_EQ(tras("ID DEL EQUIPO", 2), "Copiado");
  EXPECT_EQ(tras("CLAVE", 2), "Copiar");
  // 11500 ms is exactly 1.5 s after the click at 10 s.
  reloj_ = 11500ms;
  cuadro();
  EXPECT_EQ(tras("ID DEL EQUIPO", 2), "Copiar");

  reloj_ = 20s;
  clic("copiar ID DEL EQUIPO");
  reloj_ = 20500ms;
  clic("copiar CLAVE");
  // The frame after the release draws the labels as that click left them.
  cuadro();
  EXPECT_STREQ(ImGui::GetClipboardText(), "ACDE2345");
  EXPECT_EQ(tras("ID DEL EQUIPO", 2), "Copiar");
  EXPECT_EQ(tras("CLAVE", 2), "Copiado");
}

// Without an id the value shows "…" and no copy button is drawn, while the key card keeps its own
// button.
TEST_F(VentanaCuadros, SinIdLaTarjetaMuestraPuntosYNoTieneBoton) {
  estado(estado::Listo{});
  cuadro();
  EXPECT_EQ(tras("ID DEL EQUIPO", 1), "…");
  EXPECT_FALSE(ventana_->zona("copiar ID DEL EQUIPO"));
  EXPECT_TRUE(ventana_->zona("copiar CLAVE"));
}

// Three frames on the same request ask for restore, focus and attention once. Returning to the
// same id after another state asks nothing more, and a new id asks again.
TEST_F(VentanaCuadros, LaAtencionSePideUnaVezPorSolicitud) {
  const std::vector<std::string> una = {"restaurar", "enfocar", "atencion"};
  estado(estado::Solicitud{"s1"});
  cuadro();
  cuadro();
  cuadro();
  EXPECT_EQ(apuntes_.pedidos, una);
  estado(estado::Listo{});
  cuadro();
  estado(estado::Solicitud{"s1"});
  cuadro();
  EXPECT_EQ(apuntes_.pedidos, una);
  estado(estado::Solicitud{"s2"});
  cuadro();
  std::vector<std::string> dos = una;
  dos.insert(dos.end(), una.begin(), una.end());
  EXPECT_EQ(apuntes_.pedidos, dos);
}

// Entering a session asks for 520x720; leaving it asks for 460x560 and also discards the text half
// typed into the chat field.
TEST_F(VentanaCuadros, EntrarYSalirDeSesionCambiaElTamanoYVaciaLoEscrito) {
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.canal_abierto = true;
  });
  cuadro();
  cuadro();  // the session panel takes its measured height
  EXPECT_EQ(apuntes_.pedidos, std::vector<std::string>{"tamano 520x720"});
  clic("Escribe un mensaje");
  escribir("a medias");
  EXPECT_EQ(ventana_->texto(), "a medias");
  estado(estado::Listo{});
  cuadro();
  EXPECT_EQ(ventana_->texto(), "");
  EXPECT_EQ(apuntes_.pedidos, (std::vector<std::string>{"tamano 520x720", "tamano 460x560"}));
}

TEST_F(VentanaCuadros, ElRepintadoEsMasRapidoEnSesion) {
  estado(estado::Listo{});
  cuadro();
  // The wait is read on a frame after the state change, once the change has been handled.
  EXPECT_EQ(cuadro(), std::chrono::milliseconds(120));
  estado(estado::EnSesion{"s1"});
  cuadro();
  cuadro();
  EXPECT_EQ(cuadro(), std::chrono::milliseconds(50));
}

// Every click sends its own order, repeats included, each carrying the session id of the request
// on screen.
TEST_F(VentanaCuadros, LosBotonesDeConsentimientoMandanSuOrdenCadaVez) {
  estado(estado::Solicitud{"s7"});
  cuadro();
  clic("Sí, dejar entrar");
  clic("No, rechazar");
  clic("Sí, dejar entrar");
  auto o = ordenes();
  ASSERT_EQ(o.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<estado::orden::Aceptar>(o[0]));
  EXPECT_EQ(std::get<estado::orden::Aceptar>(o[0]).sesion, "s7");
  ASSERT_TRUE(std::holds_alternative<estado::orden::Rechazar>(o[1]));
  EXPECT_EQ(std::get<estado::orden::Rechazar>(o[1]).sesion, "s7");
  EXPECT_TRUE(std::holds_alternative<estado::orden::Aceptar>(o[2]));
}

TEST_F(VentanaCuadros, TerminarLaSesionMandaCortar) {
  estado(estado::EnSesion{"s3"});
  cuadro();
  cuadro();
  clic("Terminar la sesión");
  auto o = ordenes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::get<estado::orden::Cortar>(o[0]).sesion, "s3");
}

// Drops outside a session send nothing. In a session, each non-empty path becomes one order in the
// order given, so three entries with one empty path give two orders.
TEST_F(VentanaCuadros, LosArchivosSoltadosSeMandanSoloEnSesionConSuSesion) {
  estado(estado::Listo{});
  cuadro({"/tmp/c.txt"});
  EXPECT_TRUE(ordenes().empty());
  estado(estado::EnSesion{"s4"});
  cuadro({"/tmp/a.txt", "", "/tmp/b.txt"});
  auto o = ordenes();
  ASSERT_EQ(o.size(), 2u);
  const auto& a = std::get<estado::orden::MandarArchivo>(o[0]);
  const auto& b = std::get<estado::orden::MandarArchivo>(o[1]);
  EXPECT_EQ(a.ruta, "/tmp/a.txt");
  EXPECT_EQ(b.ruta, "/tmp/b.txt");
  EXPECT_EQ(a.sesion, "s4");
  EXPECT_EQ(b.sesion, "s4");
}

// Text made only of blank characters is not sent and stays in the field. Text typed after it is
// sent together with it, leading blanks included.
TEST_F(VentanaCuadros, EnterConTextoEnBlancoNoMandaNada) {
  al_campo_de_chat();
  escribir(" \xE2\x80\x83 ");  // spaces and an em space
  tecla(ImGuiKey_Enter);
  EXPECT_TRUE(ordenes().empty());
  EXPECT_EQ(ventana_->texto(), " \xE2\x80\x83 ");

  // Sent as typed, the field emptied and focused again.
  clic("Escribe un mensaje");
  escribir("hola ");
  clic("Enviar");
  auto o = ordenes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::get<estado::orden::Chat>(o[0]).texto, " \xE2\x80\x83 hola ");
  EXPECT_EQ(ventana_->texto(), "");
  cuadro();
  cuadro();  // the focus request lands on the next frame
  escribir("otra");
  EXPECT_EQ(ventana_->texto(), "otra");
  tecla(ImGuiKey_Enter);
  o = ordenes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::get<estado::orden::Chat>(o[0]).texto, "otra");
}

// Key events as the window's queue gets them from GLFW, written "Enter+" (down), "Enter-"
// (up), "a*" (held, repeating) and "'a" (the typed character); "?" is a key GLFW does not know.
const std::map<std::string, int> kCodigos = {{"Enter", 257}, {"Retroceso", 259}, {"Ctrl", 341},
                                             {"v", 86},      {"a", 65},          {"b", 66},
                                             {"?", -1}};

// "'x" becomes the typed character x with no key code; anything else takes its kind from the last
// character and its code from kCodigos, whose at() throws on a name the table lacks.
Pulsacion pulsacion(const std::string& s) {
  using T = Pulsacion::Tipo;
  if (s[0] == '\'') return Pulsacion{T::Caracter, -1, 0, 0, static_cast<unsigned char>(s[1])};
  const char a = s.back();
  return Pulsacion{a == '+' ? T::Baja : a == '-' ? T::Sube : T::Repite, kCodigos.at(s.substr(0, s.size() - 1)), 0, 0, 0};
}

// The reverse of pulsacion: the code is found by scanning the table's values, and a code missing
// from the table yields only the suffix.
std::string nombre(const Pulsacion& p) {
  if (p.tipo == Pulsacion::Tipo::Caracter) return "'" + std::string(1, static_cast<char>(p.caracter));
  std::string n;
  for (const auto& [k, v] : kCodigos)
    if (v == p.tecla) n = k;
  using T = Pulsacion::Tipo;
  return n + (p.tipo == T::Baja ? "+" : p.tipo == T::Sube ? "-" : "*");
}

// A burst that came between two frames, and what each following frame is handed.
TEST(VentanaColaDeTeclas, CadaCuadroRecibeSuParteEnOrden) {
  // The cases show which keys end a frame's share: a key released in the same burst is released on
  // a later frame than its press, and its typed character waits until after the press. For
  // example, "Ctrl+ v+ v- Ctrl-" is handed over as "Ctrl+ v+" and then "v- Ctrl-", so the V is
  // seen down together with Ctrl.
  struct Caso {
    const char* que;
    const char* llegan;
    std::vector<std::string> cuadros;
  };
  const Caso casos[] = {
      {"a quick Enter", "Enter+ Enter-", {"Enter+", "Enter-"}},
      {"three quick BackSpaces",
       "Retroceso+ Retroceso- Retroceso+ Retroceso- Retroceso+ Retroceso-",
       {"Retroceso+", "Retroceso-", "Retroceso+", "Retroceso-", "Retroceso+", "Retroceso-"}},
      {"Ctrl+V, the V held with Ctrl", "Ctrl+ v+ v- Ctrl-", {"Ctrl+ v+", "v- Ctrl-"}},
      {"a character after its key's press, the next line after Enter",
       "a+ 'a a- Enter+ Enter- b+ 'b b-",
       {"a+", "'a a- Enter+", "Enter- b+", "'b b-"}},
      {"repeats and unknown keys hold nothing back", "a+ a* a* ?+ ?- 'a a-", {"a+ a* a* ?+ ?-", "'a a-"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    std::string cuadro;
    // The callback joins the names handed over in one repartir call, separated by spaces, into the
    // text for that frame.
    ColaDeTeclas cola([&](const Pulsacion& p) { cuadro += (cuadro.empty() ? "" : " ") + nombre(p); });
    std::istringstream llegan(c.llegan);
    for (std::string s; llegan >> s;) cola.guardar(pulsacion(s));
    std::vector<std::string> cuadros;
    // The cap of 20 frames ends the loop even if the queue never empties.
    for (int i = 0; i < 20 && !cola.vacia(); ++i) {
      cola.repartir();
      // Each frame's text is stored and then reset for the next repartir call.
      cuadros.push_back(std::exchange(cuadro, ""));
    }
    EXPECT_EQ(cuadros, c.cuadros);
  }
}

// A flood of events no frame has taken: the queue stays bounded, and what it held is handed
// on at once, in order, so that no key stays down and no character is lost.
TEST(VentanaColaDeTeclas, LlenaDejaPasarLoQueTeniaDeUnaVez) {
  // Filling the queue to kMaximo hands nothing on and logs nothing. The next event flushes
  // everything held at once, with a log line that names 256 as the count.
  Captura c;
  std::vector<std::string> dados;
  ColaDeTeclas cola([&](const Pulsacion& p) { dados.push_back(nombre(p)); });
  // Presses and releases alternate, so the flushed run ends with the key released and none stays
  // held down.
  for (std::size_t i = 0; i < ColaDeTeclas::kMaximo; ++i) cola.guardar(pulsacion(i % 2 ? "a-" : "a+"));
  EXPECT_TRUE(dados.empty());
  EXPECT_EQ(c.texto().find("Demasiadas teclas"), std::string::npos);
  cola.guardar(pulsacion("'b"));
  ASSERT_EQ(dados.size(), ColaDeTeclas::kMaximo);
  EXPECT_EQ(dados.front(), "a+");
  EXPECT_EQ(dados.back(), "a-");
  EXPECT_NE(c.texto().find("Demasiadas teclas sin leer: pasan 256 de una vez"), std::string::npos) << c.texto();
  cola.repartir();
  // The event that overflowed the queue is not part of the flush; it waits for the next repartir
  // call.
  EXPECT_EQ(dados.back(), "'b");
  EXPECT_TRUE(cola.vacia());
}

// Two lines, each ended with a quick Enter, typed faster than frames come: fed through the
// key queue one frame's share at a time, as the window feeds ImGui, they are sent as two
// lines, with not a letter lost while the field gets its focus back.
TEST_F(VentanaCuadros, DosLineasTecleadasDeGolpeSeMandanSeparadas) {
  // The queue's callback plays the part of the window's feeding of ImGui: characters go to the
  // input queue and keys go straight into KeysDown.
  al_campo_de_chat();
  ImGuiIO& io = ImGui::GetIO();
  ColaDeTeclas cola([&](const Pulsacion& p) {
    if (p.tipo == Pulsacion::Tipo::Caracter)
      io.AddInputCharacter(p.caracter);
    else
      io.KeysDown[p.tecla] = p.tipo == Pulsacion::Tipo::Baja;
  });
  using T = Pulsacion::Tipo;
  // A quick tap: press and release stored back to back, with no frame in between.
  auto tocar = [&](int tecla) {
    cola.guardar({T::Baja, tecla, 0, 0, 0});
    cola.guardar({T::Sube, tecla, 0, 0, 0});
  };
  for (const char* linea : {"uno", "dos"}) {
    for (const char* c = linea; *c; ++c) {
      const int tecla = 100 + (*c - 'a');  // a letter's key: none that ImGui reads
      cola.guardar({T::Baja, tecla, 0, 0, 0});
      cola.guardar({T::Caracter, -1, 0, 0, static_cast<unsigned>(*c)});
      cola.guardar({T::Sube, tecla, 0, 0, 0});
    }
    // Enter is stored under the code ImGui reads for it, so it submits the field.
    tocar(io.KeyMap[ImGuiKey_Enter]);
  }
  // The cap of 40 frames ends the loop if the queue never empties.
  for (int i = 0; i < 40 && !cola.vacia(); ++i) {
    // While the window reports that it is giving the focus back to the field, the test passes
    // false to repartir. The expectation that both lines arrive whole depends on that.
    cola.repartir(!ventana_->devolviendo_foco());
    cuadro();
  }
  EXPECT_TRUE(cola.vacia());
  std::vector<std::string> lineas;
  for (auto& o : ordenes()) lineas.push_back(std::get<estado::orden::Chat>(o).texto);
  EXPECT_EQ(lineas, (std::vector<std::string>{"uno", "dos"}));
}

// A line sent just as the session ends must not leave the window asking for an immediate repaint
// frame after frame.
TEST_F(VentanaCuadros, UnaLineaMandadaAlIrseLaSesionNoDejaRepintandoSinParar) {
  al_campo_de_chat();
  escribir("adios");
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = true;
  cuadro();  // the line goes and the field is to get its focus back next frame
  io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
  ASSERT_EQ(ordenes().size(), 1u);
  estado(estado::Listo{});  // the session ended before that frame
  cuadro();
  // A wait of 0 ms would mean another frame at once; three frames in a row must each ask for some
  // wait.
  for (int i = 0; i < 3; ++i) EXPECT_NE(cuadro(), std::chrono::milliseconds(0)) << "cuadro " << i;
}

// With the channel closed, the file button, the field and the send button do nothing: no order, no
// kept text, and no platform request besides the resize. Once the channel opens, each click on the
// file button asks the platform for a file in this session.
TEST_F(VentanaCuadros, LaFilaDeChatEstaApagadaHastaQueAbraElCanal) {
  estado(estado::EnSesion{"s5"});
  cuadro();
  cuadro();
  EXPECT_TRUE(se_ve("sin chat ni archivos"));
  clic("Mandar archivo");
  clic("Escribe un mensaje");
  escribir("hola");
  clic("Enviar");
  EXPECT_EQ(ventana_->texto(), "");
  EXPECT_TRUE(ordenes().empty());
  EXPECT_EQ(apuntes_.pedidos, std::vector<std::string>{"tamano 520x720"});

  poner([](estado::Vista& v) { v.canal_abierto = true; });
  cuadro();
  EXPECT_FALSE(se_ve("sin chat ni archivos"));
  clic("Mandar archivo");
  clic("Mandar archivo");
  EXPECT_EQ(apuntes_.pedidos, (std::vector<std::string>{"tamano 520x720", "archivo s5", "archivo s5"}));
}

// The id and the name are both set to nombre, which is why the offer test expects the name as the
// order's id.
estado::Transferencia fila(std::string nombre, bool entrante, estado::EstadoTransferencia e, std::uint64_t hecho,
                           std::uint64_t tamano) {
  estado::Transferencia t;
  t.id = nombre;
  t.nombre = nombre;
  t.entrante = entrante;
  t.estado = e;
  t.hecho = hecho;
  t.tamano = tamano;
  return t;
}

// Of five transfers listed oldest first, only the last three are drawn, newest first. An arrow ↑
// marks an outgoing transfer and ↓ an incoming one. 50 of 200 bytes reads "mandando 25%", and an
// incoming file that has arrived shows where it was saved.
TEST_F(VentanaCuadros, SeVenLasTresUltimasTransferenciasLaMasNuevaPrimero) {
  using E = estado::EstadoTransferencia;
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.transferencias = {fila("e1.txt", false, E::Entregado, 1, 1), fila("e2.txt", false, E::Cancelado, 0, 1),
                        fila("e3.txt", false, E::Mandando, 50, 200), fila("e4.txt", true, E::Entregado, 9, 9),
                        fila("e5.txt", false, E::EsperandoRespuesta, 0, 10)};
    v.transferencias[3].ruta = "/home/ana/Descargas/Tolmira/e4.txt";
  });
  cuadro();
  const auto& t = ventana_->textos();
  auto en = [&](const char* s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
  EXPECT_LT(en("↑ e5.txt"), en("↓ e4.txt"));
  EXPECT_LT(en("↓ e4.txt"), en("↑ e3.txt"));
  // find returns the end when nothing matches, so an index below the size shows that e3 was drawn.
  EXPECT_LT(en("↑ e3.txt"), static_cast<long>(t.size()));
  EXPECT_FALSE(se_ve("↑ e2.txt"));
  EXPECT_FALSE(se_ve("↑ e1.txt"));
  EXPECT_TRUE(se_ve("esperando respuesta"));
  EXPECT_TRUE(se_ve("guardado"));
  EXPECT_TRUE(se_ve("Guardado en /home/ana/Descargas/Tolmira/e4.txt"));
  EXPECT_TRUE(se_ve("mandando 25%"));
}

// The conversation's scroll area (an ImGui child window).
ImGuiWindow* conversacion() {
  // The child window is matched by a substring because ImGui child window names include their
  // parent's name. Returns nullptr when no such window exists.
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).find("conversacion") != std::string_view::npos) return w;
  return nullptr;
}

TEST_F(VentanaCuadros, LaConversacionSeQuedaAbajo) {
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    for (int i = 0; i < 60; ++i) v.agregar_chat({"linea " + std::to_string(i), i % 2 == 0});
  });
  // Several frames let the child window measure its content and settle at the bottom before the
  // checks.
  for (int i = 0; i < 4; ++i) cuadro();
  ImGuiWindow* w = conversacion();
  ASSERT_NE(w, nullptr);
  EXPECT_GT(w->ScrollMax.y, 0);
  EXPECT_EQ(w->Scroll.y, w->ScrollMax.y);
  const float antes = w->ScrollMax.y;
  poner([](estado::Vista& v) { v.agregar_chat({"una mas", true}); });
  for (int i = 0; i < 3; ++i) cuadro();
  EXPECT_GT(w->ScrollMax.y, antes);
  EXPECT_EQ(w->Scroll.y, w->ScrollMax.y);

  // Scrolled up by the user: new lines leave the view where it is.
  rueda(w, 5);
  const float arriba = w->Scroll.y;
  EXPECT_LT(arriba, w->ScrollMax.y);
  poner([](estado::Vista& v) { v.agregar_chat({"y otra", false}); });
  for (int i = 0; i < 3; ++i) cuadro();
  EXPECT_EQ(w->Scroll.y, arriba);
}

TEST_F(VentanaCuadros, UnaConversacionLargaSoloDibujaLoQueSeVe) {
  // Each of 1000 lines is padded with " palabra" until it has at least largo bytes, so every line
  // wraps into several rows.
  auto lineas = [](std::size_t largo) {
    std::vector<estado::LineaChat> r;
    for (int i = 0; i < 1000; ++i) {
      std::string t = "linea " + std::to_string(i) + ":";
      while (t.size() < largo) t += " palabra";
      r.push_back({t, i % 2 == 0});
    }
    return r;
  };
  auto dibujadas = [&] {
    int n = 0;
    // rfind(prefix, 0) == 0 tests whether the text starts with the prefix.
    for (const auto& t : ventana_->textos()) n += t.rfind("linea ", 0) == 0;
    return n;
  };
  auto dibujada = [&](int i) {
    // The colon in the prefix keeps "linea 1:" from matching "linea 10:" and the like.
    const std::string p = "linea " + std::to_string(i) + ":";
    for (const auto& t : ventana_->textos())
      if (t.rfind(p, 0) == 0) return true;
    return false;
  };
  poner([&](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.chat = lineas(300);
  });
  for (int i = 0; i < 4; ++i) cuadro();
  ImGuiWindow* w = conversacion();
  ASSERT_NE(w, nullptr);
  // At the bottom: the newest lines, and only the few in view.
  EXPECT_EQ(w->Scroll.y, w->ScrollMax.y);
  EXPECT_TRUE(dibujada(999));
  EXPECT_FALSE(dibujada(0));
  EXPECT_LT(dibujadas(), 20);
  // The scroll range still holds every line: at the top, the first one.
  const float alto = w->ScrollMax.y;
  // Fewer than 20 lines are drawn, yet the range exceeds 40 points for each of the 1000 lines, so
  // the lines not drawn still count toward the height.
  EXPECT_GT(alto, 1000 * 40.0f);
  // A huge wheel value is used only to reach the top whatever the range.
  rueda(w, 1e5f);
  EXPECT_EQ(w->Scroll.y, 0);
  EXPECT_TRUE(dibujada(0));
  EXPECT_FALSE(dibujada(999));

  // The same number of lines with other texts: their heights are measured again.
  poner([&](estado::Vista& v) { v.chat = lineas(900); });
  cuadro();
  cuadro();
  EXPECT_GT(w->ScrollMax.y, 2 * alto);
  // One line more and the oldest dropped: the range moves by what changed, nothing else.
  const float antes = w->ScrollMax.y;
  // The count stays at 1000 because the oldest line goes. A long line is replaced by the short
  // "una mas", so the range shrinks, but by less than 200 points.
  poner([&](estado::Vista& v) { v.agregar_chat({"una mas", true}); });
  cuadro();
  cuadro();
  EXPECT_LT(w->ScrollMax.y, antes);
  EXPECT_GT(w->ScrollMax.y, antes - 200);
}

// Exactly three texts must end in "…", each a prefix of one of the full strings, more than 10
// bytes long, and no wider than the 460-point window less 40 at the 12.5 size.
TEST_F(VentanaCuadros, LosTextosLargosSeCortanConPuntosSuspensivos) {
  const std::string largo = "informe-trimestral-de-ventas-de-la-sucursal-de-montevideo-con-anexos-y-fotos.pdf";
  poner([&](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.oferta_archivo = fila(largo, true, estado::EstadoTransferencia::EsperandoRespuesta, 0, 1536);
    v.transferencias = {fila(largo, false, estado::EstadoTransferencia::Mandando, 1, 2)};
    v.equipo = std::string(60, 'm');
  });
  for (int i = 0; i < 3; ++i) cuadro();
  ImFont* f = letras_->fuente(Familia::Proporcional, 12.5f);
  int cortados = 0;
  for (const auto& t : ventana_->textos()) {
    // The ellipsis is three bytes in UTF-8, which is why the last three bytes are compared and
    // then cut off to get the body.
    if (t.size() < 3 || t.compare(t.size() - 3, 3, "…") != 0) continue;
    ++cortados;
    const std::string cuerpo = t.substr(0, t.size() - 3);
    bool de_uno = false;
    for (const std::string& entero : {largo + " · 1.5 KB", "↑ " + largo, std::string(60, 'm') + " · Debian 12"})
      de_uno = de_uno || entero.rfind(cuerpo, 0) == 0;
    EXPECT_TRUE(de_uno) << t;
    EXPECT_GT(cuerpo.size(), 10u) << t;
    EXPECT_LE(f->CalcTextSizeA(12.5f, FLT_MAX, 0, t.c_str()).x, 460 - 40) << t;
  }
  EXPECT_EQ(cortados, 3);  // the offer's name line, the transfer card, the footer
  EXPECT_FALSE(se_ve(largo + " · 1.5 KB"));
}

// The colour of the fill under the centre of a painted button in this frame's draw lists.
std::vector<ImU32> colores_en(ImVec2 a, ImVec2 b) {
  std::vector<ImU32> r;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i)
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
      if (v.pos.x >= a.x && v.pos.x <= b.x && v.pos.y >= a.y && v.pos.y <= b.y && (v.col >> IM_COL32_A_SHIFT) == 255)
        r.push_back(v.col);
  return r;
}
bool tiene(const std::vector<ImU32>& v, ImU32 c) { return std::find(v.begin(), v.end(), c) != v.end(); }
// Returns the smallest y of the vertices with exactly colour c, searching 2 points beyond the
// zone's top and bottom so a drawing moved down by one point is still found; returns FLT_MAX when
// there is none.
float arriba_de(ImVec2 a, ImVec2 b, ImU32 c) {
  float y = FLT_MAX;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i)
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
      if (v.pos.x >= a.x && v.pos.x <= b.x && v.pos.y >= a.y - 2 && v.pos.y <= b.y + 2 && v.col == c)
        y = std::min(y, v.pos.y);
  return y;
}

TEST_F(VentanaCuadros, LosBotonesCambianAlPasarApretarYEnfocar) {
  struct Caso {
    const char* boton;
    ImU32 normal, encima;
  };
  const Caso casos[] = {
      {"Sí, dejar entrar", rgb(16, 138, 76), rgb(11, 109, 59)},
      {"No, rechazar", rgb(255, 255, 255), rgb(244, 247, 245)},
      {"Terminar la sesión", rgb(194, 54, 43), rgb(163, 42, 33)},
  };
  ImGuiIO& io = ImGui::GetIO();
  for (const auto& c : casos) {
    estado(std::string_view(c.boton) == "Terminar la sesión" ? estado::Estado(estado::EnSesion{"s1"})
                                                            : estado::Estado(estado::Solicitud{"s1"}));
    // The pointer is parked in a corner where no button lies, so the first pair of frames draws
    // the resting colour.
    io.MousePos = ImVec2(1, 1);
    cuadro();
    cuadro();
    auto z = ventana_->zona(c.boton);
    ASSERT_TRUE(z) << c.boton;
    const auto [a, b] = *z;
    EXPECT_TRUE(tiene(colores_en(a, b), c.normal)) << c.boton;
    EXPECT_FALSE(tiene(colores_en(a, b), c.encima)) << c.boton;
    io.MousePos = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
    // Two frames after the move, so the hover colour is certain to be drawn.
    cuadro();
    cuadro();
    EXPECT_TRUE(tiene(colores_en(a, b), c.encima)) << c.boton;
    EXPECT_FALSE(tiene(colores_en(a, b), c.normal)) << c.boton;
    const float suelto = arriba_de(a, b, c.encima);
    // Not pressed, the fill's top edge matches the zone's top within half a point.
    EXPECT_NEAR(suelto, a.y, 0.5f) << c.boton;
    // Held down: the whole drawing one point lower, the area where it was.
    io.MouseDown[0] = true;
    cuadro();
    cuadro();
    EXPECT_FLOAT_EQ(arriba_de(a, b, c.encima), suelto + 1) << c.boton;
    EXPECT_EQ(ventana_->zona(c.boton)->first.y, a.y) << c.boton;
    io.MouseDown[0] = false;
    cuadro();
    (void)ordenes();
  }
  // Keyboard focus: a ring 3 points outside the button, in the focus colour.
  estado(estado::Solicitud{"s1"});
  // Keyboard navigation is turned on here, so the focus ring can only come from the arrow key.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  cuadro();
  clic("No, rechazar");  // focus by the pointer: no ring
  (void)ordenes();
  const auto [p, q] = *ventana_->zona("Sí, dejar entrar");
  const auto banda = [&] { return colores_en(ImVec2(p.x, p.y - 4), ImVec2(q.x, p.y - 1.5f)); };  // just above it
  EXPECT_FALSE(tiene(banda(), rgb(191, 227, 205)));
  tecla(ImGuiKey_RightArrow);  // the keyboard moves the focus to "Sí, dejar entrar"
  cuadro();
  const bool anillo = tiene(banda(), rgb(191, 227, 205));
  EXPECT_TRUE(anillo);
}

// vigilar does the state work of a frame without drawing: attention requests, resizing and
// starting the session clock. It returns the 120 ms wait even once the session has begun.
TEST_F(VentanaCuadros, OcultaSigueElEstadoSinDibujarYMiraConElTiempoLargo) {
  // No ImGui frame at all: drawing anything here would trip ImGui's own checks.
  estado(estado::Solicitud{"s1"});
  Entrada e;
  e.ahora = t0_;
  EXPECT_EQ(ventana_->vigilar(e), std::chrono::milliseconds(120));
  EXPECT_EQ(apuntes_.pedidos, (std::vector<std::string>{"restaurar", "enfocar", "atencion"}));
  EXPECT_TRUE(ventana_->textos().empty());
  // A session that starts while hidden: the size changes and the duration counts from then.
  estado(estado::EnSesion{"s1"});
  EXPECT_EQ(ventana_->vigilar(e), std::chrono::milliseconds(120));
  EXPECT_EQ(apuntes_.pedidos.back(), "tamano 520x720");
  reloj_ = 65s;
  cuadro();
  // The session began at reloj_ 0 through vigilar, so 65 s later the frame shows "01:05".
  EXPECT_TRUE(se_ve("01:05"));
  // A poisoned lock: logged, and no timer.
  Captura c;
  // The exception thrown inside con leaves the view in the failed state that the nullopt result
  // and the log line then show.
  try {
    (void)vista_->con([](estado::Vista&) -> int { throw std::runtime_error("fallo"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ventana_->vigilar(e), std::nullopt);
  EXPECT_NE(c.texto().find("Estado inaccesible: "), std::string::npos);
}

// Percentages are truncated: 999 of 1000 gives 99%. A size of 0 gives 0% even with bytes received.
// A delivered file reads "guardado" when incoming and "entregado" when outgoing.
TEST(VentanaEtiquetaDeTransferencia, PorEstado) {
  using E = estado::EstadoTransferencia;
  const std::pair<estado::Transferencia, const char*> casos[] = {
      {fila("a", false, E::EsperandoRespuesta, 0, 5), "esperando respuesta"},
      {fila("a", false, E::Mandando, 999, 1000), "mandando 99%"},
      {fila("a", true, E::Llegando, 7, 0), "llegando 0%"},
      {fila("a", true, E::Llegando, 10, 10), "llegando 100%"},
      {fila("a", true, E::Entregado, 1, 1), "guardado"},
      {fila("a", false, E::Entregado, 1, 1), "entregado"},
      {fila("a", false, E::NoAceptado, 0, 1), "no lo aceptaron"},
      {fila("a", true, E::Cancelado, 0, 1), "cancelado"},
  };
  for (const auto& [t, r] : casos) EXPECT_EQ(etiqueta_de(t), r);
}

// 1536 bytes divided by 1024 gives the "1.5 KB" shown. Each button sends its own order with the
// offer's id.
TEST_F(VentanaCuadros, LaOfertaDeArchivoSeAceptaOSeRechaza) {
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.oferta_archivo = fila("informe.pdf", true, estado::EstadoTransferencia::EsperandoRespuesta, 0, 1536);
  });
  cuadro();
  cuadro();
  EXPECT_TRUE(se_ve("informe.pdf · 1.5 KB"));
  clic("Guardar");
  clic("No, gracias");
  auto o = ordenes();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(std::get<estado::orden::AceptarArchivo>(o[0]).id, "informe.pdf");
  EXPECT_EQ(std::get<estado::orden::RechazarArchivo>(o[1]).id, "informe.pdf");
}

// Overlap is strict: two rectangles that only share an edge do not count as crossing.
bool se_cruzan(const std::pair<ImVec2, ImVec2>& a, const std::pair<ImVec2, ImVec2>& b) {
  return a.first.x < b.second.x && b.first.x < a.second.x && a.first.y < b.second.y && b.first.y < a.second.y;
}

// The frame that first shows the viewer's offer keeps "Terminar la sesión" where the user
// saw it, with no other button over it: a press there in that very frame ends the session
// and accepts nothing.
TEST_F(VentanaCuadros, LaOfertaQueLlegaNoPoneOtroBotonDondeEstabaTerminar) {
  ImGuiIO& io = ImGui::GetIO();
  // The display takes the session size so the whole session panel fits on screen.
  io.DisplaySize = ImVec2(520, 720);
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.canal_abierto = true;
    v.transferencias = {fila("fotos.zip", false, estado::EstadoTransferencia::Entregado, 10, 10)};
  });
  for (int i = 0; i < 4; ++i) cuadro();
  const auto fin = ventana_->zona("Terminar la sesión");
  ASSERT_TRUE(fin);
  io.MousePos = ImVec2((fin->first.x + fin->second.x) / 2, (fin->first.y + fin->second.y) / 2);
  // One frame with the pointer over the button before the offer arrives, so the press lands on
  // what was already shown.
  cuadro();

  poner([](estado::Vista& v) {
    v.oferta_archivo = fila("informe.pdf", true, estado::EstadoTransferencia::EsperandoRespuesta, 0, 1536);
  });
  io.MouseDown[0] = true;
  // The press happens in the very frame in which the offer first appears.
  cuadro();
  ASSERT_TRUE(se_ve("Te quieren mandar un archivo"));
  const auto ahora = ventana_->zona("Terminar la sesión");
  ASSERT_TRUE(ahora);
  EXPECT_EQ(ahora->first.y, fin->first.y);
  EXPECT_EQ(ahora->second.y, fin->second.y);
  for (const char* otro : {"Guardar", "No, gracias", "Mandar archivo", "Enviar"}) {
    auto z = ventana_->zona(otro);
    ASSERT_TRUE(z) << otro;
    EXPECT_FALSE(se_cruzan(*z, *fin)) << otro << " donde estaba Terminar";
    EXPECT_FALSE(se_cruzan(*z, *ahora)) << otro << " sobre Terminar";
  }
  // The release completes the click, and it must reach only the end-session button.
  io.MouseDown[0] = false;
  cuadro();
  auto o = ordenes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::get<estado::orden::Cortar>(o[0]).sesion, "s1");
}

// A press taken where the frame on screen showed no button does not count, whatever the
// next frame puts there: the request's consent button cannot be hit by a click aimed at
// the screen before it.
TEST_F(VentanaCuadros, SoloCuentaElClicSobreUnBotonQueSeVeia) {
  ImGuiIO& io = ImGui::GetIO();
  estado(estado::Solicitud{"s2"});
  cuadro();
  cuadro();
  const auto si = ventana_->zona("Sí, dejar entrar");
  ASSERT_TRUE(si);
  const ImVec2 centro((si->first.x + si->second.x) / 2, (si->first.y + si->second.y) / 2);
  // The ready screen is what the user sees when the pointer goes down on that place.
  estado(estado::Listo{});
  // The pointer rests on the future button's spot while the ready screen is shown for two frames.
  io.MousePos = centro;
  cuadro();
  cuadro();
  estado(estado::Solicitud{"s2"});
  // The request returns and the press happens in the same frame, before any frame has shown the
  // button there.
  io.MouseDown[0] = true;
  cuadro();
  io.MouseDown[0] = false;
  cuadro();
  EXPECT_TRUE(ordenes().empty());
  // Once it was seen there, the same click counts.
  clic("Sí, dejar entrar");
  auto o = ordenes();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::get<estado::orden::Aceptar>(o[0]).sesion, "s2");
}

// When the state cannot be read, the frame returns no timer, picks no screen, records no texts and
// emits no vertices; the log line includes the error's own text.
TEST_F(VentanaCuadros, UnCerrojoEnvenenadoNoDibujaNada) {
  Captura c;
  try {
    (void)vista_->con([](estado::Vista&) -> int { throw std::runtime_error("fallo"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cuadro(), std::nullopt);
  EXPECT_EQ(ventana_->pantalla(), Pantalla::Ninguna);
  EXPECT_TRUE(ventana_->textos().empty());
  EXPECT_EQ(ImGui::GetDrawData()->TotalVtxCount, 0);
  EXPECT_NE(c.texto().find(std::string("Estado inaccesible: ") + comun::ErrorEnvenenado::kTexto), std::string::npos);
}

TEST_F(VentanaCuadros, SinHiloDeRedLaOrdenSeRegistraYSeTira) {
  estado(estado::Solicitud{"s1"});
  cuadro();
  // With the receiving end closed, the order a click sends cannot be delivered, and the window
  // logs that failure.
  receptor_.cerrar();
  Captura c;
  clic("Sí, dejar entrar");
  EXPECT_NE(c.texto().find("La ventana no pudo avisarle a la red: "), std::string::npos);
}

// Vertices of this frame whose texture coordinates fall on the glyph's image in the atlas.
int vertices_del_glifo(const ImFontGlyph* g) {
  // A vertex whose texture coordinates fall inside the glyph's rectangle in the atlas belongs to a
  // drawing of that glyph, so a nonzero count means it was drawn.
  int n = 0;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i)
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
      if (v.uv.x >= g->U0 && v.uv.x <= g->U1 && v.uv.y >= g->V0 && v.uv.y <= g->V1) ++n;
  return n;
}

TEST_F(VentanaCuadros, LoQueLaGenteTecleaTieneSusGlifosYLoDemasElDeReemplazo) {
  // Characters that phones and word processors put in on their own, and what people in
  // Spanish- and Portuguese-speaking countries type, in every size outside text is drawn at.
  const char* comunes = "€ “ ” ‘ ’ – • ç ã õ ñ ü ő ł ș ₲ ₡ ½ ² → − ✓ ﬁ";
  for (float tam : {11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f}) {
    ImFont* f = letras_->fuente(Familia::Proporcional, tam);
    // U+FFFD is the fallback character at every size.
    EXPECT_EQ(f->FallbackChar, 0xFFFD);
    for (const char* p = comunes; *p;) {
      unsigned int c = 0;
      // ImTextCharFromUtf8 decodes one code point and returns the number of bytes it used, which
      // moves p to the next character.
      p += ImTextCharFromUtf8(&c, p, nullptr);
      if (c == ' ') continue;
      EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << std::hex << c << " a " << tam;
    }
  }
  // What the fonts truly lack keeps one replacement glyph per character.
  ImFont* f = letras_->fuente(Familia::Proporcional, 13);
  const float una = f->CalcTextSizeA(13, FLT_MAX, 0, "\xE6\x97\xA5").x;  // 日
  EXPECT_GT(una, 0);
  // Each of the two characters is three bytes, yet together they measure twice one of them: one
  // replacement glyph per character rather than one per byte.
  EXPECT_FLOAT_EQ(f->CalcTextSizeA(13, FLT_MAX, 0, "\xE6\x97\xA5\xE6\x9C\xAC").x, 2 * una);

  // On screen: a chat line with the typographic characters draws no replacement glyph;
  // one in a script the fonts lack does.
  const ImFontGlyph* reemplazo = f->FindGlyphNoFallback(0xFFFD);
  ASSERT_NE(reemplazo, nullptr);
  poner([](estado::Vista& v) {
    v.estado = estado::EnSesion{"s1"};
    v.chat = {{"Son 20 € — “así” y ‘así’ – • listo", true}, {"‘vale’ – 5 €", false}};
  });
  cuadro();
  cuadro();
  EXPECT_EQ(vertices_del_glifo(reemplazo), 0);
  poner([](estado::Vista& v) { v.chat.push_back({"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", true}); });
  cuadro();
  cuadro();
  EXPECT_GT(vertices_del_glifo(reemplazo), 0);
  // Drawing text with missing glyphs leaves the window on the session screen.
  EXPECT_EQ(ventana_->pantalla(), Pantalla::EnSesion);
}

// ---------------------------------------------------------------------------
// Fonts and icon
// ---------------------------------------------------------------------------
class VentanaLetra : public ::testing::Test {
 protected:
  // Each run uses a folder named after its process id, and saves WINDIR so TearDown can restore it
  // or unset it.
  void SetUp() override {
    ImGui::CreateContext();
    // antes_ stays empty when WINDIR was not set, which tells TearDown to unset it instead of
    // restoring a value.
    if (const char* w = std::getenv("WINDIR")) antes_ = w;
    carpeta_ = fs::temp_directory_path() / ("tolmira-letras-" + std::to_string(getpid()));
    fs::create_directories(carpeta_ / "Fonts");
    // Any TrueType file stands in for the Windows regular face.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", carpeta_ / "Fonts" / "segoeui.ttf",
                  fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    if (antes_)
      setenv("WINDIR", antes_->c_str(), 1);
    else
      unsetenv("WINDIR");
    ImGui::DestroyContext();
    fs::remove_all(carpeta_);
  }
  std::optional<std::string> antes_;
  fs::path carpeta_;
};

// The regular face comes from the folder WINDIR names. Faces missing there come from the system
// paths, and nothing is logged about them.
TEST_F(VentanaLetra, LosArchivosDeWindowsGananDondeWindirLosTiene) {
  setenv("WINDIR", carpeta_.c_str(), 1);
  Captura c;
  Letras l = preparar_letras(ImGui::GetIO());
  EXPECT_EQ(l.origenes().at("segoe"), (carpeta_ / "Fonts" / "segoeui.ttf").string());
  // The others are missing there: their substitutes are used, silently.
  EXPECT_EQ(l.origenes().at("segoe-semi"), "/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf");
  EXPECT_EQ(l.origenes().at("consolas-negrita"), "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf");
  EXPECT_EQ(c.texto().find("Sin la letra"), std::string::npos);
}

// The working directory holds a Fonts/segoeui.ttf, so any relative lookup would find it; every
// source must still be an absolute path and the regular face must come from the system, both with
// WINDIR empty and with it unset.
TEST_F(VentanaLetra, NuncaSeLeeDeLaCarpetaDeTrabajo) {
  const fs::path antes = fs::current_path();
  fs::current_path(carpeta_);
  setenv("WINDIR", "", 1);  // would name the relative folder "Fonts"
  Letras l = preparar_letras(ImGui::GetIO());
  fs::current_path(antes);
  for (const auto& [nombre, ruta] : l.origenes()) EXPECT_EQ(ruta.front(), '/') << nombre << " " << ruta;
  EXPECT_EQ(l.origenes().at("segoe"), "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf");
  unsetenv("WINDIR");
  Letras m = preparar_letras(ImGui::GetIO());
  EXPECT_EQ(m.origenes().at("segoe"), "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf");
  EXPECT_EQ(m.origenes().at("consolas"), "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
}

TEST_F(VentanaLetra, UnaLetraSinArchivoNiSustitutoSeAvisaYSeQuedaFuera) {
  // A fontconfig that knows no fonts at all: only the Windows regular face exists.
  const fs::path conf = carpeta_ / "fonts.conf";
  // This configuration names only a cache folder and no font folders, so fontconfig finds no
  // fonts.
  std::ofstream(conf) << "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig><cachedir>"
                      << (carpeta_ / "cache").string() << "</cachedir></fontconfig>\n";
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  // fontconfig rereads its configuration so FONTCONFIG_FILE takes effect; after loading, it is
  // reset the same way to undo the change.
  FcInitReinitialize();
  setenv("WINDIR", carpeta_.c_str(), 1);
  Captura c;
  Letras l = preparar_letras(ImGui::GetIO());
  unsetenv("FONTCONFIG_FILE");
  FcInitReinitialize();

  const std::string t = c.texto();
  // Each of the four files missing from the folder gets its own log line, and the one present gets
  // none, so a single source is recorded.
  for (const char* falta : {"seguisb.ttf", "segoeuib.ttf", "consola.ttf", "consolab.ttf"})
    EXPECT_NE(t.find(std::string("Sin la letra ") + falta + ": "), std::string::npos) << falta;
  EXPECT_EQ(t.find("Sin la letra segoeui.ttf"), std::string::npos);
  EXPECT_EQ(l.origenes().size(), 1u);
  // "semi" falls back to the regular face; the monospace families to ImGui's own font.
  ImGuiIO& io = ImGui::GetIO();
  // The atlas is built before glyphs are looked up in the fallback fonts.
  ASSERT_TRUE(io.Fonts->Build());
  EXPECT_NE(l.fuente(Familia::Semi, 13)->FindGlyphNoFallback('a'), nullptr);
  EXPECT_NE(l.fuente(Familia::MonoNegrita, 34)->FindGlyphNoFallback('7'), nullptr);
}

TEST(VentanaIcono, ElIconoIncrustadoSeLeeYUnoRotoDaElError) {
  auto i = decodificar_icono(recursos::kIconoPng, recursos::kIconoPngTam);
  ASSERT_TRUE(i) << i.error().mensaje();
  EXPECT_EQ(i->ancho, 256);
  EXPECT_EQ(i->alto, 256);
  EXPECT_EQ(i->rgba.size(), 256u * 256u * 4u);
  // Byte 3 is the alpha of the first pixel, in the top-left corner.
  EXPECT_EQ(i->rgba[3], 0);                              // a transparent corner
  // (128 × 256 + 12) × 4 + 3 is the alpha byte of the pixel in row 128, column 12.
  EXPECT_EQ(i->rgba[(128 * 256 + 12) * 4 + 3], 255);     // the opaque tile
  // Eight bytes that do not make a full image must produce an error with a non-empty message.
  const unsigned char roto[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  auto r = decodificar_icono(roto, sizeof roto);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().mensaje().empty());
}

// ---------------------------------------------------------------------------
// The file picker
// ---------------------------------------------------------------------------
class VentanaSelector : public ::testing::Test {
 protected:
  // PATH is replaced by the temporary folder so only scripts written there can be found as dialog
  // programs; TearDown puts the old value back.
  void SetUp() override {
    carpeta_ = fs::temp_directory_path() / ("tolmira-selector-" + std::to_string(getpid()));
    fs::create_directories(carpeta_);
    path_ = std::getenv("PATH");
    setenv("PATH", carpeta_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    fs::remove_all(carpeta_);
  }
  // A stand-in dialog program that records its arguments and answers with `cuerpo`.
  void programa(const std::string& nombre, const std::string& cuerpo) {
    const fs::path p = carpeta_ / nombre;
    // The script writes each argument on its own line to <nombre>.args, then runs cuerpo, whose
    // output and exit status act as the dialog's answer.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << (carpeta_ / (nombre + ".args")).string()
                     << "\"\n"
                     << cuerpo << "\n";
    // Mode 0755 makes the script executable so it can be found and run through PATH.
    chmod(p.c_str(), 0755);
  }
  std::string argumentos(const std::string& nombre) {
    std::ifstream f(carpeta_ / (nombre + ".args"));
    // Reads the whole argument file; the result is empty if the script never ran.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::path carpeta_;
  std::string path_;
};

// A path with a space and a semicolon comes back unchanged, and the exact arguments are checked
// line by line.
TEST_F(VentanaSelector, ZenityDevuelveLaRutaYSeMandaConSuSesion) {
  programa("zenity", "echo '/home/ana/mi informe; final.pdf'");
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  Ventana::pedir_archivo(emisor, "s9");
  auto o = receptor.probar();
  ASSERT_TRUE(o);
  const auto& m = std::get<estado::orden::MandarArchivo>(*o);
  EXPECT_EQ(m.ruta, "/home/ana/mi informe; final.pdf");
  EXPECT_EQ(m.sesion, "s9");
  EXPECT_EQ(argumentos("zenity"), "--file-selection\n--title=Mandar un archivo\n");
}

TEST_F(VentanaSelector, CancelarNoMandaNada) {
  // A non-zero exit is treated as a cancelled dialog, so no order is sent.
  programa("zenity", "exit 1");
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  Ventana::pedir_archivo(emisor, "s9");
  EXPECT_FALSE(receptor.probar());
}

// Without zenity, kdialog is used with its own argument order; with neither program present, the
// result is nullopt and a line is logged.
TEST_F(VentanaSelector, SinZenitySeUsaKdialogYSinNingunoSeAvisa) {
  programa("kdialog", "echo /tmp/x.bin");
  EXPECT_EQ(elegir_archivo("Mandar un archivo"), "/tmp/x.bin");
  EXPECT_EQ(argumentos("kdialog"), "--title\nMandar un archivo\n--getopenfilename\n");
  fs::remove(carpeta_ / "kdialog");
  Captura c;
  EXPECT_EQ(elegir_archivo("Mandar un archivo"), std::nullopt);
  EXPECT_NE(c.texto().find("No hay selector de archivos"), std::string::npos);
}

// When the order channel is already closed, the chosen path is dropped and nothing is logged,
// unlike the closed channel during a click, which does log.
TEST_F(VentanaSelector, ConLaRedTerminadaLaRutaSeTiraSinRegistro) {
  programa("zenity", "echo /tmp/y.bin");
  auto [emisor, receptor] = comun::Canal<estado::Orden>::nuevo();
  receptor.cerrar();
  Captura c;
  Ventana::pedir_archivo(emisor, "s9");
  EXPECT_EQ(c.texto(), "");
}

}  // namespace
