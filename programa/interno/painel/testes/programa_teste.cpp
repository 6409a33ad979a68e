// The panel client against the real panel service (in process, no network):
// login, state, approval, machines, connecting, the session link, expiry;
// the request clock and message; the registration link and its answers.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>

#include "comum/arquivos.h"
#include "comum/cripto.h"
#include "painel/programa.h"
#include "painel/registro.h"
#include "servidor_painel/credenciais.h"
#include "servidor_painel/servico.h"

namespace painel {
namespace {

using comum::Json;

TEST(RelogioDoPrograma, CarimbosSempreCrescem) {
  relogioDoPrograma r;
  EXPECT_EQ(r.proximo(1000), 1000);
  EXPECT_EQ(r.proximo(1000), 1001);  // the same millisecond
  EXPECT_EQ(r.proximo(900), 1002);   // the clock went back
  EXPECT_EQ(r.proximo(5000), 5000);
}

TEST(MensagemPedido, GetAssinaOResumoDoCorpoVazio) {
  EXPECT_EQ(mensagemPedido("GET", "/programa/eu", 1700000000123, ""),
            "zav-programa-v1\nGET\n/programa/eu\n1700000000123\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Entrada, CamposEFraseDoPainel) {
  EXPECT_EQ(conferirEntrada(std::string(81, 'a'), "s", "123456").Texto(), "Digite o seu usuário.");
  EXPECT_EQ(conferirEntrada("ana\n", "s", "123456").Texto(), "Digite o seu usuário.");
  EXPECT_EQ(conferirEntrada("ana", "", "123456").Texto(), "Digite a sua senha.");
  EXPECT_EQ(conferirEntrada("ana", "s", "12345").Texto(), "Digite os 6 números do autenticador.");
  EXPECT_FALSE(conferirEntrada(std::string(80, 'a'), "s", "123456"));
  EXPECT_EQ(nomeDoComputador(std::string("\x01\x02\x7f")), "computador");
  EXPECT_EQ(nomeDoComputador(std::nullopt), "computador");
  EXPECT_EQ(nomeDoComputador(std::string("pc\tda ana")), "pcda ana");
  EXPECT_EQ(fraseDoPainel(500, R"({"erro":"caiu"})"), "caiu");
  EXPECT_EQ(fraseDoPainel(502, "<html>"), "O painel respondeu 502.");
  EXPECT_EQ(fraseDoPainel(400, R"({"erro":")" + std::string(400, 'x') + "\"}").size(), 300u);
}

class ClienteTeste : public ::testing::Test {
 protected:
  class IDQueAbre : public servidor_painel::ClienteID {
   public:
    comum::Resultado<servidor_painel::RespostaDoID> PedirSessao(const Json&) override {
      return servidor_painel::RespostaDoID{200, Json{{"link", "zav://sessao/BILHETE"}, {"exp", 1}}};
    }
    comum::Resultado<std::vector<std::string>> Online(const std::vector<std::string>& ids) override { return ids; }
  };

  void SetUp() override {
    pasta_ = std::filesystem::temp_directory_path() / ("painel-cliente-" + comum::Hex(comum::BytesAleatorios(6)));
    std::filesystem::create_directories(pasta_);
    setenv("TELVO_PASTA_BASE", pasta_.c_str(), 1);
    banco_ = std::move(servidor_painel::Banco::Abrir(pasta_ / "painel.sqlite").Valor());
    servidor_painel::CustoDaSenha("minimo", aj_);
    segredo_ = servidor_painel::NovoSegredoTotp();
    banco_->NovoUsuario({"ana", "Ana Souza", *servidor_painel::HashDaSenha("senha-da-ana", aj_.opsSenha, aj_.memSenha),
                         segredo_, 0});
    banco_->GuardarMaquina({"123456789", "Recepção", "Clínica"});
    servico_ = std::make_shared<servidor_painel::Servico>(aj_, banco_, std::make_shared<IDQueAbre>(), relogio_);
    servico_->AtualizarPresenca();
    cliente_ = std::make_unique<clienteDoPrograma>(deps());
  }
  void TearDown() override {
    unsetenv("TELVO_PASTA_BASE");
    std::filesystem::remove_all(pasta_);
  }
  int64_t agoraMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(relogio_.Agora().time_since_epoch()).count();
  }
  dependencias deps() {
    dependencias d;
    d.chave = [this]() -> comum::Resultado<chaveDoPrograma> {
      aberturas_++;
      return chaveDoPrograma{[this](std::string_view m) { return chave_.AssinarResumo(comum::Sha256(m)).Valor(); },
                             chave_.PublicaSPKI(), false};
    };
    d.fazerPedido = [this](std::string_view metodo, std::string_view caminho,
                           const std::vector<std::pair<std::string, std::string>>& cab,
                           const std::optional<std::string>& corpo) -> comum::Resultado<respostaDoPainel> {
      servidor_id::PedidoHTTP p{std::string(metodo), std::string(caminho), "", "", "", corpo.value_or("")};
      for (const auto& [k, v] : cab) {
        if (k == "Authorization") p.autorizacao = v;
        if (k == "X-Zav-Ts") p.ts = v;
        if (k == "X-Zav-Assin") p.assinatura = v;
        if (k == "X-Requested-With") p.requisitante = v;
      }
      p.origem = "127.0.0.1";
      auto r = servico_->Atender(p);
      return respostaDoPainel{r.status, r.corpo};
    };
    d.abrirSessao = [this](const std::string& link, bool arquivos) {
      abertas_.push_back(link + (arquivos ? " --abrir-arquivos" : ""));
      return comum::Erro{};
    };
    d.nomeDoHost = [] { return std::optional<std::string>("pc-da-ana"); };
    d.agoraMs = [this] { return agoraMs(); };
    d.arquivoSessao = pasta_ / "Telvo" / "sessao.json";
    return d;
  }
  Json pedir(const std::string& acao, Json dados = nullptr) {
    ponte::Pedido p;
    p.pedido = "programa";
    p.id = 7;
    p.acao = acao;
    p.dados = std::move(dados);
    return Json::parse(ponte::jsonResposta(cliente_->atenderPrograma(p)));
  }
  Json entrar(const std::string& usuario, const std::string& senha, const std::string& codigo) {
    ponte::Pedido p;
    p.pedido = "programa";
    p.id = 3;
    p.acao = "entrar";
    p.usuario = usuario;
    p.senha = senha;
    p.codigo = codigo;
    return Json::parse(ponte::jsonResposta(cliente_->atenderPrograma(p)));
  }
  std::string codigo() {
    return *servidor_painel::CodigoTotp(segredo_, agoraMs() / 1000);
  }

