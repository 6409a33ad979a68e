// The curtain on a private Xvfb of its own (so that no other test's screen is
// covered): the local picture goes black while the desktop window lives on
// beneath, Xvfb's own mouse and keyboard go off while XTest input still
// lands, and every way out restores them: off, Fechar, the owner killed (the
// watchdog) and the next start after a crash.
//
// TELVO_FOTOS=<folder> keeps the local screen pictures (PPM) for a look.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "comum/arquivos.h"
#include "dispositivos_xi.h"
#include "foto_x11.h"
#include "gravador_x11.h"
#include "plataforma/privacidade.h"
#include "plataforma/tela.h"
#include "tela/privacidade.h"

extern char** environ;

using namespace plataforma;
namespace fs = std::filesystem;

namespace {

constexpr unsigned long kFundo = 0xC02080, kMarca = 0x20C040;

pid_t lancar(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its output goes nowhere, so that it never holds ours open.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return e == 0 ? pid : 0;
}

template <class F>
bool ate(F f, std::chrono::milliseconds limite = std::chrono::seconds(5)) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (!f()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One Xvfb of this process's own (it picks a free display and tells which),
// $DISPLAY pointing at it; the state folder in a fresh temporary folder.
class XvfbProprio : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("TELVO_CORTINA_FILHO")) return;  // the parent's display and folder
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("640x480x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                    // No reset when the last client of a test leaves: a
                    // resetting server drops the next test's connection.
                    const_cast<char*>("-noreset"), nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string n;
    char c;
    pollfd pf{p[0], POLLIN, 0};
    while (pid_ && poll(&pf, 1, 10000) > 0 && read(p[0], &c, 1) == 1 && c != '\n') n += c;
    close(p[0]);
    if (n.empty()) {
      TearDown();
      pid_ = 0;
      return;
    }
    setenv("DISPLAY", (":" + n).c_str(), 1);
    char modelo[] = "/tmp/telvo-cortina-teste-XXXXXX";
    base_ = mkdtemp(modelo);
    setenv("TELVO_PASTA_BASE", base_.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  void TearDown() override {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!base_.empty()) fs::remove_all(base_);
  }
  pid_t pid_ = 0;
  std::string base_;
};
XvfbProprio* xvfb = static_cast<XvfbProprio*>(::testing::AddGlobalTestEnvironment(new XvfbProprio));

// Never on someone else's display: without our own Xvfb, nothing runs.
class Cortina : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb->pid_) GTEST_SKIP() << "Xvfb próprio não subiu";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d) << "a tela " << std::getenv("DISPLAY") << " não atende; Xvfb vivo: "
                   << (waitpid(xvfb->pid_, nullptr, WNOHANG) == 0);
    XCloseDisplay(d);
  }
};

struct Olho {
  Display* d = XOpenDisplay(nullptr);
  ~Olho() {
    if (d) XCloseDisplay(d);
  }
  // Share of the screen's pixels that are `cor` (exactly), with a picture
  // kept under TELVO_FOTOS when asked.
  double parte(unsigned long cor, const char* foto = nullptr) {
    const char* pasta = std::getenv("TELVO_FOTOS");
    return linux_x11::TirarFoto(d, pasta && foto ? (fs::path(pasta) / foto).string() : "").Parte(cor);
  }
  std::map<std::string, bool> ligados() {
    std::map<std::string, bool> r;
    for (const auto& x : linux_x11::ListarDispositivos(d)) r[x.nome] = x.ligado;
    return r;
  }
  bool locaisDesligados() {
    auto l = ligados();
    return !l["Xvfb mouse"] && !l["Xvfb keyboard"] && l["Virtual core XTEST pointer"] &&
           l["Virtual core XTEST keyboard"];
  }
  bool tudoLigado() {
    for (const auto& [n, on] : ligados())
      if (!on) return false;
    return true;
  }
  bool marcaNaRaiz() {
    Atom a = XInternAtom(d, linux_x11::kPropriedadeCortina, False);
    int n = 0;
    Atom* ps = XListProperties(d, DefaultRootWindow(d), &n);
    bool tem = false;
    for (int i = 0; i < n; i++) tem |= ps[i] == a;
    if (ps) XFree(ps);
    return tem;
  }
};

