#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "apoio.h"
#include "comum/cripto.h"
#include "config/config.h"
#include "estrada/edicao.h"
#include "estrada/ola.h"

namespace estrada {
namespace {

using namespace std::chrono_literals;

const comum::Instante kAgora = comum::Instante(1'700'000'000s) + 500ms;
constexpr int64_t kSegundo = 1'700'000'000;

comum::ParEd25519 parDev(std::string_view texto) {
  return *comum::Ed25519DeSemente(comum::Sha256(texto));
}
const comum::ParEd25519& parZav() {
  static const auto p = parDev("telvo-dev:edicao-zav");
  return p;
}
const comum::ParEd25519& parDist() {
  static const auto p = parDev("telvo-dev:edicao-distribuivel");
  return p;
}

OlaV2 olaZav() {
  OlaV2 o;
  o.v = 2;
  o.sessao = "ses-1";
  o.maquina = "nh-42";
  o.modo = "mexer";
  o.pode = Permissoes{true, false, true, false, false};
  o.rele = "wss://127.0.0.1:47443/v1";
  o.exp = kSegundo + 60;
  o.fim = kSegundo + 3600;
  o.nonce = "n";
  o.na_hora = true;
  return o;
}

OlaV2 olaDist() {
  OlaV2 o = olaZav();
  o.maquina = "id-123456789";
  o.na_hora = false;
  o.edicao = "distribuivel";
  o.discador = "987654321";
  return o;
}

std::string emitir(const OlaV2& o, const comum::ParEd25519& par = parZav()) {
  return *EmitirOlaV2(o, par);
}
std::string emitirCorpo(std::string_view corpo) { return *EmitirOlaV2Corpo(corpo, parZav()); }

// Replaces the body or the signature of a token, keeping the other piece.
std::string comCorpo(const std::string& token, const std::string& corpo) {
  return corpo + token.substr(token.find('.'));
}
std::string comAssinatura(const std::string& token, const std::string& assin) {
  return token.substr(0, token.find('.') + 1) + assin;
}

TEST(EdicaoTeste, ChavesDevCompiladas) {
  // The build compiles the public halves of the dev seeds; only the exact
  // text "distribuivel" picks the distributable key.
  EXPECT_EQ(ChaveDaEdicao(""), parZav().publica);
  EXPECT_EQ(ChaveDaEdicao("zav"), parZav().publica);
  EXPECT_EQ(ChaveDaEdicao("Distribuivel"), parZav().publica);
  EXPECT_EQ(ChaveDaEdicao("distribuivel"), parDist().publica);
}

struct CasoOla {
  const char* nome;
  std::function<std::string()> token;
  std::string maquina;
  std::string edicao;
  std::string erro;  // exact text, or a prefix when it ends with "*"
};

class FalhasOlaTeste : public ::testing::TestWithParam<CasoOla> {};

TEST_P(FalhasOlaTeste, TextoDaFalha) {
  const CasoOla& c = GetParam();
  auto r = ConferirOlaV2(c.token(), parZav().publica, c.maquina, c.edicao, kAgora);
  ASSERT_FALSE(r.Ok()) << c.nome;
  if (c.erro.ends_with("*")) {
    EXPECT_THAT(r.Falha().Texto(), ::testing::StartsWith(c.erro.substr(0, c.erro.size() - 1)));
  } else {
    EXPECT_EQ(r.Falha().Texto(), c.erro);
  }
}

OlaV2 com(std::function<void(OlaV2&)> f, OlaV2 o = olaZav()) {
  f(o);
  return o;
}

const std::string kCorpoB64 = comum::Base64Url(comum::Vista(CorpoOlaV2(olaZav())));
const std::string kAssinB64 = comum::Base64Url(comum::Bytes(64, 7));

INSTANTIATE_TEST_SUITE_P(
    Tabela, FalhasOlaTeste,
    ::testing::Values(
        CasoOla{"sem_ponto", [] { return kCorpoB64; }, "nh-42", "", "olá v2 sem o ponto separador"},
        CasoOla{"ponto_no_inicio", [] { return "." + kAssinB64; }, "nh-42", "",
                "olá v2 sem o ponto separador"},
        CasoOla{"ponto_no_fim", [] { return kCorpoB64 + "."; }, "nh-42", "",
                "olá v2 sem o ponto separador"},
        CasoOla{"corpo_com_preenchimento",
                [] { return comum::Base64(comum::Vista("{\"v\":2}")) + "." + kAssinB64; }, "nh-42",
                "", "corpo do olá não é base64url"},
        CasoOla{"corpo_com_mais", [] { return "ab+c." + kAssinB64; }, "nh-42", "",
                "corpo do olá não é base64url"},
        CasoOla{"dois_pontos", [] { return emitir(olaZav()) + ".x"; }, "nh-42", "",
                "assinatura do olá inválida"},
        CasoOla{"assinatura_63",
                [] { return comAssinatura(emitir(olaZav()), comum::Base64Url(comum::Bytes(63))); },
                "nh-42", "", "assinatura do olá inválida"},
        CasoOla{"assinatura_65",
                [] { return comAssinatura(emitir(olaZav()), comum::Base64Url(comum::Bytes(65))); },
                "nh-42", "", "assinatura do olá inválida"},
        CasoOla{"assinatura_com_preenchimento",
                [] { return emitir(olaZav()) + "=="; }, "nh-42", "", "assinatura do olá inválida"},
        CasoOla{"outra_chave", [] { return emitir(olaZav(), parDist()); }, "nh-42", "",
                "assinatura do olá v2 não confere"},
        CasoOla{"json_reescrito",
                [] {
                  // The same JSON with other spacing: the signature covers bytes.
                  std::string corpo = CorpoOlaV2(olaZav());
                  std::string espacado = "{ " + corpo.substr(1);
                  return comCorpo(emitirCorpo(corpo), comum::Base64Url(comum::Vista(espacado)));
                },
                "nh-42", "", "assinatura do olá v2 não confere"},
        CasoOla{"nao_json", [] { return emitirCorpo("v=2"); }, "nh-42", "",
                "corpo do olá não é o JSON esperado: *"},
        CasoOla{"nao_objeto", [] { return emitirCorpo("[2]"); }, "nh-42", "",
                "corpo do olá não é o JSON esperado: *"},
        CasoOla{"chave_repetida",
                [] { return emitirCorpo(R"({"v":2,"maquina":"nh-42","maquina":"nh-43"})"); },
                "nh-42", "", "corpo do olá não é o JSON esperado: chave repetida: \"maquina\""},
        CasoOla{"sobra_depois", [] { return emitirCorpo(R"({"v":2} {})"); }, "nh-42", "",
                "corpo do olá não é o JSON esperado: *"},
        CasoOla{"nulo_e_texto_depois",
                [] {
                  std::string corpo = CorpoOlaV2(olaZav());
                  return emitirCorpo(corpo + std::string(1, '\0') + R"({"v":3})");
                },
                "nh-42", "", "corpo do olá não é o JSON esperado: JSON inválido: byte nulo na posição *"},
        CasoOla{"aninhamento_fundo",
                [] { return emitirCorpo(R"({"v":2,"x":)" + std::string(200000, '[') + "}"); },
                "nh-42", "",
                "corpo do olá não é o JSON esperado: JSON inválido: aninhamento além de 64 níveis*"},
        CasoOla{"v_texto", [] { return emitirCorpo(R"({"v":"2"})"); }, "nh-42", "",
                "corpo do olá não é o JSON esperado: \"v\" não é inteiro"},
        CasoOla{"exp_fracionario", [] { return emitirCorpo(R"({"v":2,"exp":1.5})"); }, "nh-42",
                "", "corpo do olá não é o JSON esperado: \"exp\" não é inteiro"},
        CasoOla{"v1", [] { return emitir(com([](OlaV2& o) { o.v = 1; })); }, "nh-42", "",
                "olá não é v2 (v=1)"},
        CasoOla{"sem_v", [] { return emitirCorpo(R"({"maquina":"nh-42"})"); }, "nh-42", "",
                "olá não é v2 (v=0)"},
        CasoOla{"v_maiusculo", [] { return emitirCorpo(R"({"V":2,"maquina":"nh-42"})"); },
                "nh-42", "", "olá não é v2 (v=0)"},
        CasoOla{"maquina_vazia", [] { return emitir(com([](OlaV2& o) { o.maquina = ""; })); },
                "", "", "máquina do olá fora do formato"},
        CasoOla{"maquina_com_espaco",
                [] { return emitir(com([](OlaV2& o) { o.maquina = "nh 42"; })); }, "nh 42", "",
                "máquina do olá fora do formato"},
        CasoOla{"maquina_65",
                [] { return emitir(com([](OlaV2& o) { o.maquina = std::string(65, 'a'); })); },
                std::string(65, 'a'), "", "máquina do olá fora do formato"},
        CasoOla{"outra_maquina", [] { return emitir(olaZav()); }, "nh-43", "",
                "o olá é de outra máquina"},
        CasoOla{"edicao_maiuscula",
                [] { return emitir(com([](OlaV2& o) { o.edicao = "Distribuivel"; })); }, "nh-42",
                "distribuivel", "olá de edição desconhecida (\"Distribuivel\")"},
        CasoOla{"edicao_trocada", [] { return emitir(com([](OlaV2& o) { o.maquina = "nh-42"; }, olaDist())); },
                "nh-42", "", "olá de outra edição (\"distribuivel\", esperava \"\")"},
        CasoOla{"zav_esperando_dist", [] { return emitir(olaZav()); }, "nh-42", "distribuivel",
                "olá de outra edição (\"\", esperava \"distribuivel\")"},
        CasoOla{"na_hora_na_dist",
                [] { return emitir(com([](OlaV2& o) { o.na_hora = true; }, olaDist())); },
                "id-123456789", "distribuivel", "na_hora só na edição Zav"},
        CasoOla{"discador_com_zero",
                [] { return emitir(com([](OlaV2& o) { o.discador = "012345678"; }, olaDist())); },
                "id-123456789", "distribuivel", "olá da distribuível sem o discador atestado"},
        CasoOla{"sem_discador",
                [] { return emitir(com([](OlaV2& o) { o.discador = ""; }, olaDist())); },
                "id-123456789", "distribuivel", "olá da distribuível sem o discador atestado"},
        CasoOla{"discador_na_zav",
                [] { return emitir(com([](OlaV2& o) { o.discador = "987654321"; })); }, "nh-42",
                "", "discador só na edição distribuível"},
        CasoOla{"exp_agora", [] { return emitir(com([](OlaV2& o) { o.exp = kSegundo; })); },
                "nh-42", "", "olá vencido (exp)"},
        CasoOla{"exp_zero", [] { return emitir(com([](OlaV2& o) { o.exp = 0; })); }, "nh-42", "",
                "olá vencido (exp)"},
        CasoOla{"fim_agora", [] { return emitir(com([](OlaV2& o) { o.fim = kSegundo; })); },
                "nh-42", "", "olá vencido (fim)"}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(OlaTeste, ZavComNaHoraPassa) {
  OlaV2 o = olaZav();
  o.tec_disps = {{"IMP", "chave"}};
  o.stun_turn = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"};
  o.turn_usuario = "u";
  o.turn_senha = "s";
  auto r = ParsearOlaV2(emitir(o), "nh-42", "", kAgora);
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_EQ(r->sessao, "ses-1");
  EXPECT_EQ(r->exp, kSegundo + 60);
  EXPECT_TRUE(r->na_hora);
  EXPECT_EQ(r->tec_disps, o.tec_disps);
  EXPECT_EQ(r->stun_turn, o.stun_turn);
  EXPECT_EQ(r->turn_senha, "s");
  EXPECT_EQ(PermissoesDaSessao(*r), (Permissoes{true, false, true, false, false}));
  // One second earlier than exp still passes.
  EXPECT_TRUE(ParsearOlaV2(emitir(o), "nh-42", "", kAgora - 59s).Ok());
}

TEST(OlaTeste, DistribuivelComChaveDaEdicao) {
  OlaV2 o = olaDist();
  o.agente_chave = "QUJD";
  auto r = ParsearOlaV2(emitir(o, parDist()), "id-123456789", "distribuivel", kAgora);
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_EQ(r->discador, "987654321");
  EXPECT_EQ(r->agente_chave, "QUJD");
  // Signed by the maker's key, it is refused by the distributable check.
  EXPECT_EQ(ParsearOlaV2(emitir(o, parZav()), "id-123456789", "distribuivel", kAgora)
                .Falha()
                .Texto(),
            "assinatura do olá v2 não confere");
}

TEST(OlaTeste, PermissoesEChavesDesconhecidas) {
  // "pode" null in a "mexer" session: nothing. Unknown keys are ignored.
  auto r = ConferirOlaV2(emitirCorpo(R"({"v":2,"maquina":"nh-42","modo":"mexer","pode":null,)"
                                     R"("exp":1700000060,"fim":1700000060,"novo":{"x":1}})"),
                         parZav().publica, "nh-42", "", kAgora);
  ASSERT_TRUE(r.Ok()) << r.Falha().Texto();
  EXPECT_FALSE(r->pode.has_value());
  EXPECT_EQ(PermissoesDaSessao(*r), Permissoes{});
  // "ver" ignores "pode".
  OlaV2 ver = olaZav();
  ver.modo = "ver";
  EXPECT_EQ(PermissoesDaSessao(ver), Permissoes{});
}

TEST(OlaTeste, ChavesDoTecnicoFiltraEMantemAOrdem) {
  teste::AssinadorP256 a, b;
  std::string ca = comum::Base64(a.Publica().spki), cb = comum::Base64(b.Publica().spki);
  auto ed = *comum::Ed25519DeSemente(comum::Bytes(32, 1));
  std::vector<TecDisp> lista = {
      {Imp20(b.Publica().spki), cb},
      {Imp20(a.Publica().spki), "não base64"},
      {Imp20(b.Publica().spki), ca},          // fingerprint of another key
      {"AAAAAAAAAAAAAAAAAAAA", comum::Base64(ed.publica)},  // not SPKI
      {Imp20(a.Publica().spki), ca},
  };
  auto chaves = ChavesDoTecnico(lista);
  ASSERT_EQ(chaves.size(), 2u);
  EXPECT_EQ(chaves[0], b.Publica());
  EXPECT_EQ(chaves[1], a.Publica());
}

TEST(OlaTeste, ReleNaListaCompilada) {
  ASSERT_FALSE(config::Reles().empty());
  EXPECT_TRUE(ReleNaLista(config::Reles().front()));
  EXPECT_FALSE(ReleNaLista(config::Reles().front() + "/"));
  EXPECT_FALSE(ReleNaLista(""));
}

class AssinadorQuebrado : public comum::Assinador {
 public:
  comum::Resultado<comum::Bytes> AssinarResumo(std::span<const uint8_t>) const override {
    return comum::Erro("sem TPM");
  }
  comum::Resultado<comum::Bytes> PublicaSPKI() const override { return comum::Erro("sem TPM"); }
};

TEST(OlaTeste, ConferirChaveDoOla) {
  teste::AssinadorP256 minha, outra;
  OlaV2 o = olaDist();
  o.agente_chave = comum::Base64(minha.Publica().spki);
  EXPECT_TRUE(conferirChaveDoOla(&minha, o).Ok());

  const std::string outraChave = "o olá foi emitido para outra chave, não para este computador";
  EXPECT_EQ(conferirChaveDoOla(&outra, o).Texto(), outraChave);
  EXPECT_EQ(conferirChaveDoOla(nullptr, o).Texto(),
            "sem a chave deste computador para conferir o olá");
  AssinadorQuebrado quebrado;
  EXPECT_EQ(conferirChaveDoOla(&quebrado, o).Texto(), "não li a pública deste computador: sem TPM");
  OlaV2 vazia = o;
  vazia.agente_chave = "";
  EXPECT_EQ(conferirChaveDoOla(&minha, vazia).Texto(), outraChave);
  OlaV2 sem = o;  // without the padding: another text, refused
  sem.agente_chave.pop_back();
  EXPECT_EQ(conferirChaveDoOla(&minha, sem).Texto(), outraChave);
}

}  // namespace
}  // namespace estrada
