// The control channel's catalogue after release, the chat sender and the
// notice gate.
#include <gtest/gtest.h>

#include <thread>

#include "agente/controle.h"

namespace agente {
namespace {

struct ServicosGravados : ServicosDesktop {
  bool RodarVideo(std::stop_token) override { return false; }
  void Entrada(const std::string& tipo, const std::string& corpo) override {
    entradas.push_back(tipo + "|" + corpo);
  }
  void LigarAudio(bool l) override { audio.push_back(l); }
  void EscolherMonitor(int n) override { monitores.push_back(n); }
  std::vector<std::string> entradas;
  std::vector<bool> audio;
  std::vector<int> monitores;
};

struct Bancada {
  explicit Bancada(bool mexer, Permissoes pode = {}, bool temAudio = true, bool comChat = true) {
    Controle::Deps d;
    d.mexer = mexer;
    d.pode = pode;
    d.temAudio = temAudio;
    d.enviar = [this](const comum::JsonOrdenado& j) {
      enviados.push_back(comum::EscreverJSON(j));
      return comum::Erro();
    };
    if (comChat) d.aoChat = [this](const std::string& t) { chats.push_back(t); };
    d.aoGravando = [this](bool s) { gravando.push_back(s); };
    d.preset = &preset;
    d.servicos = [this] { return &sv; };
    d.relogio = &relogio;
    c = std::make_unique<Controle>(std::move(d));
  }
  comum::RelogioFalso relogio;
  std::atomic<int32_t> preset{0};
  ServicosGravados sv;
  std::vector<std::string> enviados, chats;
  std::vector<bool> gravando;
  std::unique_ptr<Controle> c;
};

Permissoes tudo() { return {true, true, true, true, true}; }

TEST(AgenteControle, AudioRespostasPorPermissaoEFaixa) {
  struct Caso {
    bool mexer;
    Permissoes pode;
    bool temAudio;
    const char* resposta;  // nullptr: audio switched on
  } casos[] = {
      {false, tudo(), true, "sem permissao de audio"},
      {true, {}, true, "sem permissao de audio"},
      {true, tudo(), false, "sem audio nesta sessao"},
      {true, tudo(), true, nullptr},
  };
  for (const auto& k : casos) {
    Bancada b(k.mexer, k.pode, k.temAudio);
    b.c->Tratar("audio", R"({"tipo":"audio","ligar":true})");
    if (k.resposta) {
      ASSERT_EQ(b.enviados.size(), 1u);
      EXPECT_EQ(b.enviados[0],
                std::string(R"({"tipo":"audio","ligado":false,"erro":")") + k.resposta + "\"}");
      EXPECT_TRUE(b.sv.audio.empty());
    } else {
      EXPECT_TRUE(b.enviados.empty());
      EXPECT_EQ(b.sv.audio, std::vector<bool>{true});
    }
  }
}

TEST(AgenteControle, ChatDoTecnicoComLimiteCorteEHost) {
  Bancada b(true);
  b.c->Tratar("chat", R"({"tipo":"chat","texto":""})");
  b.c->Tratar("chat", R"({"tipo":"chat","texto":5})");
  for (int i = 0; i < 7; ++i) b.c->Tratar("chat", R"({"tipo":"chat","texto":"oi"})");
  EXPECT_EQ(b.chats.size(), 5u);  // five per second
  b.relogio.Avancar(std::chrono::seconds(1));
  std::string longo;
  for (int i = 0; i < 2100; ++i) longo += "é";  // 2 bytes each
  b.c->Tratar("chat", comum::EscreverJSON(comum::Json{{"tipo", "chat"}, {"texto", longo}}));
  ASSERT_EQ(b.chats.size(), 6u);
  EXPECT_EQ(b.chats.back().size(), 4000u);  // 2000 code points

  Bancada semHost(true, tudo(), true, false);
  semHost.c->Tratar("chat", R"({"tipo":"chat","texto":"oi"})");
  EXPECT_TRUE(semHost.enviados.empty());
}

TEST(AgenteControle, ChatDoUsuarioParaOTecnico) {
  Bancada b(false);
  EXPECT_FALSE(b.c->EnviarChat(""));
  std::string longo(2500, 'a');
  EXPECT_TRUE(b.c->EnviarChat(longo));
  EXPECT_EQ(b.enviados[0], R"({"tipo":"chat","texto":")" + std::string(2000, 'a') + "\"}");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.c->EnviarChat("x"));
  EXPECT_FALSE(b.c->EnviarChat("sexta no mesmo segundo"));
  b.relogio.Avancar(std::chrono::seconds(1));
  EXPECT_TRUE(b.c->EnviarChat("depois"));
}

