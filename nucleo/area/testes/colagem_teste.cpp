// Names and sessions that may or may not cross the clipboard, and files
// pasted from the other side: whole, refused, stalled or cancelled.
#include "area/colagem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace area {
namespace {

using namespace std::chrono_literals;

TEST(RelDeFora, Tabela) {
  struct Caso {
    std::string rel;
    const char* limpo;  // nullptr: refused
  };
  const Caso casos[] = {
      {"a.txt", "a.txt"},
      {"pasta\\dentro\\b.bin", "pasta/dentro/b.bin"},
      {"pasta/b", "pasta/b"},
      {"nome com espaço ção.txt", "nome com espaço ção.txt"},
      {"..", nullptr},
      {".", nullptr},
      {"pasta\\..\\..\\fora", nullptr},
      {"../fora", nullptr},
      {"./a", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\servidor\\x", nullptr},
      {"a//b", nullptr},
      {"a\\", nullptr},
      {"", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"linha\nnova", nullptr},
      {"tab\tx", nullptr},
      {"del\x7f", nullptr},
      {std::string(256, 'n'), nullptr},
      {std::string(1025, 'n'), nullptr},
  };
  for (const auto& c : casos) {
    auto r = RelDeFora(c.rel);
    if (c.limpo) {
      ASSERT_TRUE(r.Ok()) << c.rel << ": " << r.Falha().Texto();
      EXPECT_EQ(*r, c.limpo);
    } else {
      ASSERT_FALSE(r.Ok()) << c.rel;
      EXPECT_EQ(r.Falha().Texto().rfind("nome inválido vindo da outra ponta: ", 0), 0u) << r.Falha().Texto();
    }
  }
}

TEST(RecusaDaArea, Tabela) {
  struct Caso {
    bool mexer, area, arquivos;
    Carga carga;
    bool passa;
  };
  const Caso casos[] = {
      {true, true, false, Carga::texto, true},     {true, true, true, Carga::arquivos, true},
      {false, true, true, Carga::texto, false},    {false, true, true, Carga::arquivos, false},
      {true, false, true, Carga::texto, false},    {true, false, true, Carga::arquivos, false},
      {true, true, false, Carga::arquivos, false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(RecusaDaArea(c.mexer, c.area, c.arquivos, c.carga).empty(), c.passa)
        << c.mexer << c.area << c.arquivos << int(c.carga);
  }
}

class Pasta : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string m = (std::filesystem::temp_directory_path() / "telvo-colagem-XXXXXX").string();
    pasta = mkdtemp(m.data());
  }
  void TearDown() override { std::filesystem::remove_all(pasta); }
  size_t quantos() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::recursive_directory_iterator(pasta)) n++;
    return n;
  }
  static std::string ler(const std::string& c) {
    std::ifstream f(c, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string pasta;
};

TEST_F(Pasta, ListaComNomeQueFogeEhRecusadaInteira) {
  auto c = Colagem::Nova(pasta, {{"ok.txt", false, 1}, {"..\\fora.txt", false, 1}}, nullptr, nullptr, 1);
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Falha().Texto(), "nome inválido vindo da outra ponta: \"..\\\\fora.txt\"");
  EXPECT_FALSE(Colagem::Nova(pasta, {}, nullptr, nullptr, 1).Ok());
  EXPECT_FALSE(Colagem::Nova(pasta, {{"a", false, -1}}, nullptr, nullptr, 1).Ok());
  EXPECT_EQ(quantos(), 0u);
}

