#include "bilhetes.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

namespace {

using servidor_rele::BilhetesUsados;

BilhetesUsados::Resumo resumo(std::mt19937_64& g, int universo) {
  // Few distinct tickets (repeats are frequent) whose first bytes often
  // collide in a small table, so probes and the shifts after removal run.
  BilhetesUsados::Resumo r{};
  uint64_t v = g() % static_cast<uint64_t>(universo);
  r[0] = static_cast<uint8_t>(v % 7);
  r[8] = static_cast<uint8_t>(v);
  r[9] = static_cast<uint8_t>(v >> 8);
  return r;
}

// Against a plain reference: a set and the order of use, oldest forgotten
// first once `maximo` are remembered.
TEST(BilhetesUsados, LembraOsUltimosEEsqueceOsMaisAntigos) {
  for (size_t maximo : {1u, 5u, 64u, 1000u}) {
    std::mt19937_64 g(maximo);
    BilhetesUsados b(maximo);
    std::set<BilhetesUsados::Resumo> ref;
    std::deque<BilhetesUsados::Resumo> ordem;
    for (int i = 0; i < 20000; i++) {
      auto r = resumo(g, static_cast<int>(maximo) * 3 + 2);
      bool novo = ref.insert(r).second;
      ASSERT_EQ(b.Usar(r), novo) << "maximo " << maximo << ", passo " << i;
      if (!novo) continue;
      ordem.push_back(r);
      if (ordem.size() > maximo) {
        ref.erase(ordem.front());
        ordem.pop_front();
      }
      ASSERT_EQ(b.Tamanho(), ordem.size());
    }
  }
}

}  // namespace
