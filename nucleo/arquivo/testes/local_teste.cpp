/*
 * Drives Local through Atender, as the window would, against real files in a temporary folder. The
 * tests follow a transfer from listing to closing, reading by position, and the failure of a piece
 * that is too long. Each test has its own Local, so no folder is open for writing until the test
 * lists or creates it. The checks look at the answers and also at what is left on disk.
 */
#include "arquivo/local.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "comum/codificacao.h"
#include "pasta_temp.h"

namespace arquivo {
namespace {

namespace fs = std::filesystem;
using teste::PastaTemp;

// Size, position, message and flags keep their defaults of zero, empty and false; the tests set
// the ones they need.
PedidoLocal pedido(std::string acao, std::string caminho = "", uint32_t transf = 0) {
  PedidoLocal p;
  p.acao = std::move(acao);
  p.caminho = std::move(caminho);
  p.transf = transf;
  return p;
}

// The steps build on one another: the same "abrir" is refused, then accepted once its folder is
// listed, then refused again because number 1 is in use.
TEST(Local, GravaSoOndeAJanelaAbriu) {
  PastaTemp t;
  Local l;
  auto abrir = pedido("abrir", t / "a.txt", 1);
  abrir.tamanho = 4;
  EXPECT_EQ(l.Atender(abrir).erro, "pasta não aberta pela janela");

  auto lista = l.Atender(pedido("listar", t.caminho));
  ASSERT_EQ(lista.erro, "");
  EXPECT_EQ(lista.local["caminho"], t.caminho);
  EXPECT_EQ(l.Atender(abrir).erro, "");
  EXPECT_EQ(l.Atender(abrir).erro, "transferência repetida");
  auto p = pedido("pedaco", "", 1);
  // Not Base64. The reception survives it, which the valid piece sent next proves.
  p.mensagem = "!!";
  EXPECT_EQ(l.Atender(p).erro, "pedaço ilegível");
  p.mensagem = comum::Base64(comum::BytesDe("abcd"));
  EXPECT_EQ(l.Atender(p).erro, "");
  EXPECT_EQ(l.Atender(pedido("fechar", "", 1)).erro, "");
  EXPECT_EQ(teste::ler(t / "a.txt"), "abcd");
  // The first "fechar" removed number 1 from the table.
  EXPECT_EQ(l.Atender(pedido("fechar", "", 1)).erro, "transferência desconhecida");

  // A folder the window made is open for writing too; one made elsewhere is not.
  EXPECT_EQ(l.Atender(pedido("criar_pasta", t / "sub")).erro, "");
  auto dentro = pedido("abrir", t / "sub/b", 2);
  dentro.tamanho = 1;
  EXPECT_EQ(l.Atender(dentro).erro, "");
  // Created directly on the disk, so Local does not know it. Having a listed parent is not enough
  // to open it.
  fs::create_directory(t / "outra");
  auto fora = pedido("abrir", t / "outra/c", 3);
  fora.tamanho = 1;
  EXPECT_EQ(l.Atender(fora).erro, "pasta não aberta pela janela");

  // The file from transfer 1 is still there and overwriting was not asked for, so the answer
  // carries the "existe" flag.
  auto existe = pedido("abrir", t / "a.txt", 4);
  EXPECT_EQ(l.Atender(existe).local["existe"], true);
  EXPECT_EQ(l.Atender(pedido("criar_pasta", "/usr/zav-x")).local["sistema"], true);

  l.DescartarTudo();  // the window went: transfer 2 leaves nothing
  EXPECT_EQ(t.parciais(), 0);
  EXPECT_FALSE(fs::exists(t / "sub/b"));
}

TEST(Local, LerPorPosicao) {
  PastaTemp t;
  teste::gravar(t / "f", "0123456789");
  Local l;
  auto p = pedido("ler", t / "f");
  // From position 7 of 10 bytes, three remain: "789".
  p.numero = 7;
  auto r = l.Atender(p);
  EXPECT_EQ(r.local["dados"], comum::Base64(comum::BytesDe("789")));
  EXPECT_EQ(r.local["total"], 10);
  p.numero = 10;
  r = l.Atender(p);
  EXPECT_EQ(r.erro, "");
  EXPECT_EQ(r.local["dados"], "");
  p.numero = 11;
  EXPECT_EQ(l.Atender(p).erro, "posição fora do arquivo");
  // 64 KiB at a time unless the page asks for more (up to 4 MiB).
  std::string grande(5 << 20, 'g');
  teste::gravar(t / "g", grande);
  auto q = pedido("ler", t / "g");
  EXPECT_EQ(comum::DeBase64(l.Atender(q).local["dados"].get<std::string>())->size(), 65'536u);
  q.tamanho = 1 << 20;
  EXPECT_EQ(comum::DeBase64(l.Atender(q).local["dados"].get<std::string>())->size(), 1u << 20);
  q.tamanho = 8 << 20;
  EXPECT_EQ(comum::DeBase64(l.Atender(q).local["dados"].get<std::string>())->size(), 4u << 20);
  auto topo = l.Atender(pedido("listar"));
  EXPECT_EQ(topo.local["itens"][0]["nome"], "/");
  EXPECT_FALSE(topo.local.contains("caminho"));
  EXPECT_EQ(topo.local["casa"], Casa());
}

TEST(Local, PedacoAlemDoTamanhoDescarta) {
  PastaTemp t;
  Local l;
  // Without this listing "abrir" would be refused and no reception would exist to overflow.
  l.Atender(pedido("listar", t.caminho));
  auto a = pedido("abrir", t / "x", 9);
  a.tamanho = 2;
  ASSERT_EQ(l.Atender(a).erro, "");
  auto p = pedido("pedaco", "", 9);
  // Three bytes for a declared size of two: the write fails, the partial file goes and number 9 is
  // forgotten, so "fechar" no longer knows it.
  p.mensagem = comum::Base64(comum::BytesDe("abc"));
  EXPECT_EQ(l.Atender(p).erro, "vieram mais bytes que o tamanho declarado");
  EXPECT_EQ(t.parciais(), 0);
  EXPECT_EQ(l.Atender(pedido("fechar", "", 9)).erro, "transferência desconhecida");
}

}  // namespace
}  // namespace arquivo
