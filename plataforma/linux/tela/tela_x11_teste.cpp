// Injection and clipboard on a real X server (Xvfb in the test run), seen by
// an X client of ours that records what it receives.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "gravador_x11.h"
#include "plataforma/area.h"
#include "plataforma/tela.h"
#include "tela/tela.h"

using namespace plataforma;
using linux_x11::EventoGravado;
using linux_x11::GravadorX11;

namespace {

class NoX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sem DISPLAY";
    auto so = NovaTela();
    ASSERT_TRUE(so.Ok()) << so.Falha().Texto();
    so_ = std::move(*so);
    t_ = std::make_unique<tela::Tela>(*so_);
    ASSERT_TRUE(g_.Ok());
    g_.Tudo();
  }
  // Applies one event and gives what the client saw.
  std::vector<EventoGravado> aplicar(const char* tipo, const std::string& corpo, size_t esperados) {
    comum::Erro e = t_->Aplicar(tipo, corpo);
    EXPECT_TRUE(e.Ok()) << e.Texto();
    return g_.Receber(esperados);
  }
  std::unique_ptr<Tela> so_;
  std::unique_ptr<tela::Tela> t_;
  GravadorX11 g_;
};

// Types text and gives the keysyms of the key presses the client read.
std::vector<unsigned long> simbolos(const std::vector<EventoGravado>& ev) {
  std::vector<unsigned long> r;
  for (const auto& e : ev) {
    if (e.tipo == KeyPress) r.push_back(e.simbolo);
  }
  return r;
}

}  // namespace

TEST_F(NoX, MovimentosCaemNoPixelCerto) {
  Retangulo v = so_->TelaVirtual();
  ASSERT_GT(v.l, 100);
  struct Caso {
    std::string corpo;
    int x, y;
  } casos[] = {
      {R"({"x":100,"y":50})", 100, 50},
      {R"({"x":0,"y":0})", 0, 0},
      {"{\"x\":" + std::to_string(v.l - 1) + ",\"y\":" + std::to_string(v.a - 1) + "}", v.l - 1, v.a - 1},
      {R"({"norm":true,"nx":0.5,"ny":0.25})", (v.l - 1) / 2, (v.a - 1) / 4},
      {R"({"norm":true,"nx":1,"ny":1})", v.l - 1, v.a - 1},
      {R"({"x":99999999,"y":-5})", v.l - 1, 0},
  };
  for (const auto& c : casos) {
    aplicar("mover", R"({"x":7,"y":7})", 1);  // start elsewhere so a move is seen
    auto ev = aplicar("mover", c.corpo, 1);
    ASSERT_FALSE(ev.empty()) << c.corpo;
    EXPECT_EQ(ev.back().tipo, MotionNotify);
    EXPECT_NEAR(ev.back().x, c.x, 1) << c.corpo;
    EXPECT_NEAR(ev.back().y, c.y, 1) << c.corpo;
  }
  auto p = so_->PosicaoDoPonteiro();
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->x, v.l - 1);
}

TEST_F(NoX, BotoesERoda) {
  aplicar("mover", R"({"x":300,"y":300})", 1);
  struct Caso {
    const char* tipo;
    const char* corpo;
    std::vector<std::pair<int, unsigned>> esperado;
  } casos[] = {
      {"clicar", R"({"botao":"esquerdo","aperta":true})", {{ButtonPress, 1}}},
      {"clicar", R"({"botao":"esquerdo","aperta":false})", {{ButtonRelease, 1}}},
      {"clicar", R"({"botao":"meio","aperta":true})", {{ButtonPress, 2}}},
      {"clicar", R"({"botao":"meio","aperta":false})", {{ButtonRelease, 2}}},
      {"clicar", R"({"botao":"direito","aperta":true})", {{ButtonPress, 3}}},
      {"clicar", R"({"botao":"direito","aperta":false})", {{ButtonRelease, 3}}},
      {"rolar", R"({"quanto":2})", {{ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 4}, {ButtonRelease, 4}}},
      {"rolar", R"({"quanto":-1})", {{ButtonPress, 5}, {ButtonRelease, 5}}},
  };
  for (const auto& c : casos) {
    auto ev = aplicar(c.tipo, c.corpo, c.esperado.size());
    std::vector<std::pair<int, unsigned>> visto;
    for (const auto& e : ev) visto.emplace_back(e.tipo, e.botao);
    EXPECT_EQ(visto, c.esperado) << c.corpo;
  }
}

TEST_F(NoX, TeclasComModificadores) {
  // Shift + A, then Ctrl + Enter (keypad Enter with the extended flag).
  for (const char* corpo : {R"({"tecla":16,"aperta":true})", R"({"tecla":65,"aperta":true})",
                            R"({"tecla":65,"aperta":false})", R"({"tecla":16,"aperta":false})",
                            R"({"tecla":162,"aperta":true})", R"({"tecla":13,"aperta":true})",
                            R"({"tecla":13,"aperta":false})", R"({"tecla":162,"aperta":false})"}) {
    ASSERT_TRUE(t_->Aplicar("tecla", corpo).Ok()) << corpo;
  }
  auto ev = g_.Receber(8);
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].simbolo, static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(ev[1].simbolo, static_cast<unsigned long>(XK_A));  // the client reads a capital A
  EXPECT_TRUE(ev[1].estado & ShiftMask);
  EXPECT_EQ(ev[5].simbolo, static_cast<unsigned long>(XK_Return));
  EXPECT_TRUE(ev[5].estado & ControlMask);
  EXPECT_EQ(so_->Enviar({EntradaTeclado{0xFF, 0, 0}}).Texto(), "a tecla 255 não existe neste teclado");
}