// The other side answers each pull from a thread, in pieces, as a channel would.
TEST_F(Pasta, PastaEArquivosChegamInteirosEUmaColagemRepetidaNaoPuxaDeNovo) {
  std::string grande(200'000, 'x');
  for (size_t i = 0; i < grande.size(); i++) grande[i] = static_cast<char>(i * 7);
  std::vector<ItemDeFora> itens = {{"docs", true, 0}, {"docs\\a.bin", false, int64_t(grande.size())},
                                   {"vazio.txt", false, 0}, {"b.txt", false, 3}};
  const std::string conteudos[] = {"", grande, "", "abc"};
  Colagem* eu = nullptr;
  std::vector<std::thread> mandando;
  int pedidos = 0;
  auto c = Colagem::Nova(
      pasta, itens,
      [&](uint32_t n, size_t i) {
        pedidos++;
        mandando.emplace_back([&, n, i] {
          const std::string& s = conteudos[i];
          for (size_t p = 0; p < s.size(); p += 65532) {
            auto parte = std::string_view(s).substr(p, 65532);
            eu->Chegou(n, std::span(reinterpret_cast<const uint8_t*>(parte.data()), parte.size()));
          }
          eu->Terminou(n, "");
        });
        return comum::Erro();
      },
      nullptr, 0x80000000u);
  ASSERT_TRUE(c.Ok());
  eu = c->get();
  auto r = eu->Materializar();
  for (auto& t : mandando) t.join();
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_EQ(*r, (std::vector<std::string>{pasta + "/docs", pasta + "/vazio.txt", pasta + "/b.txt"}));
  EXPECT_EQ(ler(pasta + "/docs/a.bin"), grande);
  EXPECT_EQ(ler(pasta + "/b.txt"), "abc");
  EXPECT_EQ(pedidos, 2);
  auto de_novo = eu->Materializar();
  ASSERT_TRUE(de_novo.Ok());
  EXPECT_EQ(pedidos, 2);
}

// Cancelled by the other side, stalled, or refused on the way: nothing of
// the offer stays, our side is told to stop only when it did not end the
// pull itself, and the next paste tries again.
TEST_F(Pasta, PuxadaQueFalhaNaoDeixaNadaEAProximaTentaDeNovo) {
  enum Modo { cancela, para, manda_demais, inteiro };
  Modo modo = cancela;
  Colagem* eu = nullptr;
  std::vector<uint32_t> cancelados;
  std::vector<std::thread> mandando;
  auto c = Colagem::Nova(
      pasta, {{"p\\a.txt", false, 10}},
      [&](uint32_t n, size_t) {
        mandando.emplace_back([&, n, m = modo] {
          uint8_t b[6] = {'0', '1', '2', '3', '4', '5'};
          eu->Chegou(n, std::span(b, m == manda_demais ? 6 : 5));
          if (m == manda_demais) eu->Chegou(n, std::span(b, 6));
          if (m == cancela) eu->Terminou(n, "cancelado na máquina");
          if (m == inteiro) {
            eu->Chegou(n, std::span(b, 5));
            eu->Terminou(n, "");
          }
        });
        return comum::Erro();
      },
      [&](uint32_t n) { cancelados.push_back(n); }, 7, 300ms);
  ASSERT_TRUE(c.Ok());
  eu = c->get();
  auto r = eu->Materializar();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Falha().Texto(), "cancelado na máquina");
  EXPECT_EQ(quantos(), 0u);
  modo = para;
  r = eu->Materializar();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Falha().Texto(), "a outra ponta parou de mandar o arquivo");
  EXPECT_EQ(quantos(), 0u);
  modo = manda_demais;
  r = eu->Materializar();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(quantos(), 0u);
  modo = inteiro;
  r = eu->Materializar();
  for (auto& t : mandando) t.join();
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_EQ(ler(pasta + "/p/a.txt"), "0123401234");
  EXPECT_EQ(cancelados, (std::vector<uint32_t>{8, 9}));  // the stall and the overflow
  // A late piece of an old pull is not taken.
  uint8_t x = 'x';
  EXPECT_FALSE(eu->Chegou(7, std::span(&x, 1)));
}

TEST_F(Pasta, EncerrarNoMeioDeUmaPuxadaAcabaComElaENadaFica) {
  Colagem* eu = nullptr;
  std::promise<void> pediu;
  auto c = Colagem::Nova(
      pasta, {{"a.txt", false, 100}},
      [&](uint32_t n, size_t) {
        uint8_t b[10] = {};
        eu->Chegou(n, std::span(b, 10));
        pediu.set_value();
        return comum::Erro();
      },
      nullptr, 1);
  ASSERT_TRUE(c.Ok());
  eu = c->get();
  auto f = std::async(std::launch::async, [&] { return eu->Materializar(); });
  pediu.get_future().wait();
  for (int i = 0; i < 100 && eu->Agora().feito != 10; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(eu->Agora().total, 100);
  eu->Encerrar("a sessão acabou");
  auto r = f.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Falha().Texto(), "a sessão acabou");
  EXPECT_EQ(quantos(), 0u);
  EXPECT_FALSE(eu->Materializar().Ok());
}

}  // namespace
}  // namespace area
