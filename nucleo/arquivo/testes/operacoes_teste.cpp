#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "arquivo/arquivo.h"
#include "comum/codificacao.h"
#include "pasta_temp.h"

namespace arquivo {
namespace {

namespace fs = std::filesystem;
using teste::PastaTemp;

comum::Bytes bytes(const std::string& s) { return comum::Bytes(s.begin(), s.end()); }

TEST(Operacoes, ListarOrdenaMarcaLinksETrunca) {
  PastaTemp t;
  fs::create_directory(t / "b");
  fs::create_directory(t / "A");
  teste::gravar(t / "a.txt", "12345");
  fs::create_symlink("/etc", t / "ligacao");
  auto l = Listar(t.caminho + "/b/..", 100);
  ASSERT_TRUE(l.Ok()) << l.Falha().Texto();
  EXPECT_EQ(l->Caminho, t.caminho);
  ASSERT_EQ(l->Itens.size(), 4u);
  EXPECT_EQ(l->Itens[0].Nome, "A");
  EXPECT_EQ(l->Itens[1].Nome, "b");
  EXPECT_EQ(l->Itens[2].Nome, "ligacao");
  EXPECT_TRUE(l->Itens[2].Link);
  EXPECT_EQ(l->Itens[3].Nome, "a.txt");
  EXPECT_EQ(l->Itens[3].Tamanho, 5);
  EXPECT_FALSE(l->Truncado);

  auto curta = Listar(t.caminho, 3);
  EXPECT_EQ(curta->Itens.size(), 3u);
  EXPECT_TRUE(curta->Truncado);

  EXPECT_EQ(Listar("rel", 10).Falha().Texto(), "caminho tem de ser absoluto");
  EXPECT_EQ(Listar(t / "a.txt", 10).Falha().Texto(), "não é uma pasta");
}

TEST(Operacoes, RaizesSaoARaizEACasa) {
  auto r = Raizes();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].Nome, "/");
  EXPECT_TRUE(r[0].Pasta);
}

TEST(Operacoes, PastasDoSistemaPedemConfirmacao) {
  // /usr/... is refused before anything touches the disk.
  EXPECT_TRUE(CriarPasta("/usr/zav-nao-deve-existir", false).Eh(ErrSistema));
  EXPECT_TRUE(Apagar("/etc/passwd", false).Eh(ErrSistema));
  EXPECT_TRUE(Receber("/etc/zav-x", 3, false, false).Falha().Eh(ErrSistema));
  // A link whose target is a system folder is judged by where it leads.
  PastaTemp t;
  fs::create_symlink("/etc", t / "etc");
  EXPECT_TRUE(Receber(t / "etc/zav-x", 3, false, false).Falha().Eh(ErrSistema));
}

TEST(Operacoes, CriarEApagar) {
  PastaTemp t;
  EXPECT_FALSE(CriarPasta(t / "nova", false));
  EXPECT_TRUE(fs::is_directory(t / "nova"));
  EXPECT_TRUE(CriarPasta(t / "nova", false));  // already there
  EXPECT_EQ(CriarPasta(t / "falta/nova", false).Texto(), "a pasta de destino não existe");
  teste::gravar(t / "nova/f", "x");
  fs::create_directory(t / "nova/sub");
  // A link inside the deleted folder goes; what it points to stays.
  PastaTemp fora;
  teste::gravar(fora / "guardado", "fica");
  fs::create_symlink(fora.caminho, t / "nova/sub/para-fora");
  EXPECT_FALSE(Apagar(t / "nova", false));
  EXPECT_FALSE(fs::exists(t / "nova"));
  EXPECT_EQ(teste::ler(fora / "guardado"), "fica");
}

TEST(Operacoes, LerSoArquivoComum) {
  PastaTemp t;
  teste::gravar(t / "f", "abcdef");
  auto l = Ler(t / "f");
  ASSERT_TRUE(l.Ok());
  EXPECT_EQ((*l)->Tamanho(), 6);
  uint8_t b[4];
  EXPECT_EQ(*(*l)->LerEm(4, b), 2u);
  EXPECT_EQ(*(*l)->LerEm(6, b), 0u);
  fs::create_symlink(t / "f", t / "lig");
  EXPECT_EQ(Ler(t / "lig").Falha().Texto(), "não é um arquivo comum");
  EXPECT_EQ(Ler(t.caminho).Falha().Texto(), "não é um arquivo comum");
  ASSERT_EQ(mkfifo((t / "cano").c_str(), 0600), 0);
  EXPECT_EQ(Ler(t / "cano").Falha().Texto(), "não é um arquivo comum");  // and does not hang
}

