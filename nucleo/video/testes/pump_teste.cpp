#include "video/pump.h"

#include <gtest/gtest.h>

#include <thread>

#include "sessao_roteiro.h"

namespace video {
namespace {

using namespace std::chrono_literals;
using teste::Cmd;
using teste::Quadro;
using teste::SessaoRoteiro;
using teste::Status;

// Runs a pump on a fake clock: `quadro(t)` gives the packet for simulated
// time t (since start) or nothing to end the run; the clock advances by
// `passo` before each packet.
struct PumpSimulado {
  comum::RelogioFalso relogio;
  SessaoRoteiro sv;
  Contexto ctx;
  std::atomic<int32_t> preset{0};
  int enviados = 0;
  int cancelamentos = 0;
  comum::Instante inicio = relogio.Agora();

  void Rodar(std::chrono::milliseconds passo,
             const std::function<std::optional<Pacote>(std::chrono::milliseconds)>& quadro,
             std::function<bool()> avisoVivo = [] { return true; }) {
    sv.relogio = &relogio;
    sv.proximo = [&]() -> comum::Resultado<Pacote> {
      relogio.Avancar(passo);
      auto t = std::chrono::duration_cast<std::chrono::milliseconds>(relogio.Agora() - inicio);
      auto p = quadro(t);
      if (!p) {
        ctx.Cancelar();
        return comum::Erro("fim do roteiro");
      }
      return std::move(*p);
    };
    EntradaPump e;
    e.cancelar = [&] { cancelamentos++; };
    e.sv = &sv;
    e.enviar = [&](comum::Bytes) {
      enviados++;
      return comum::Erro();
    };
    e.avisoVivo = std::move(avisoVivo);
    e.preset = &preset;
    e.codec = 1;
    ParametrosPump p;
    p.relogio = &relogio;
    Pump(ctx, e, p);
  }
  // Commands "A" after the first one, with their time since start.
  std::vector<std::pair<double, Cmd>> Ajustes() {
    std::vector<std::pair<double, Cmd>> r;
    bool primeiro = true;
    for (auto& c : sv.Comandos()) {
      if (c.qual != 'A') continue;
      if (primeiro) {
        primeiro = false;
        continue;
      }
      r.push_back({std::chrono::duration<double>(c.quando - inicio).count(), c});
    }
    return r;
  }
};

// A pump's input on `sv` whose frames all go out, with the notice alive.
EntradaPump EntradaDe(SessaoRoteiro& sv) {
  EntradaPump e;
  e.sv = &sv;
  e.enviar = [](comum::Bytes) { return comum::Erro(); };
  e.avisoVivo = [] { return true; };
  return e;
}

// The measurements a pump reports, from its measurement task.
struct Medidas {
  std::mutex mu;
  std::vector<Medida> lista;
  std::function<void(const Medida&)> Coletar() {
    return [this](const Medida& m) {
      std::lock_guard<std::mutex> g(mu);
      lista.push_back(m);
    };
  }
  std::vector<Medida> Todas() {
    std::lock_guard<std::mutex> g(mu);
    return lista;
  }
};

// The "A" commands the helper got, in order.
std::vector<Cmd> AjustesDe(SessaoRoteiro& sv) {
  std::vector<Cmd> r;
  for (auto& c : sv.Comandos())
    if (c.qual == 'A') r.push_back(c);
  return r;
}

TEST(Pump, PrimeiroAjusteUsaOPreset) {
  for (auto [preset, kbps] : {std::pair{0, 4000}, {1, 1500}, {2, 6000}, {7, 4000}}) {
    PumpSimulado s;
    s.preset = preset;
    s.Rodar(33ms, [](auto) { return std::nullopt; });
    auto c = s.sv.Comandos();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].qual, 'A');
    EXPECT_EQ(c[0].codec, 1);
    EXPECT_EQ(c[0].passo, 1);
    EXPECT_EQ(c[0].kbps, kbps) << preset;
  }
}

TEST(Pump, EscadaDesceDepoisDe15sLentosESobeDepoisDe90s) {
  PumpSimulado s;
  // 41 ms per frame for 40 s, then 10 ms per frame until 150 s; 30 frames/s.
  s.Rodar(33ms, [](auto t) -> std::optional<Pacote> {
    if (t > 150s) return std::nullopt;
    return Quadro(t < 40s ? 41 : 10);
  });
  auto a = s.Ajustes();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].second.passo, 2);
  EXPECT_EQ(a[0].second.kbps, 4000);
  // The first complete window closes at 5 s; 15 s of slow windows after it.
  EXPECT_GE(a[0].first, 20.0);
  EXPECT_LE(a[0].first, 23.0);
  EXPECT_EQ(a[1].second.passo, 1);
  EXPECT_EQ(a[1].second.kbps, 4000);
  EXPECT_GE(a[1].first - a[0].first, 90.0);
  EXPECT_LE(a[1].first - a[0].first, 94.0);
  EXPECT_EQ(s.cancelamentos, 0);
}

