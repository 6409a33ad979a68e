#include "perda.h"

#include <gtest/gtest.h>

namespace conexao::interno {
namespace {

TEST(PerdaEntre, ContaOPeriodoPelosTotais) {
  struct Caso {
    const char* nome;
    ContagemEnvio antes, agora;
    double perda;
  };
  const Caso casos[] = {
      {"sete perdidos em 730", {0, 0, false}, {730, 7, true}, 7.0 / 730},
      {"so o periodo conta", {730, 7, true}, {1730, 57, true}, 0.05},
      {"sem relatorio", {0, 0, false}, {730, 0, false}, -1},
      {"nada enviado", {730, 7, true}, {730, 9, true}, -1},
      {"reparados baixam o total", {730, 20, true}, {1730, 12, true}, 0},
      {"mais perdidos que enviados", {0, 0, false}, {10, 50, true}, 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_DOUBLE_EQ(PerdaEntre(c.antes, c.agora), c.perda);
  }
}

}  // namespace
}  // namespace conexao::interno