fs::path estado() {
  Olho o;
  return *linux_x11::CaminhoEstadoCortina(linux_x11::NomeDaTela(o.d));
}

std::unique_ptr<Privacidade> cortina() {
  auto c = NovaPrivacidade({}, std::string(tela::kAvisoPrivacidade));
  EXPECT_TRUE(c) << c.Falha().Texto();
  return c ? std::move(*c) : nullptr;
}

}  // namespace

TEST_F(Cortina, CobreATelaDesligaOsLocaisEOXTestSegueChegando) {
  linux_x11::GravadorX11 g;
  ASSERT_TRUE(g.Ok());
  g.Pintar(kFundo, kMarca);
  g.Tudo();
  Olho o;
  ASSERT_GT(o.parte(kFundo), 0.5);
  ASSERT_TRUE(o.tudoLigado());

  auto c = cortina();
  ASSERT_TRUE(c);
  EXPECT_FALSE(o.marcaNaRaiz());  // built, still off
  ASSERT_FALSE(c->Ligar(true));
  g.Tudo();
  EXPECT_GT(o.parte(0x000000, "local-ligada.ppm"), 0.95);  // black, but for the notice
  EXPECT_EQ(o.parte(kFundo), 0.0);
  EXPECT_TRUE(o.locaisDesligados());
  EXPECT_TRUE(o.marcaNaRaiz());
  EXPECT_TRUE(fs::exists(estado()));

  // The technician's pointer and keys pass through the cover to the window.
  auto so = NovaTela();
  ASSERT_TRUE(so);
  ASSERT_FALSE((*so)->Enviar({EntradaMouse{32767, 32767, 0, kMouseMover | kMouseAbsoluto | kMouseVirtual},
                              EntradaMouse{0, 0, 0, kMouseEsquerdoDesce}, EntradaMouse{0, 0, 0, kMouseEsquerdoSobe},
                              EntradaTeclado{0x41, 0, 0}, EntradaTeclado{0x41, 0, kTeclaSobe}}));
  auto ev = g.Receber(5);
  int botoes = 0, teclas = 0;
  for (const auto& e : ev) {
    botoes += e.tipo == ButtonPress || e.tipo == ButtonRelease;
    teclas += e.tipo == KeyPress || e.tipo == KeyRelease;
  }
  EXPECT_EQ(botoes, 2);
  EXPECT_EQ(teclas, 2);

  // Another window that rises is put back beneath within a second.
  linux_x11::GravadorX11 outra;
  outra.Pintar(0x2040C0, 0x2040C0);
  EXPECT_TRUE(ate([&] { return o.parte(0x2040C0) == 0.0; }, std::chrono::seconds(3)));

  ASSERT_FALSE(c->Ligar(false));
  outra.Tudo();
  EXPECT_TRUE(o.tudoLigado());
  EXPECT_FALSE(o.marcaNaRaiz());
  EXPECT_FALSE(fs::exists(estado()));
  EXPECT_GT(o.parte(0x2040C0, "local-desligada.ppm"), 0.5);

  // On again, then closed as at a session's end.
  ASSERT_FALSE(c->Ligar(true));
  EXPECT_TRUE(o.locaisDesligados());
  c->Fechar();
  outra.Tudo();  // repaints what the curtain covered
  EXPECT_TRUE(o.tudoLigado());
  EXPECT_FALSE(o.marcaNaRaiz());
  EXPECT_GT(o.parte(0x2040C0), 0.5);
  EXPECT_EQ(c->Ligar(true).Texto(), "cortina fechada");
}