TEST(Pump, TelaParadaNuncaMudaOPasso) {
  PumpSimulado s;
  // 4 frames a second: 8 per 2-second window, each slow.
  s.Rodar(250ms, [](auto t) -> std::optional<Pacote> {
    if (t > 120s) return std::nullopt;
    return Quadro(100);
  });
  EXPECT_TRUE(s.Ajustes().empty());
}

TEST(Pump, MudancaDePresetAjustaAntesDoProximoQuadroEParaAEscada) {
  PumpSimulado s;
  s.Rodar(33ms, [&](auto t) -> std::optional<Pacote> {
    if (t > 60s) return std::nullopt;
    if (t >= 3s && s.preset.load() == 0) {
      s.preset = 2;
    }
    return Quadro(41);
  });
  auto a = s.Ajustes();
  ASSERT_EQ(a.size(), 1u);  // no ladder step at preset 2
  EXPECT_EQ(a[0].second.passo, 1);
  EXPECT_EQ(a[0].second.kbps, 6000);
  // The "A" went out while handling the first frame read after the change,
  // before that frame was sent.
  EXPECT_GE(a[0].first, 3.0);
  EXPECT_LT(a[0].first, 3.034);
}

TEST(Pump, AvisoMortoEncerraASessao) {
  PumpSimulado s;
  int n = 0;
  s.Rodar(33ms, [&](auto) -> std::optional<Pacote> { return Quadro(5); },
          [&] { return ++n < 5; });
  EXPECT_EQ(s.enviados, 4);
  EXPECT_EQ(s.cancelamentos, 1);
}

TEST(Pump, SemAvisoVivoNenhumQuadroSai) {
  PumpSimulado s;
  s.Rodar(33ms, [&](auto) -> std::optional<Pacote> { return Quadro(5); }, nullptr);
  EXPECT_EQ(s.enviados, 0);
  EXPECT_EQ(s.cancelamentos, 1);
}

TEST(Pump, AjudanteCaiUmaVezRelancaDuasEncerra) {
  SessaoRoteiro sv;
  Contexto ctx;
  std::atomic<int32_t> preset{1};
  int n = 0, cancelamentos = 0;
  sv.proximo = [&]() -> comum::Resultado<Pacote> {
    n++;
    if (n == 3 || n == 6) return comum::Erro("EOF");
    return Quadro(5);
  };
  EntradaPump e = EntradaDe(sv);
  e.cancelar = [&] { cancelamentos++; };
  e.preset = &preset;
  e.codec = 2;
  Pump(ctx, e);
  EXPECT_EQ(cancelamentos, 1);
  auto c = sv.Comandos();
  // A(start) R A K: relaunched once with the settings and a key frame.
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[1].qual, 'R');
  EXPECT_EQ(c[2].qual, 'A');
  EXPECT_EQ(c[2].codec, 2);
  EXPECT_EQ(c[2].kbps, 1500);
  EXPECT_EQ(c[3].qual, 'K');
  EXPECT_EQ(sv.Contar('R'), 1);
}

TEST(Pump, RelancamentoQueFalhaEncerra) {
  SessaoRoteiro sv;
  Contexto ctx;
  int cancelamentos = 0;
  sv.proximo = [&]() -> comum::Resultado<Pacote> { return comum::Erro("EOF"); };
  sv.aoReabrir = [] { return comum::Erro("não sobe"); };
  EntradaPump e = EntradaDe(sv);
  e.cancelar = [&] { cancelamentos++; };
  Pump(ctx, e);
  EXPECT_EQ(cancelamentos, 1);
  EXPECT_EQ(sv.Contar('A'), 1);
}

TEST(Pump, FalhaAoEnviarEncerra) {
  SessaoRoteiro sv;
  Contexto ctx;
  int cancelamentos = 0;
  sv.proximo = [&]() -> comum::Resultado<Pacote> { return Quadro(5); };
  EntradaPump e;
  e.cancelar = [&] { cancelamentos++; };
  e.sv = &sv;
  e.enviar = [](comum::Bytes) { return comum::Erro("trilha fechada"); };
  e.avisoVivo = [] { return true; };
  Pump(ctx, e);
  EXPECT_EQ(cancelamentos, 1);
}

