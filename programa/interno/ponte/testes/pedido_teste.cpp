#include <gtest/gtest.h>

#include "ponte/mensagens.h"
#include "ponte/pedido.h"

namespace ponte {
namespace {

// A request of exactly `tamanho` bytes: {"pedido":"<nome>","id":1,...,"texto":"xxx"}.
std::string comTamanho(std::string inicio, size_t tamanho) {
  std::string s = inicio + ",\"texto\":\"";
  s += std::string(tamanho - s.size() - 2, 'x');
  return s + "\"}";
}

std::string erroDe(std::string_view msg) {
  auto r = lerPedido(msg);
  return r.Ok() ? "" : r.Falha().Texto();
}

TEST(LerPedido, Limites) {
  const std::string ok16k = comTamanho(R"({"pedido":"chat","id":1)", kMaximoPedido);
  ASSERT_EQ(ok16k.size(), 16384u);
  EXPECT_EQ(erroDe(ok16k), "");
  EXPECT_EQ(erroDe(comTamanho(R"({"pedido":"chat","id":1)", kMaximoPedido + 1)),
            "pedido grande demais (16385 bytes)");
  // Large requests pass the ordinary limit, never the whole-message one.
  const std::string grande = comTamanho(R"({"pedido":"area","acao":"gravar","id":1)", 200'000);
  EXPECT_EQ(erroDe(grande), "");
  EXPECT_EQ(erroDe(comTamanho(R"({"pedido":"local","acao":"pedaco","transf":3,"id":1)",
                              kMaximoPedidoGrande)), "");
  EXPECT_EQ(erroDe(comTamanho(R"({"pedido":"area","acao":"gravar","id":1)", kMaximoPedidoGrande + 1)),
            "pedido grande demais (1126401 bytes)");
  EXPECT_EQ(erroDe(comTamanho(R"({"pedido":"area","acao":"gravar","id":1)", 262'144 + 60)),
            "texto da área vazio ou grande demais");
}

TEST(LerPedido, TabelaDeCasos) {
  struct Caso {
    const char* msg;
    const char* erro;  // "" = accepted
  };
  const Caso casos[] = {
      {R"({"pedido":"chave"})", "pedido sem id"},
      {R"({"pedido":"chave","id":0})", "pedido sem id"},
      {R"({"pedido":"chave","id":-3})", "pedido sem id"},
      {R"({"pedido":"chave","id":1})", ""},
      {R"({"PEDIDO":"chave","Id":7})", ""},
      {R"({"pedido":"teclado","capturar":true})", ""},
      {R"({"pedido":"tela_cheia"})", ""},
      {R"({"id":1})", "mensagem sem pedido"},
      {R"({"pedido":"voar","id":1})", "pedido desconhecido: \"voar\""},
      {R"({"pedido":"config","id":1,"acao":"apagar"})",
       "ação das configurações desconhecida: \"apagar\""},
      {R"({"pedido":"dono","id":1})", "ação do dono desconhecida: \"\""},
      {R"({"pedido":"dono","id":1,"acao":"assinar","metodo":"fax"})",
       "método de assinatura desconhecido: \"fax\""},
      {R"({"pedido":"dono","id":1,"acao":"assinar","metodo":"celular"})", ""},
      {R"({"pedido":"chat","id":1})", "chat sem texto"},
      {R"({"pedido":"area","id":1,"acao":"fim"})", "pedido da área sem transferência"},
      {R"({"pedido":"area","id":1,"acao":"virtual","itens":[]})", "lista vazia ou grande demais"},
      {R"({"pedido":"area","id":1,"acao":"virtual","itens":[{"rel":"a\\..\\b","tamanho":1}]})",
       "item inválido: \"a\\\\..\\\\b\""},
      {R"({"pedido":"area","id":1,"acao":"virtual","itens":[{"rel":"a","tamanho":-1}]})",
       "item inválido: \"a\""},
      {R"({"pedido":"area","id":1,"acao":"virtual","itens":[{"rel":"a\\b.txt","tamanho":5,"modificado":"2024-01-02T03:04:05Z"}]})",
       ""},
      {R"({"pedido":"local","id":1,"acao":"fechar"})", "pedido local sem transferência"},
      {R"({"pedido":"abrir_link","id":1,"acao":"x"})", "link desconhecido: \"x\""},
      {R"({"pedido":"atualizacao","id":2,"acao":"verificar"})", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(erroDe(c.msg), c.erro) << c.msg;
}

TEST(LerPedido, JSONETiposErrados) {
  for (const char* msg : {"nada", "[1,2]", R"({"pedido":1,"id":1})", R"({"pedido":"chave","id":1.5})",
                          R"({"pedido":"chave","id":"1"})", R"({"pedido":"area","id":1,"acao":"fim","transf":-1})",
                          R"({"pedido":"config","id":1,"acao":"gravar","dados":[1]})"}) {
    EXPECT_EQ(erroDe(msg).rfind("pedido não é JSON: ", 0), 0u) << msg << " -> " << erroDe(msg);
  }
  auto p = lerPedido(R"({"pedido":"assinar","id":9,"mensagem":"m","desconhecido":{"x":1}})");
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->id, 9);
  EXPECT_EQ(p->mensagem, "m");
}

// A NUL byte does not end the text, and deep nesting is refused before any
// value is built (copying 500,000 levels used to overflow the stack).
TEST(LerPedido, NuloEAninhamento) {
  std::string dois = R"({"pedido":"chave","id":1})" + std::string(1, '\0') + R"({"pedido":"sair","id":2})";
  EXPECT_EQ(erroDe(dois), "pedido não é JSON: JSON inválido: byte nulo na posição 25");
  std::string fundo = R"({"pedido":"config","id":1,"acao":"gravar","dados":{"a":)" +
                      std::string(560000, '[') + std::string(560000, ']') + "}}";
  EXPECT_EQ(erroDe(fundo).rfind("pedido não é JSON: JSON inválido: aninhamento além de 64 níveis", 0), 0u)
      << erroDe(fundo).substr(0, 200);
}

TEST(RelValido, Casos) {
  EXPECT_TRUE(relValido("a"));
  EXPECT_TRUE(relValido("a\\b"));
  for (const char* r : {"", "a\\\\b", "\\a", "a\\", "..", "a\\..", "c:x", "a/./b"}) EXPECT_FALSE(relValido(r)) << r;
  EXPECT_FALSE(relValido(std::string(1025, 'a')));
  EXPECT_TRUE(relValido(std::string(1024, 'a')));
}

TEST(Mensagens, Serializacao) {
  Resposta r;
  r.resposta = 3;
  EXPECT_EQ(jsonResposta(r), R"({"resposta":3,"descobertos":null})");
  r.erro = "<falha> & \"aspas\"";
  r.fraca = true;
  r.corpo = R"({"a": 1})";
  EXPECT_EQ(jsonResposta(r),
            R"({"resposta":3,"erro":"\u003cfalha\u003e \u0026 \"aspas\"","fraca":true,"corpo":{"a": 1},"descobertos":null})");
  EXPECT_EQ(jsonEventoTecla(91, true, true), R"({"evento":"tecla","vk":91,"aperta":true,"estendida":true})");
  EXPECT_EQ(jsonRespostaAtualizacao(4, {"1.0", "", "atual", "ok"}),
            R"({"resposta":4,"versao_atual":"1.0","versao_nova":"","situacao":"atual","texto":"ok"})");
}

}  // namespace
}  // namespace ponte
