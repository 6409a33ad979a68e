#include <gtest/gtest.h>

#include "tela/privacidade.h"

using namespace tela;

namespace {
struct Registro {
  int feitas = 0;
  std::vector<std::string> chamadas;
};
class CortinaFalsa : public plataforma::Privacidade {
 public:
  explicit CortinaFalsa(Registro& r) : r_(r) {}
  comum::Erro Ligar(bool sim) override {
    r_.chamadas.push_back(sim ? "ligar" : "desligar");
    return {};
  }
  void Fechar() override { r_.chamadas.push_back("fechar"); }

 private:
  Registro& r_;
};
}  // namespace

TEST(Interruptor, ConstroiNoPrimeiroLigarEFechaNoFim) {
  Registro r;
  std::vector<bool> mudou;
  InterruptorPrivacidade i(
      [&]() -> comum::Resultado<std::unique_ptr<plataforma::Privacidade>> {
        r.feitas++;
        return std::unique_ptr<plataforma::Privacidade>(new CortinaFalsa(r));
      },
      [&](bool s) { mudou.push_back(s); });
  EXPECT_FALSE(i.Ligar(false));  // nothing built, nothing done
  EXPECT_EQ(r.feitas, 0);
  EXPECT_FALSE(i.Ligar(true));
  EXPECT_FALSE(i.Ligar(false));
  EXPECT_FALSE(i.Ligar(true));
  EXPECT_EQ(r.feitas, 1);
  i.Fechar();
  i.Fechar();
  EXPECT_EQ(r.chamadas, (std::vector<std::string>{"ligar", "desligar", "ligar", "fechar"}));
  EXPECT_EQ(mudou, (std::vector<bool>{true, false, true}));
}

TEST(Interruptor, FalhaAoConstruirChegaAoTecnico) {
  InterruptorPrivacidade i([]() -> comum::Resultado<std::unique_ptr<plataforma::Privacidade>> {
    return comum::Erro("o modo privacidade não funciona numa sessão Wayland");
  });
  auto e = i.Ligar(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Texto(), "o modo privacidade não funciona numa sessão Wayland");
  InterruptorPrivacidade sem({});
  EXPECT_EQ(sem.Ligar(true).Texto(), "Modo privacidade indisponível neste modo");
}

TEST(Cortina, DesligaSoOsDispositivosLocaisLigados) {
  std::vector<DispositivoEntrada> todos = {
      {2, "Virtual core pointer", false, false, true},
      {4, "Virtual core XTEST pointer", true, true, true},
      {6, "Xvfb mouse", true, false, true},
      {7, "Xvfb keyboard", true, false, true},
      {8, "já desligado", true, false, false},
  };
  auto r = EscolherParaDesligar(todos);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, 6);
  EXPECT_EQ(r[1].id, 7);
}

TEST(Cortina, EstadoIdaEVoltaERecusas) {
  EstadoCortina e{":77", 1234, {{6, "Xvfb mouse"}, {7, "Xvfb <teclado> & \"x\""}}};
  auto lido = LerEstadoCortina(EscreverEstadoCortina(e));
  ASSERT_TRUE(lido) << lido.Falha().Texto();
  EXPECT_EQ(*lido, e);
  for (const char* ruim : {"", "{", R"({"tela":":0","pid":1})", R"({"tela":":0","pid":1,"desligados":[{"id":0,"nome":"x"}]})",
                           R"({"tela":":0","pid":1,"desligados":[{"id":"6","nome":"x"}]})"})
    EXPECT_FALSE(LerEstadoCortina(ruim)) << ruim;
  EXPECT_EQ(NomeEstadoCortina(":0"), "cortina-0.json");
  EXPECT_EQ(NomeEstadoCortina(":77.0"), "cortina-77.0.json");
  EXPECT_EQ(NomeEstadoCortina("host/../x:1"), "cortina-host_.._x_1.json");
}