TEST(Operacoes, RecebimentoCompletoSoNoFim) {
  PastaTemp t;
  auto r = Receber(t / "novo.bin", 6, false, false);
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_FALSE((*r)->Escrever(bytes("abc")));
  EXPECT_FALSE(fs::exists(t / "novo.bin"));
  EXPECT_EQ(t.parciais(), 1);
  EXPECT_FALSE((*r)->Escrever(bytes("def")));
  EXPECT_FALSE((*r)->Concluir());
  EXPECT_EQ(teste::ler(t / "novo.bin"), "abcdef");
  EXPECT_EQ(t.parciais(), 0);
}

TEST(Operacoes, RecebimentosRecusadosNaoDeixamParcial) {
  PastaTemp t;
  EXPECT_EQ(Receber(t / "x", -1, false, false).Falha().Texto(), "tamanho inválido");
  {
    auto r = Receber(t / "x", 9, false, false);
    EXPECT_EQ((*r)->Escrever(bytes("0123456789")).Texto(), "vieram mais bytes que o tamanho declarado");
    EXPECT_EQ((*r)->Escrito(), 0);
    EXPECT_FALSE((*r)->Escrever(bytes("01234567")));
    EXPECT_EQ((*r)->Concluir().Texto(), "o arquivo chegou incompleto");
  }
  EXPECT_EQ(t.parciais(), 0);
  {
    auto r = Receber(t / "x", 9, false, false);
    (*r)->Escrever(bytes("0123"));
  }  // dropped mid-way (cancel, session end)
  EXPECT_EQ(t.parciais(), 0);
  EXPECT_FALSE(fs::exists(t / "x"));

  fs::create_directory(t / "pasta");
  EXPECT_EQ(Receber(t / "pasta", 1, false, true).Falha().Texto(), "já existe uma pasta com esse nome");
  teste::gravar(t / "velho", "velho");
  EXPECT_TRUE(Receber(t / "velho", 1, false, false).Falha().Eh(ErrExiste));
  EXPECT_EQ(teste::ler(t / "velho"), "velho");
  EXPECT_EQ(t.parciais(), 0);
}

TEST(Operacoes, ArquivoQueApareceuNoMeioNaoESubstituidoSemPerguntar) {
  PastaTemp t;
  auto r = Receber(t / "disputado", 3, false, false);
  ASSERT_TRUE(r.Ok());
  (*r)->Escrever(bytes("new"));
  teste::gravar(t / "disputado", "outro");
  EXPECT_TRUE((*r)->Concluir().Eh(ErrExiste));
  EXPECT_EQ(teste::ler(t / "disputado"), "outro");
  EXPECT_EQ(t.parciais(), 0);

  auto s = Receber(t / "disputado", 3, false, true);
  (*s)->Escrever(bytes("new"));
  EXPECT_FALSE((*s)->Concluir());
  EXPECT_EQ(teste::ler(t / "disputado"), "new");
}

TEST(Operacoes, EscritaNaoSegueLinkParaFora) {
  PastaTemp t, fora;
  teste::gravar(fora / "alvo", "original");
  fs::create_symlink(fora / "alvo", t / "link");
  // Without confirmation the link counts as an existing entry.
  EXPECT_TRUE(Receber(t / "link", 3, false, false).Falha().Eh(ErrExiste));
  // Replacing it replaces the link itself, never the file it points to.
  auto r = Receber(t / "link", 3, false, true);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(fs::path((*r)->Parcial()).parent_path(), fs::path(t.caminho));
  (*r)->Escrever(bytes("abc"));
  EXPECT_FALSE((*r)->Concluir());
  EXPECT_FALSE(fs::is_symlink(t / "link"));
  EXPECT_EQ(teste::ler(t / "link"), "abc");
  EXPECT_EQ(teste::ler(fora / "alvo"), "original");
  // Deleting a link removes the link only.
  fs::create_symlink(fora / "alvo", t / "link2");
  EXPECT_FALSE(Apagar(t / "link2", false));
  EXPECT_EQ(teste::ler(fora / "alvo"), "original");
}

}  // namespace
}  // namespace arquivo
