/*
 * Checks the path rules with tables of inputs and expected results. The rules are passed as a
 * value, so Windows paths are tested on whatever system runs the tests. Cleaning, splitting, name
 * checks, system folders, ordering and JSON are covered without creating files. A few checks use
 * the running machine's own home and system folders, and these expect a Unix layout.
 */
#include <gtest/gtest.h>

#include "arquivo/arquivo.h"

namespace arquivo {
namespace {

// Backslash as separator and names compared without case; an empty {} in the tables below means
// the default rules, which use '/'.
const Regras kWin{'\\', true};

// In "/a/../../b" the first ".." removes "a" and the second has nothing left to remove at the
// root, so "/b" remains.
TEST(Caminho, LimparComoOsDoisSistemas) {
  struct Caso {
    const char* entrada;
    Regras r;
    const char* limpo;
  } casos[] = {
      {"/a/./b//c/", {}, "/a/b/c"},
      {"/a/../../b", {}, "/b"},
      {"/", {}, "/"},
      {"/..", {}, "/"},
      {"C:\\Windows\\..\\Users", kWin, "C:\\Users"},
      {"C:\\", kWin, "C:\\"},
      {"C:/a/./b", kWin, "C:\\a\\b"},
  };
  for (const auto& c : casos) EXPECT_EQ(Limpar(c.entrada, c.r), c.limpo) << c.entrada;
}

// Every refusal of a target path, with its text.
TEST(Caminho, AlvosRecusados) {
  // Each case shows which check speaks first. "C:\x\" fails as not canonical because cleaning
  // drops the last separator, before its empty name is looked at. In "/a/b\c" the backslash is no
  // separator under the default rules, so it passes cleaning and is refused as part of the name.
  struct Caso {
    const char* caminho;
    Regras r;
    const char* erro;
  } casos[] = {
      {"relativo/x", {}, "caminho tem de ser absoluto"},
      {"", {}, "caminho tem de ser absoluto"},
      {"/a/../b", {}, "caminho não canônico (ou tem '..')"},
      {"/a/./b", {}, "caminho não canônico (ou tem '..')"},
      {"/a//b", {}, "caminho não canônico (ou tem '..')"},
      {"/a/", {}, "caminho não canônico (ou tem '..')"},
      {"/", {}, "caminho sem nome (é uma raiz)"},
      {"C:\\", kWin, "caminho sem nome (é uma raiz)"},
      {"C:\\x\\", kWin, "caminho não canônico (ou tem '..')"},
      {"/a/b\\c", {}, "nome inválido"},
      {"/a/b\x01", {}, "nome inválido"},
      {"/a/linha\nnova", {}, "nome inválido"},
  };
  for (const auto& c : casos) {
    auto a = Separar(c.caminho, c.r);
    ASSERT_FALSE(a.Ok()) << c.caminho;
    EXPECT_EQ(a.Falha().Texto(), c.erro) << c.caminho;
  }
  // The length of 6 keeps the NUL and the "c" after it; a plain literal would stop at "/a/b", a
  // valid path.
  std::string comNul("/a/b\0c", 6);
  EXPECT_EQ(Separar(comNul).Falha().Texto(), "nome inválido");
  auto ok = Separar("/home/x/novo.txt");
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->pai, "/home/x");
  EXPECT_EQ(ok->nome, "novo.txt");
  // A parent that is a root keeps its separator, since "C:" alone would not be absolute.
  EXPECT_EQ(Separar("/raiz.txt")->pai, "/");
  EXPECT_EQ(Separar("C:\\a.txt", kWin)->pai, "C:\\");
}

TEST(Caminho, NomesEPedacosRelativos) {
  for (const char* n : {"a", "a b.txt", ".oculto", "ç ã"}) EXPECT_TRUE(NomeValido(n)) << n;
  for (const char* n : {"", ".", "..", "a/b", "a\\b", "tab\tx", "del\x7f"}) EXPECT_FALSE(NomeValido(n)) << n;
  // One byte above the limit of 255.
  EXPECT_FALSE(NomeValido(std::string(256, 'a')));
  EXPECT_FALSE(NomeValido(std::string("a\0b", 3)));

  EXPECT_TRUE(RelValido("a"));
  EXPECT_TRUE(RelValido("a\\b"));
  EXPECT_TRUE(RelValido("a/b/c"));
  for (const char* r : {"", "a\\\\b", "\\a", "a/", "..", "a/../b", "./a", "c:x", "a*", "a|b"})
    EXPECT_FALSE(RelValido(r)) << r;
  EXPECT_FALSE(RelValido(std::string(1025, 'a')));
  // The limit is on the whole path: a single part of 1024 bytes passes, as RelValido does not
  // apply the limit of NomeValido.
  EXPECT_TRUE(RelValido(std::string(1024, 'a')));
  EXPECT_FALSE(RelValido(std::string("a\0b", 3)));
}

TEST(Caminho, PastasDeSistema) {
  std::vector<std::string> win{"C:\\Windows", "C:\\Program Files"};
  EXPECT_TRUE(EhPastaDeSistema("c:\\windows\\system32", win, kWin));
  EXPECT_TRUE(EhPastaDeSistema("C:\\Program Files", win, kWin));
  // Shares its first characters with "C:\Program Files" but goes on with a space instead of a
  // separator.
  EXPECT_FALSE(EhPastaDeSistema("C:\\Program Files Extra\\x", win, kWin));
  std::vector<std::string> lin{"/usr", "/etc"};
  EXPECT_TRUE(EhPastaDeSistema("/usr/bin/x", lin));
  EXPECT_FALSE(EhPastaDeSistema("/usrx", lin));
  EXPECT_FALSE(EhPastaDeSistema("/USR", lin));  // Linux names keep their case
  EXPECT_TRUE(EhPastaDeSistema("/usr/lib", PastasDeSistema()));
  EXPECT_FALSE(EhPastaDeSistema(Casa() + "/x", PastasDeSistema()));
}

TEST(Caminho, OrdemEJSON) {
  // The file "a.txt" comes first in the input and would precede "b" by name, yet ends last because
  // folders go first.
  std::vector<Item> itens{{"a.txt", false}, {"b", true}, {"A", true}};
  Ordenar(itens);
  EXPECT_EQ(itens[0].Nome, "A");
  EXPECT_EQ(itens[1].Nome, "b");
  EXPECT_EQ(itens[2].Nome, "a.txt");
  EXPECT_EQ(HoraRFC3339(kSemData), "0001-01-01T00:00:00Z");
  EXPECT_EQ(HoraRFC3339(0), "1970-01-01T00:00:00Z");
  // 86400 seconds are exactly one day, hence 1970-01-02. The text comparison also fixes the order
  // of the keys.
  auto j = ItemJSON(Item{"x", false, true, 5, 86400});
  EXPECT_EQ(comum::EscreverJSON(j),
            R"({"nome":"x","pasta":false,"link":true,"tamanho":5,"modificado":"1970-01-02T00:00:00Z"})");
}

}  // namespace
}  // namespace arquivo