TEST_F(NoX, TextoComAcentosECaracterForaDoLayout) {
  // "ç" and "ã" have no key on the default layout; "₢" has none anywhere.
  auto ev = aplicar("digitar", R"({"texto":"Ação ₢\n"})", 14);
  std::vector<unsigned long> esperado = {XK_A, 0xE7, 0xE3, XK_o, XK_space, 0x10020A2, XK_Return};
  EXPECT_EQ(simbolos(ev), esperado);
  // Many distinct characters in a row reuse the spare keys correctly.
  auto ev2 = aplicar("digitar", R"({"texto":"αβγδεζηθικλμ"})", 24);
  std::vector<unsigned long> gregos;
  for (char32_t c = U'α'; c <= U'μ'; c++) gregos.push_back(0x01000000UL | c);
  EXPECT_EQ(simbolos(ev2), gregos);
}

TEST_F(NoX, MonitoresEAreaDeTransferencia) {
  auto m = t_->Monitores();
  ASSERT_TRUE(m.Ok());
  ASSERT_FALSE(m->empty());
  EXPECT_TRUE((*m)[0].Principal);
  auto a = NovaAreaTexto();
  auto b = NovaAreaTexto();
  ASSERT_TRUE(a.Ok() && b.Ok());
  uint64_t antes = (*b)->Sequencia();
  ASSERT_TRUE((*a)->Escrever("olá da máquina").Ok());
  auto lido = (*b)->Ler(1 << 20);
  ASSERT_TRUE(lido.Ok()) << lido.Falha().Texto();
  EXPECT_EQ(*lido, "olá da máquina");
  EXPECT_NE((*b)->Sequencia(), antes);
  // Another program copies: xclip owns the selection now.
  if (FILE* p = popen("xclip -selection clipboard -i >/dev/null 2>&1", "w")) {
    std::string grande(300000, 'z');
    fwrite(grande.data(), 1, grande.size(), p);
    pclose(p);
    for (int i = 0; i < 100 && (*a)->Ler(64).Ok() && *(*a)->Ler(64) == "olá da máquina"; i++) usleep(20000);
    auto g = (*a)->Ler(262144);
    ASSERT_TRUE(g.Ok()) << g.Falha().Texto();
    EXPECT_EQ(g->size(), 262145u);  // large texts come through INCR, cut past the limit
    EXPECT_TRUE((*a)->Escrever("fim").Ok());  // xclip leaves once it no longer owns the selection
  }
}

TEST(ListaDeEnderecos, IdaEVolta) {
  std::vector<std::string> caminhos = {"/tmp/a b/relatório #1%.txt", "/x", "/com\\barra"};
  std::string lista = ListaDeEnderecos(caminhos);
  EXPECT_EQ(lista.substr(0, 17), "file:///tmp/a%20b");
  EXPECT_EQ(CaminhosDaLista(lista), caminhos);
  // Comments, other hosts, other schemes, a NUL or broken escapes are skipped.
  EXPECT_EQ(CaminhosDaLista("# comentário\r\nfile://outra/x\r\nhttp://a/b\r\nfile:///a%00b\r\nfile:///a%2\r\n"
                            "file://localhost/ok\nfile:///fim"),
            (std::vector<std::string>{"/ok", "/fim"}));
}

// Files offered on the clipboard are made only when a program pastes; a
// failure refuses that paste and the next one tries again.
TEST(AreaDeArquivos, FeitosNaColagem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sem DISPLAY";
  auto a = NovaAreaTexto();
  auto b = NovaAreaTexto();
  ASSERT_TRUE(a.Ok() && b.Ok());
  auto pasta = NovaPastaDaArea();
  ASSERT_TRUE(pasta.Ok()) << pasta.Falha().Texto();
  struct stat st {};
  ASSERT_EQ(::stat(pasta->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int vezes = 0;
  ASSERT_TRUE((*a)
                  ->OferecerArquivos([&]() -> comum::Resultado<std::vector<std::string>> {
                    if (++vezes == 1) return comum::Erro("a outra ponta parou de mandar o arquivo");
                    std::string c = *pasta + "/colado ç.txt";
                    FILE* f = std::fopen(c.c_str(), "w");
                    std::fputs("conteúdo", f);
                    std::fclose(f);
                    return std::vector<std::string>{c};
                  })
                  .Ok());
  EXPECT_TRUE((*a)->Nossa());
  EXPECT_EQ(vezes, 0);
  auto primeira = (*b)->LerArquivos();
  EXPECT_TRUE(!primeira.Ok() || primeira->empty());  // refused
  auto segunda = (*b)->LerArquivos();
  ASSERT_TRUE(segunda.Ok()) << segunda.Falha().Texto();
  EXPECT_EQ(*segunda, (std::vector<std::string>{*pasta + "/colado ç.txt"}));
  EXPECT_EQ(*(*b)->LerArquivos(), *segunda);
  EXPECT_EQ(vezes, 2);
  EXPECT_EQ(*(*a)->Ler(100), "");  // files, no text
  if (FILE* p = popen("xclip -selection clipboard -o -t text/uri-list 2>/dev/null", "r")) {
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(CaminhosDaLista(std::string(buf, n)), *segunda);
  }
  ASSERT_TRUE((*a)->Escrever("texto de novo").Ok());
  EXPECT_EQ(*(*b)->Ler(100), "texto de novo");
  EXPECT_TRUE((*b)->LerArquivos()->empty());
  ApagarPastaDaArea(*pasta);
  EXPECT_NE(::stat(pasta->c_str(), &st), 0);
}