TEST(AgenteControle, PresetGravandoAreaAcaoEIgnorados) {
  Bancada ver(false, tudo());
  ver.c->Tratar("preset", R"({"tipo":"preset","valor":3})");
  ver.c->Tratar("preset", R"({"tipo":"preset","valor":"4"})");
  ver.c->Tratar("preset", R"({"tipo":"preset","valor":2.5})");
  EXPECT_EQ(ver.preset.load(), 3);
  ver.c->Tratar("gravando", R"({"tipo":"gravando","sim":true})");
  ver.c->Tratar("gravando", R"({"tipo":"gravando","sim":"sim"})");
  EXPECT_EQ(ver.gravando, std::vector<bool>{true});
  ver.c->Tratar("area", R"({"tipo":"area","texto":"x"})");
  ver.c->Tratar("acao", R"({"tipo":"acao","nome":"travar"})");
  EXPECT_TRUE(ver.sv.entradas.empty());  // view only changes nothing

  Permissoes semArea = tudo();
  semArea.Area = false;
  Bancada mexer(true, semArea);
  mexer.c->Tratar("area", R"({"tipo":"area","texto":"x"})");
  EXPECT_TRUE(mexer.sv.entradas.empty());

  Bancada m(true, tudo());
  m.c->Tratar("area", R"({"tipo":"area","texto":""})");
  m.c->Tratar("area", R"({"tipo":"area","texto":"<b>"})");
  m.c->Tratar("acao", R"({"tipo":"acao","nome":"travar"})");
  m.c->Tratar("acao", R"({"tipo":"acao","nome":""})");
  for (auto t : {"decodifica", "diag", "desenho", "atividade", "nada"})
    m.c->Tratar(t, R"({"tipo":"x"})");
  m.c->Tratar("area", "[1,2]");
  EXPECT_EQ(m.sv.entradas,
            (std::vector<std::string>{R"(colar|{"texto":"\u003cb\u003e"})", "acao_travar|"}));
  EXPECT_TRUE(m.enviados.empty());
}

TEST(AgenteControle, MonitorEscolhidoTambemSoVendo) {
  Bancada ver(false, tudo());
  for (auto j : {R"({"tipo":"monitor","valor":1})", R"({"tipo":"monitor","valor":255})",
                 R"({"tipo":"monitor","valor":256})", R"({"tipo":"monitor","valor":-1})",
                 R"({"tipo":"monitor","valor":"1"})", R"({"tipo":"monitor","valor":1.5})",
                 R"({"tipo":"monitor"})"})
    ver.c->Tratar("monitor", j);
  EXPECT_EQ(ver.sv.monitores, (std::vector<int>{1, 255}));
  EXPECT_TRUE(ver.sv.entradas.empty());
}

TEST(AgenteAviso, GraceAteConfirmarDepoisFatal) {
  std::atomic<bool> vivo{false};
  PortaoAviso p([&] { return vivo.load(); }, std::chrono::milliseconds(150));
  EXPECT_EQ(p.Consultar(), PortaoAviso::Estado::Esperando);  // page not confirmed yet
  vivo = true;
  EXPECT_EQ(p.Consultar(), PortaoAviso::Estado::Vivo);
  vivo = false;
  EXPECT_EQ(p.Consultar(), PortaoAviso::Estado::Morto);  // once confirmed, false ends it

  PortaoAviso nunca([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(nunca.Consultar(), PortaoAviso::Estado::Esperando);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(nunca.Consultar(), PortaoAviso::Estado::Morto);  // grace is bounded

  PortaoAviso ausente(nullptr, std::chrono::seconds(10));
  EXPECT_EQ(ausente.Consultar(), PortaoAviso::Estado::Morto);
}

}  // namespace
}  // namespace agente