TEST(Pump, StatusEMedidas) {
  SessaoRoteiro sv;
  Contexto ctx;
  std::vector<int> status;
  Medidas medidas;
  int n = 0;
  sv.proximo = [&]() -> comum::Resultado<Pacote> {
    n++;
    switch (n) {
      case 1: return Status({1, 9, 9});
      case 2: return Status({0});
      case 3: return Status({3});
      case 4: return Status({});
      case 5: return Quadro(5, true, 2000);
      default:
        // Let two measurement periods pass, then stop.
        std::this_thread::sleep_for(250ms);
        ctx.Cancelar();
        return comum::Erro("EOF");
    }
  };
  EntradaPump e = EntradaDe(sv);
  e.codec = 2;
  e.aoStatus = [&](uint8_t c) { status.push_back(c); };
  e.aoMedida = medidas.Coletar();
  ParametrosPump p;
  p.periodoMedida = 100ms;
  Pump(ctx, e, p);
  EXPECT_EQ(status, (std::vector<int>{1, 0}));
  const std::vector<Medida> ms = medidas.Todas();
  ASSERT_GE(ms.size(), 1u);
  EXPECT_EQ(ms[0].Codec, "VP9");
  EXPECT_EQ(ms[0].Fonte, "gdi");
  EXPECT_EQ(ms[0].QS, 10);  // one frame in the 100 ms period
  EXPECT_EQ(ms[0].KF, 1);
  EXPECT_EQ(ms[0].Kbps, 160);  // 2000 bytes: 16 kbit in 100 ms
}

// With the peer reporting loss, the rate falls below the preset and the
// measurements say why; the preset stays the ceiling and the ladder's own
// step is kept.
TEST(Pump, PerdaNaRedeBaixaATaxaEAMedidaDizPorque) {
  SessaoRoteiro sv;
  Contexto ctx;
  std::atomic<int32_t> preset{2};
  std::atomic<bool> perda{true};
  Medidas medidas;
  auto fim = std::chrono::steady_clock::now() + 1500ms;
  sv.proximo = [&]() -> comum::Resultado<Pacote> {
    std::this_thread::sleep_for(5ms);
    if (std::chrono::steady_clock::now() > fim) {
      ctx.Cancelar();
      return comum::Erro("EOF");
    }
    return Quadro(5, false, 20000);
  };
  EntradaPump e = EntradaDe(sv);
  e.preset = &preset;
  e.codec = 1;
  e.aoMedida = medidas.Coletar();
  e.amostraRede = [&] { return AmostraRede{perda ? 0.2 : 0.0, 30, 0}; };
  ParametrosPump p;
  p.periodoMedida = 50ms;
  Pump(ctx, e, p);

  const std::vector<Cmd> ajustes = AjustesDe(sv);
  ASSERT_GE(ajustes.size(), 3u);
  EXPECT_EQ(ajustes[0].kbps, 6000);
  // Each adjustment lowers the rate, or halves the size of frames too big
  // for it.
  for (size_t i = 1; i < ajustes.size(); i++) {
    EXPECT_LE(ajustes[i].kbps, ajustes[i - 1].kbps);
    EXPECT_TRUE(ajustes[i].kbps < ajustes[i - 1].kbps || ajustes[i].passo > ajustes[i - 1].passo);
  }
  // The encoder, sending far over it, is asked for less than the floor.
  EXPECT_LT(ajustes.back().kbps, AdaptacaoRede::kKbpsMinimo);
  EXPECT_EQ(ajustes.back().passo, 3);
  const std::vector<Medida> ms = medidas.Todas();
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back().Rede, "perda");
  EXPECT_EQ(ms.back().Alvo, AdaptacaoRede::kKbpsMinimo);
  EXPECT_EQ(ms.back().Passo, 3);
  EXPECT_NE(MedidaJSON(ms.back()).find(R"("passo":3,"alvo":150,"rede":"perda"})"),
            std::string::npos);
}

// An encoder that sends over the level is asked for less, by the ratio of
// what it sent, so that what it sends matches the level; a quiet screen
// brings the full level back. The measurements keep the level.
TEST(Pump, CodificadorAcimaDoNivelPedeMenos) {
  SessaoRoteiro sv;
  Contexto ctx;
  Medidas medidas;
  const auto inicio = std::chrono::steady_clock::now();
  sv.proximo = [&]() -> comum::Resultado<Pacote> {
    std::this_thread::sleep_for(10ms);
    const auto t = std::chrono::steady_clock::now() - inicio;
    if (t > 1200ms) {
      ctx.Cancelar();
      return comum::Erro("EOF");
    }
    // 4000 kbit/s is 5,000 bytes every 10 ms: first 1.8 times that,
    // then a quiet screen.
    return Quadro(5, false, t < 600ms ? 9000 : 500);
  };
  EntradaPump e = EntradaDe(sv);
  e.codec = 1;
  e.aoMedida = medidas.Coletar();
  e.amostraRede = [] { return AmostraRede{0, 20, 0}; };
  ParametrosPump p;
  p.periodoMedida = 250ms;
  Pump(ctx, e, p);

  const std::vector<Cmd> ajustes = AjustesDe(sv);
  ASSERT_GE(ajustes.size(), 3u);
  EXPECT_EQ(ajustes[0].kbps, 4000);
  int menor = 4000;
  for (const Cmd& c : ajustes) menor = std::min(menor, c.kbps);
  EXPECT_GE(menor, 2400);  // never under 60% of the level
  EXPECT_LE(menor, 3600);
  EXPECT_EQ(ajustes.back().kbps, 4000);
  for (const Medida& m : medidas.Todas()) EXPECT_EQ(m.Alvo, 4000);
}