TEST_F(Cortina, UmDispositivoQueVoltaEhDesligadoDeNovo) {
  Olho o;
  auto c = cortina();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Ligar(true));
  int mouse = 0;
  for (const auto& d : linux_x11::ListarDispositivos(o.d))
    if (d.nome == "Xvfb mouse") mouse = d.id;
  ASSERT_FALSE(linux_x11::LigarDispositivo(o.d, mouse, true));
  EXPECT_TRUE(ate([&] { return o.locaisDesligados(); }, std::chrono::seconds(3)));
  c->Fechar();
  EXPECT_TRUE(o.tudoLigado());
}

// Run only as the child of the next test: turns the curtain on and waits to
// be killed.
TEST(CortinaFilho, LigaEEspera) {
  if (!std::getenv("TELVO_CORTINA_FILHO")) GTEST_SKIP() << "só como processo filho";
  auto c = cortina();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Ligar(true));
  std::printf("ligada\n");
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(Cortina, AVigiaRestauraQuandoODonoMorre) {
  linux_x11::GravadorX11 g;
  ASSERT_TRUE(g.Ok());
  g.Pintar(kFundo, kMarca);
  Olho o;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  setenv("TELVO_CORTINA_FILHO", "1", 1);
  char exe[] = "/proc/self/exe", filtro[] = "--gtest_filter=CortinaFilho.LigaEEspera";
  char* argv[] = {exe, filtro, nullptr};
  pid_t filho = 0;
  ASSERT_EQ(posix_spawn(&filho, exe, &fa, nullptr, argv, environ), 0);
  unsetenv("TELVO_CORTINA_FILHO");
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string saida;
  char buf[256];
  ssize_t n;
  while (saida.find("ligada") == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0) saida.append(buf, n);
  close(p[0]);
  ASSERT_NE(saida.find("ligada"), std::string::npos) << saida;
  EXPECT_TRUE(o.locaisDesligados());
  EXPECT_GT(o.parte(0x000000), 0.95);

  kill(filho, SIGKILL);
  waitpid(filho, nullptr, 0);
  EXPECT_TRUE(ate([&] { return o.tudoLigado() && !o.marcaNaRaiz() && !fs::exists(estado()); }));
  g.Tudo();  // the server took the curtain with the connection: the window shows again
  EXPECT_GT(o.parte(kFundo), 0.5);
}

TEST_F(Cortina, OProximoInicioRestauraOQueUmaQuedaDeixou) {
  Olho o;
  int mouse = 0;
  for (const auto& d : linux_x11::ListarDispositivos(o.d))
    if (d.nome == "Xvfb mouse") mouse = d.id;
  ASSERT_GT(mouse, 0);
  // A curtain whose owner and watchdog both died: the device is off and the
  // file says so.
  pid_t morto = lancar({"true"});
  waitpid(morto, nullptr, 0);
  tela::EstadoCortina e{linux_x11::NomeDaTela(o.d), morto, {{mouse, "Xvfb mouse"}}};
  ASSERT_FALSE(linux_x11::GravarEstadoCortina(estado(), e));
  ASSERT_FALSE(linux_x11::LigarDispositivo(o.d, mouse, false));

  // A live owner's curtain is left alone.
  e.pid = getppid();
  ASSERT_FALSE(linux_x11::GravarEstadoCortina(estado(), e));
  EXPECT_FALSE(RestaurarPrivacidadeAbandonada());
  EXPECT_FALSE(o.ligados()["Xvfb mouse"]);

  e.pid = morto;
  ASSERT_FALSE(linux_x11::GravarEstadoCortina(estado(), e));
  EXPECT_FALSE(RestaurarPrivacidadeAbandonada());
  EXPECT_TRUE(o.tudoLigado());
  EXPECT_FALSE(fs::exists(estado()));
  EXPECT_FALSE(RestaurarPrivacidadeAbandonada());  // nothing left: success
}

TEST_F(Cortina, SemXNemWaylandNaoHaCortina) {
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto e = PrivacidadePossivel();
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(e.Texto(), "o modo privacidade não funciona numa sessão Wayland");
  EXPECT_FALSE(PrivacidadePossivel()) << PrivacidadePossivel().Texto();
}
