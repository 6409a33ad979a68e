#include <gtest/gtest.h>

#include "comum/json.h"

using namespace comum;

TEST(Json, LeituraLenienteIgnoraCaixaDasChaves) {
  auto j = LerJSON(R"({"Tipo":"x","n":3,"extra":[1]})");
  ASSERT_TRUE(j.Ok());
  EXPECT_EQ(CampoTexto(*j, "tipo"), "x");
  EXPECT_EQ(CampoInteiro(*j, "N"), 3);
  EXPECT_EQ(CampoTexto(*j, "n"), std::nullopt);  // wrong type
  EXPECT_EQ(Campo(*j, "falta"), nullptr);
}

TEST(Json, ObjetoEstrito) {
  const char* padrao = "^[a-z_]{1,32}$";
  EXPECT_TRUE(LerObjetoEstrito(R"({"v":1,"rele":"x"}  )", padrao).Ok());
  struct {
    const char* texto;
    const char* erro;
  } casos[] = {
      {R"({"v":1,"v":2})", "chave repetida: \"v\""},
      {R"({"V":1})", "chave inválida: \"V\""},
      {R"({"v":1} x)", "JSON inválido"},
      {R"({"v":1}{})", "JSON inválido"},
      {R"([1])", "não é um objeto JSON"},
      {R"({"a":{"a":1,"a":2}})", nullptr},  // nested keys are not top-level
  };
  for (auto& c : casos) {
    auto r = LerObjetoEstrito(c.texto, padrao);
    if (!c.erro) {
      EXPECT_TRUE(r.Ok()) << c.texto;
      continue;
    }
    ASSERT_FALSE(r.Ok()) << c.texto;
    EXPECT_EQ(r.Falha().Texto().rfind(c.erro, 0), 0u) << r.Falha().Texto();
  }
}

// Both readers: a NUL byte anywhere is refused (the parser would stop at it),
// and nesting is refused past 64 levels, counting only brackets outside
// strings, before a value is built.
TEST(Json, NuloEAninhamento) {
  auto aninhado = [](int n, std::string_view dentro = "") {
    return std::string(n, '[') + std::string(dentro) + std::string(n, ']');
  };
  struct {
    std::string texto;
    const char* erro;  // prefix; nullptr: accepted by LerJSON
  } casos[] = {
      {std::string("{}\0", 3), "JSON inválido: byte nulo na posição 2"},
      {std::string("{}\0 {\"a\":1}", 11), "JSON inválido: byte nulo na posição 2"},
      {std::string("{\"a\":\"x\0\"}", 10), "JSON inválido: byte nulo na posição 7"},
      {std::string("{\"a\":\"\\\0\"}", 10), "JSON inválido: byte nulo na posição 7"},
      {aninhado(64), nullptr},
      {aninhado(65), "JSON inválido: aninhamento além de 64 níveis na posição 64"},
      {"{\"a\":" + aninhado(63) + "}", nullptr},
      {"{\"a\":" + aninhado(64) + "}", "JSON inválido: aninhamento além de 64 níveis"},
      {"{\"a\":" + aninhado(560000) + "}", "JSON inválido: aninhamento além de 64 níveis"},
      {"[\"" + std::string(100, '[') + "\\\"\"]", nullptr},  // brackets inside a string
      {"[" + std::string(100, '{') + "]", "JSON inválido: aninhamento além de 64 níveis"},
  };
  for (const auto& c : casos) {
    auto r = LerJSON(c.texto);
    if (!c.erro) {
      EXPECT_TRUE(r.Ok()) << c.texto.substr(0, 80) << ": " << r.Falha().Texto();
      continue;
    }
    ASSERT_FALSE(r.Ok()) << c.texto.substr(0, 80);
    EXPECT_EQ(r.Falha().Texto().rfind(c.erro, 0), 0u) << r.Falha().Texto();
    if (c.texto.starts_with("{")) {
      auto e = LerObjetoEstrito(c.texto, "^[a-z]+$");
      ASSERT_FALSE(e.Ok()) << c.texto.substr(0, 80);
      EXPECT_EQ(e.Falha().Texto().rfind(c.erro, 0), 0u) << e.Falha().Texto();
    }
  }
  // The parser skips a leading byte order mark; the strict reader refuses it.
  EXPECT_TRUE(LerJSON("\xEF\xBB\xBF{}").Ok());
  EXPECT_EQ(LerObjetoEstrito("\xEF\xBB\xBF{}", "^[a-z]+$").Falha().Texto(),
            "JSON inválido: marca de ordem de bytes no início");
}

TEST(Json, EscritaEmOrdemComEscapes) {
  JsonOrdenado o;
  o["z"] = "<a&b>";
  o["a"] = "linha\u2028";
  EXPECT_EQ(EscreverJSON(o), R"({"z":"\u003ca\u0026b\u003e","a":"linha\u2028"})");
}