// Frames too long for the rate halve the size from the frames themselves,
// before any measurement period ends: the key frame does not count, four
// long frames in a row do, and the helper hears of it with the next frame.
TEST(Pump, QuadrosLongosVaoAoMeioTamanhoSemEsperarOPeriodo) {
  SessaoRoteiro sv;
  Contexto ctx;
  int n = 0, ajustesAntesDoFim = 0;
  sv.proximo = [&]() -> comum::Resultado<Pacote> {
    if (++n > 8) {
      ctx.Cancelar();
      return comum::Erro("EOF");
    }
    if (n == 7) {
      for (auto& c : sv.Comandos()) ajustesAntesDoFim += c.qual == 'A';
    }
    // 80,000 bytes: 160 ms of the 4000 kbit/s of preset 0.
    return Quadro(5, n == 1, n == 1 ? 300000 : 80000);
  };
  EntradaPump e = EntradaDe(sv);
  e.codec = 1;
  e.amostraRede = [] { return AmostraRede{0, 20, 0}; };
  ParametrosPump p;
  p.periodoMedida = std::chrono::hours(1);
  Pump(ctx, e, p);

  const std::vector<Cmd> ajustes = AjustesDe(sv);
  ASSERT_EQ(ajustes.size(), 2u);
  EXPECT_EQ(ajustes[0].passo, 1);
  EXPECT_EQ(ajustes[1].passo, 3);
  EXPECT_EQ(ajustes[1].kbps, 4000);
  // Asked for once the fifth frame (the key frame and four long ones) went,
  // before the sixth is sent.
  EXPECT_EQ(ajustesAntesDoFim, 2);
}

TEST(Medida, ContasEJSON) {
  auto m = MontarMedida(1, 59, 1000000, 3, 1, 2);
  EXPECT_EQ(m.QS, 30);
  EXPECT_EQ(m.Kbps, 4000);
  EXPECT_EQ(MedidaJSON(m),
            R"({"tipo":"medida","codec":"VP8","qs":30,"kbps":4000,"kf":3,"fonte":"dxgi","passo":2})");
  EXPECT_EQ(MontarMedida(9, 0, 0, 0, 0, 1).Codec, "?");
  EXPECT_EQ(MedidaJSON(MontarMedida(3, 0, 0, 0, 0, 1)),
            R"({"tipo":"medida","codec":"H.264","qs":0,"kbps":0,"kf":0,"fonte":"","passo":1})");
}

TEST(Codec, DoMime) {
  EXPECT_EQ(CodecDoMime("video/VP9"), 2);
  EXPECT_EQ(CodecDoMime("video/H264"), 3);
  EXPECT_EQ(CodecDoMime("video/VP8"), 1);
  EXPECT_EQ(CodecDoMime("video/AV1"), 1);
}

// Key-frame task: real time with short periods.
struct PumpParado {
  SessaoRoteiro sv;
  Contexto ctx;
  SinalKeyframe pli;
  std::thread t;
  void Iniciar(ParametrosPump p) {
    sv.proximo = [this]() -> comum::Resultado<Pacote> {
      if (ctx.Esperar(10s)) return comum::Erro("EOF");
      return Status({});
    };
    t = std::thread([this, p] {
      EntradaPump e;
      e.sv = &sv;
      e.enviar = [](comum::Bytes) { return comum::Erro(); };
      e.avisoVivo = [] { return true; };
      e.pediKeyframe = &pli;
      Pump(ctx, e, p);
    });
  }
  ~PumpParado() {
    ctx.Cancelar();
    if (t.joinable()) t.join();
  }
};

TEST(Keyframe, TresPLIsEmUmSegundoDaoUmK) {
  PumpParado s;
  s.Iniciar({});
  for (int i = 0; i < 3; i++) {
    s.pli.Sinalizar();
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.sv.Contar('K'), 1);
}

TEST(Keyframe, SemPedidosUmKPorPeriodo) {
  PumpParado s;
  ParametrosPump p;
  p.periodoKeyframe = 200ms;
  p.minimoEntreKeyframes = 50ms;
  s.Iniciar(p);
  std::this_thread::sleep_for(1100ms);
  int k = s.sv.Contar('K');
  EXPECT_GE(k, 3);  // 5 on a quiet machine
  EXPECT_LE(k, 6);
}

}  // namespace
}  // namespace video