  std::filesystem::path pasta_;
  servidor_painel::Ajustes aj_;
  comum::RelogioFalso relogio_{comum::Instante(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<servidor_painel::Banco> banco_;
  std::shared_ptr<servidor_painel::Servico> servico_;
  std::unique_ptr<clienteDoPrograma> cliente_;
  comum::Bytes segredo_;
  comum::ChaveP256 chave_ = comum::ChaveP256::Gerar();
  int aberturas_ = 0;
  std::vector<std::string> abertas_;
};

TEST_F(ClienteTeste, EntraEsperaAprovacaoConectaEAbreASessao) {
  EXPECT_EQ(pedir("estado"), (Json{{"resposta", 7}, {"descobertos", nullptr}}));  // logged out: empty
  EXPECT_EQ(pedir("maquinas")["status"], 401);
  EXPECT_EQ(entrar("ana", "senha-errada", codigo())["erro"], "Usuário, senha ou código não conferem.");
  EXPECT_EQ(entrar(std::string(81, 'a'), "x", "123456")["erro"], "Digite o seu usuário.");
  EXPECT_EQ(aberturas_, 1);  // the refused fields never opened the key

  auto e = entrar("  ana ", "senha-da-ana", codigo());
  ASSERT_EQ(e["entrou"], true) << e.dump();
  EXPECT_EQ(e["usuario"], "ana");
  EXPECT_EQ(e["estado"], "pendente");
  EXPECT_EQ(e["nome"], "Ana Souza");
  EXPECT_EQ(e["impressao"], comum::ImpressaoCurta(chave_.PublicaSPKI()));
  // The session file is sealed: the token is not in it in the clear.
  auto selado = comum::LerArquivo(pasta_ / "Telvo" / "sessao.json");
  ASSERT_TRUE(selado);
  EXPECT_EQ(std::string(comum::Texto(*selado)).find("ana"), std::string::npos);

  EXPECT_EQ(pedir("estado")["estado"], "pendente");
  EXPECT_EQ(pedir("maquinas")["status"], 403);
  banco_->AprovarDispositivo("ana", comum::ImpressaoCurta(chave_.PublicaSPKI()));
  auto m = pedir("maquinas");
  ASSERT_EQ(m["status"], 200);
  EXPECT_EQ(m["corpo"]["maquinas"][0]["id_discar"], "123456789");
  EXPECT_EQ(m["corpo"]["maquinas"][0]["online"], true);

  auto c = pedir("conectar", Json{{"maquina", "Recepção"}, {"modo", "autonomo"}, {"mexer", true}, {"motivo", "x"},
                                  {"outra_coisa", "não vai"}});
  ASSERT_EQ(c["status"], 200) << c.dump();
  auto b = pedir("bilhete", Json{{"maquina", "Recepção"}, {"arquivos", true}});
  EXPECT_EQ(b["aberta"], true) << b.dump();
  EXPECT_EQ(abertas_, std::vector<std::string>{"zav://sessao/BILHETE --abrir-arquivos"});

  // A token that expired: the session is dropped; the next state is empty.
  relogio_.Avancar(std::chrono::seconds(aj_.validadeToken + 1));
  auto venceu = pedir("estado");
  EXPECT_EQ(venceu["status"], 401);
  EXPECT_EQ(venceu["erro"], "A sua sessão do Telvo venceu. Entre de novo.");
  EXPECT_FALSE(std::filesystem::exists(pasta_ / "Telvo" / "sessao.json"));
  EXPECT_FALSE(pedir("estado").contains("status"));
}

TEST_F(ClienteTeste, SairApagaASessaoEBilheteDeOutroEsquemaNaoAbre) {
  ASSERT_EQ(entrar("ana", "senha-da-ana", codigo())["entrou"], true);
  banco_->AprovarDispositivo("ana", comum::ImpressaoCurta(chave_.PublicaSPKI()));
  auto d = deps();
  d.fazerPedido = [](auto, auto, const auto&, const auto&) -> comum::Resultado<respostaDoPainel> {
    return respostaDoPainel{200, R"({"link":"https://outro/sessao"})"};
  };
  clienteDoPrograma outro(d);
  ponte::Pedido p;
  p.id = 1;
  p.acao = "bilhete";
  p.dados = Json{{"maquina", "Recepção"}};
  EXPECT_EQ(outro.atenderPrograma(p).erro, "O painel respondeu 200.");
  EXPECT_TRUE(abertas_.empty());

  EXPECT_EQ(pedir("sair"), (Json{{"resposta", 7}, {"descobertos", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(pasta_ / "Telvo" / "sessao.json"));
  EXPECT_EQ(pedir("maquinas")["erro"], "Entre no Telvo.");
}

TEST(LinkRegistro, FormatoDoLink) {
  auto ok = lerLinkRegistro("zav://registro/YW5h/0123456789ABCDEF0123456789abcdef");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->usuario, "ana");
  EXPECT_EQ(ok->desafio, "0123456789ABCDEF0123456789abcdef");  // as written
  EXPECT_EQ(lerLinkRegistro("zav://registro/YW5h/" + std::string(494, '0')).Falha().Texto(), "link grande demais");
  EXPECT_EQ(lerLinkRegistro("zav://registro/YW5h/0123").Falha().Texto(),
            "o link deve ser exatamente zav://registro/<usuario>/<desafio>");
  std::string dez = comum::Base64Url(comum::Vista("ana\nmaria"));
  EXPECT_EQ(lerLinkRegistro("zav://registro/" + dez + "/0123456789abcdef0123456789abcdef").Falha().Texto(),
            "usuário fora do formato");
  std::string longo = comum::Base64Url(comum::Vista(std::string(129, 'a')));
  EXPECT_EQ(lerLinkRegistro("zav://registro/" + longo + "/0123456789abcdef0123456789abcdef").Falha().Texto(),
            "usuário fora do formato");
}

TEST_F(ClienteTeste, RegistroPeloPainelDeVerdade) {
  std::string desafio = "0123456789ABCDEF0123456789ABCDEF";
  banco_->NovoDesafio("0123456789abcdef0123456789abcdef", {"ana", agoraMs() / 1000 + 600, false});
  std::vector<std::string> avisos, informados;
  dependenciasRegistro d;
  d.chave = deps().chave;
  d.postar = [this](const std::string& corpo) -> comum::Resultado<respostaDoPainel> {
    servidor_id::PedidoHTTP p{"POST", "/tecnico/dispositivo", "", "", "", corpo};
    p.requisitante = "telvo2";
    auto r = servico_->Atender(p);
    return respostaDoPainel{r.status, r.corpo};
  };
  d.nomeDoHost = [] { return std::optional<std::string>("pc"); };
  d.avisar = [&](std::string_view t) { avisos.emplace_back(t); return 1; };
  d.informar = [&](std::string_view t) { informados.emplace_back(t); };
  std::string link = "zav://registro/YW5h/" + desafio;
  EXPECT_EQ(registrarDispositivo(link, d), 0);
  ASSERT_EQ(informados.size(), 1u);
  EXPECT_NE(informados[0].find(comum::ImpressaoCurta(chave_.PublicaSPKI())), std::string::npos);
  EXPECT_EQ(registrarDispositivo(link, d), 1);
  EXPECT_EQ(avisos.back(), "Este desafio já foi usado. Se não foi você, avise o suporte. Peça um novo no painel.");

  auto outra = lerRespostaRegistro(200, R"({"estado":"pendente","imp":"AAAAAAAAAAAAAAAAAAAA"})", "BBBBBBBBBBBBBBBBBBBB");
  EXPECT_FALSE(outra.second);
  EXPECT_EQ(outra.first, "O painel respondeu com uma impressão diferente da deste computador (AAAAAAAAAAAAAAAAAAAA). "
                         "NÃO confirme no painel e avise o suporte.");
  EXPECT_EQ(lerRespostaRegistro(410, "", "X").first, "O desafio venceu (vale poucos minutos). Peça um novo no painel.");
}

}  // namespace
}  // namespace painel
