// The panel's routes: login and its refusals and limits, signed requests
// (expired token, replayed or reordered stamp, tampered body), approval,
// connecting through the ID server, registration challenges.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "servidor_painel/credenciais.h"
#include "servidor_painel/servico.h"

namespace servidor_painel {
namespace {

using comum::Json;

// The ID server's admin routes as the panel sees them; records what it got.
class IDDeTeste : public ClienteID {
 public:
  // Records every request, refused ones included, so the number in the link is the count of
  // requests so far. The exp of 1 is long past, and the panel's own minimum is what keeps the link
  // alive.
  comum::Resultado<RespostaDoID> PedirSessao(const Json& pedido) override {
    pedidos.push_back(pedido);
    if (!ligadas.count(comum::CampoTexto(pedido, "maquina").value_or("")))
      return RespostaDoID{409, Json{{"erro", "máquina desligada"}}};
    return RespostaDoID{200, Json{{"link", "zav://sessao/bilhete-" + std::to_string(pedidos.size())}, {"exp", 1}}};
  }
  // Answers with just the IDs the test switched on.
  comum::Resultado<std::vector<std::string>> Online(const std::vector<std::string>& ids) override {
    std::vector<std::string> v;
    for (const auto& i : ids)
      if (ligadas.count(i)) v.push_back(i);
    return v;
  }
  std::set<std::string> ligadas;
  std::vector<Json> pedidos;
};

// corpo stays null when the answer had no body.
struct Resp {
  int status = 0;
  Json corpo;
};

// Gives each test its own folder, database, fake clock, user "ana" and two machines. Requests go
// straight to Atender with no network between. The members below play the technician's computer:
// its key, its token and the last stamp it sent.
class PainelTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta_ = std::filesystem::temp_directory_path() /
             ("painel-teste-" + comum::Hex(comum::BytesAleatorios(6)));
    std::filesystem::create_directories(pasta_);
    auto b = Banco::Abrir(pasta_ / "painel.sqlite");
    // A failed ASSERT leaves SetUp at once, so the lines below never use a database that did not
    // open.
    ASSERT_TRUE(b) << b.Falha().Texto();
    banco_ = std::move(b.Valor());
    // Sets the cheap password cost in aj_. It has to come before the hash is made and before the
    // service receives aj_.
    ASSERT_FALSE(CustoDaSenha("minimo", aj_));
    auto h = HashDaSenha("senha-da-ana", aj_.opsSenha, aj_.memSenha);
    segredo_ = NovoSegredoTotp();
    ASSERT_FALSE(banco_->NovoUsuario({"ana", "Ana Souza", *h, segredo_, 0}));
    ASSERT_FALSE(banco_->GuardarMaquina({"123456789", "Recepção", "Clínica"}));
    ASSERT_FALSE(banco_->GuardarMaquina({"987654321", "Caixa", "Loja"}));
    id_ = std::make_shared<IDDeTeste>();
    // The service reads its time from relogio_, so advancing that clock in a test moves the
    // panel's time too.
    servico_ = std::make_unique<Servico>(aj_, banco_, id_, relogio_);
  }
  void TearDown() override { std::filesystem::remove_all(pasta_); }

  // Seconds, for codes and expiry times; agoraMs gives the milliseconds that stamps use.
  int64_t agora() const {
    return std::chrono::duration_cast<std::chrono::seconds>(relogio_.Agora().time_since_epoch()).count();
  }
  int64_t agoraMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(relogio_.Agora().time_since_epoch()).count();
  }
  std::string assinar(const std::string& msg, const comum::ChaveP256& k) {
    return comum::Base64(k.AssinarResumo(comum::Sha256(msg)).Valor());
  }
  Resp chamar(const servidor_id::PedidoHTTP& p) {
    auto r = servico_->Atender(p);
    Resp out{r.status, Json()};
    // Throws on a body that is not JSON, which fails the test.
    if (!r.corpo.empty()) out.corpo = Json::parse(r.corpo);
    return out;
  }
  std::string codigo() { return *CodigoTotp(segredo_, agora()); }
  // The signature covers user, code and PC name but not the password, so a test can send a wrong
  // password with a valid signature.
  Json corpoEntrar(const std::string& usuario, const std::string& senha, const std::string& cod) {
    std::string nome = "PC da Ana";
    return Json{{"usuario", usuario}, {"senha", senha}, {"codigo", cod}, {"nome_pc", nome},
                {"publica", comum::Base64(chave_.PublicaSPKI())},
                {"assin", assinar("zav-entrar-v1\n" + usuario + "\n" + cod + "\n" + nome, chave_)}};
  }
  // origem is the address the failures are counted under, which lets a test pose as many
  // computers.
  Resp entrar(const Json& corpo, const std::string& origem = "127.0.0.1") {
    servidor_id::PedidoHTTP p{"POST", "/programa/entrar", "", "", "", corpo.dump()};
    p.requisitante = "telvo2";
    p.origem = origem;
    return chamar(p);
  }
  // Logs in (a fresh step each time) and keeps the token.
  void logar() {
    // Moves to the next 30-second step, because a code spent by an earlier login would be refused.
    relogio_.Avancar(std::chrono::seconds(30));
    auto r = entrar(corpoEntrar("ana", "senha-da-ana", codigo()));
    ASSERT_EQ(r.status, 200) << r.corpo.dump();
    token_ = r.corpo["token"];
  }
  // Approves the device directly in the database, found by user and the short print of its key.
  void aprovar() { ASSERT_TRUE(*banco_->AprovarDispositivo("ana", comum::ImpressaoCurta(chave_.PublicaSPKI()))); }
  // Builds and signs a request without sending it, so a test can alter a field after signing. It
  // leaves ultimoTs_ alone.
  servidor_id::PedidoHTTP assinado(const std::string& metodo, const std::string& caminho, const std::string& corpo,
                                   int64_t ts) {
    std::string t = std::to_string(ts);
    servidor_id::PedidoHTTP p{metodo, caminho, "", "", "Zav-Programa " + token_, corpo};
    p.ts = t;
    p.assinatura = assinar("zav-programa-v1\n" + metodo + "\n" + caminho + "\n" + t + "\n" +
                               comum::Hex(comum::Sha256(corpo)), chave_);
    p.requisitante = "telvo2";
    return p;
  }
  Resp pedir(const std::string& metodo, const std::string& caminho, const std::string& corpo = "") {
    // Sends the larger of the last stamp plus one and the present time. With 5000 sent last and
    // the clock still at 5000 it sends 5001; with the clock at 9000 it sends 9000 and remembers
    // it.
    return chamar(assinado(metodo, caminho, corpo, ++ultimoTs_ > agoraMs() ? ultimoTs_ : (ultimoTs_ = agoraMs())));
  }

  std::filesystem::path pasta_;
  Ajustes aj_;
  comum::RelogioFalso relogio_;
  std::shared_ptr<Banco> banco_;
  std::shared_ptr<IDDeTeste> id_;
  std::unique_ptr<Servico> servico_;
  comum::Bytes segredo_;
  // The device is recognised by this key, so logging in again with it reaches the same device.
  comum::ChaveP256 chave_ = comum::ChaveP256::Gerar();
  std::string token_;
  // Kept across logins, since the panel stores the last stamp by device and not by session.
  int64_t ultimoTs_ = 0;
};

TEST_F(PainelTeste, EntraComDispositivoPendenteQueSoVeOEstadoAteSerAprovado) {
  logar();
  auto eu = pedir("GET", "/programa/eu");
  ASSERT_EQ(eu.status, 200) << eu.corpo.dump();
  EXPECT_EQ(eu.corpo["usuario"], "ana");
  EXPECT_EQ(eu.corpo["estado"], "pendente");
  EXPECT_EQ(eu.corpo["nome"], "Ana Souza");
  EXPECT_EQ(eu.corpo["imp"], comum::ImpressaoCurta(chave_.PublicaSPKI()));
  // Token, signature and stamp are all good here; the pending state alone causes the 403.
  EXPECT_EQ(pedir("GET", "/programa/maquinas").status, 403);
  EXPECT_EQ(pedir("POST", "/programa/conectar", R"({"maquina":"Caixa","mexer":true})").status, 403);

  aprovar();
  id_->ligadas = {"987654321"};
  // The panel answers from the online set it keeps, so a change in ligadas shows only after this
  // call.
  servico_->AtualizarPresenca();
  auto m = pedir("GET", "/programa/maquinas");
  ASSERT_EQ(m.status, 200);
  ASSERT_EQ(m.corpo["maquinas"].size(), 2u);
  // "Caixa" comes first although it was stored second.
  EXPECT_EQ(m.corpo["maquinas"][0], (Json{{"nome", "Caixa"}, {"cliente", "Loja"}, {"id_discar", "987654321"}, {"online", true}}));
  EXPECT_EQ(m.corpo["maquinas"][1]["online"], false);
  // The same device logging in again keeps its approval.
  logar();
  EXPECT_EQ(pedir("GET", "/programa/eu").corpo["estado"], "ativo");
}

TEST_F(PainelTeste, RecusasDoLoginNaoDizemSeOUsuarioExiste) {
  relogio_.Avancar(std::chrono::seconds(30));
  std::string c = codigo();
  std::string outro = c == "000000" ? "000001" : "000000";
  // All these tries use the step of c without spending it, so the right login further down can
  // still use it.
  auto senhaErrada = entrar(corpoEntrar("ana", "senha-errada", c));
  auto codigoErrado = entrar(corpoEntrar("ana", "senha-da-ana", outro));
  auto semUsuario = entrar(corpoEntrar("bruno", "senha-da-ana", c));
  for (const auto* r : {&senhaErrada, &codigoErrado, &semUsuario}) {
    EXPECT_EQ(r->status, 401);
    // Compares the whole body, so a difference in wording would also fail.
    EXPECT_EQ(r->corpo, senhaErrada.corpo);
  }
  // A code works once.
  EXPECT_EQ(entrar(corpoEntrar("ana", "senha-da-ana", c)).status, 200);
  EXPECT_EQ(entrar(corpoEntrar("ana", "senha-da-ana", c)).status, 401);

  // A login signed by another key, or a body out of shape, is refused before any check.
  auto corpo = corpoEntrar("ana", "senha-da-ana", c);
  // Changed after signing, so the signature no longer fits the name.
  corpo["nome_pc"] = "Outro PC";
  EXPECT_EQ(entrar(corpo).status, 400);
  // Signed correctly, so what is refused is the five-digit code.
  EXPECT_EQ(entrar(corpoEntrar("ana", "senha-da-ana", "12345")).status, 400);
  // One byte over the limit of 80.
  EXPECT_EQ(entrar(corpoEntrar(std::string(81, 'a'), "x", c)).status, 400);
  servidor_id::PedidoHTTP semCabecalho{"POST", "/programa/entrar", "", "", "", corpo.dump()};
  EXPECT_EQ(chamar(semCabecalho).status, 400);
}

TEST_F(PainelTeste, LoginsErradosTravamPorUsuarioEPorEndereco) {
  // A new address for each try, so only the counter of "ana" fills up.
  for (int i = 0; i < aj_.tentativasPorUsuario; i++)
    EXPECT_EQ(entrar(corpoEntrar("ana", "errada", codigo()), "10.0.0." + std::to_string(i)).status, 401);
  relogio_.Avancar(std::chrono::seconds(30));
  // Right password, right code and an unused address, and still 429, because the limits are
  // checked before the password.
  auto travado = entrar(corpoEntrar("ana", "senha-da-ana", codigo()), "10.0.1.1");
  EXPECT_EQ(travado.status, 429);
  // An unknown user is limited the same way (the answers match).
  for (int i = 0; i < aj_.tentativasPorUsuario; i++) entrar(corpoEntrar("bruno", "x", codigo()), "10.0.2.1");
  // Failures are counted by the name sent, whether or not it exists, so the 429 does not give that
  // away.
  EXPECT_EQ(entrar(corpoEntrar("bruno", "x", codigo()), "10.0.3.1").corpo, travado.corpo);

  // Per address: many users from one address.
  for (int i = 0; i < aj_.tentativasPorEndereco; i++)
    entrar(corpoEntrar("u" + std::to_string(i), "x", codigo()), "10.9.9.9");
  // The failures of the address are now janelaTentativas - 60 seconds old, so they still count.
  relogio_.Avancar(std::chrono::seconds(aj_.janelaTentativas - 60));
  EXPECT_EQ(entrar(corpoEntrar("ana", "senha-da-ana", codigo()), "10.9.9.9").status, 429);
  // The window passes.
  relogio_.Avancar(std::chrono::seconds(61));
  EXPECT_EQ(entrar(corpoEntrar("ana", "senha-da-ana", codigo()), "10.9.9.9").status, 200);
}

TEST_F(PainelTeste, PedidosAssinadosRecusados) {
  logar();
  aprovar();
  // The request below stores this stamp for the device, so the cases can be placed around it: t
  // repeats it, t - 1 is behind it and t + 1 is the next valid one.
  int64_t t = agoraMs();
  ASSERT_EQ(chamar(assinado("GET", "/programa/maquinas", "", t)).status, 200);
  // All cases are signed here and sent later in order. Several share t + 1, which works because
  // each is refused before the panel stores the stamp.
  struct {
    const char* caso;
    servidor_id::PedidoHTTP p;
    int status;
  } casos[] = {
      {"carimbo repetido", assinado("GET", "/programa/maquinas", "", t), 409},
      {"carimbo fora de ordem", assinado("GET", "/programa/maquinas", "", t - 1), 409},
      {"carimbo longe da hora", assinado("GET", "/programa/maquinas", "", t + 3'600'000), 400},
      {"sem token", [&] { auto p = assinado("GET", "/programa/eu", "", t + 1); p.autorizacao.clear(); return p; }(), 401},
      {"token desconhecido", [&] { auto p = assinado("GET", "/programa/eu", "", t + 1); p.autorizacao = "Zav-Programa " + std::string(43, 'A'); return p; }(), 401},
      {"corpo trocado", [&] { auto p = assinado("POST", "/programa/conectar", R"({"maquina":"Caixa"})", t + 1); p.corpo = R"({"maquina":"Recepção"})"; return p; }(), 401},
      {"caminho trocado", [&] { auto p = assinado("GET", "/programa/eu", "", t + 1); p.caminho = "/programa/maquinas"; return p; }(), 401},
      {"assinatura de outra chave", [&] {
         auto p = assinado("GET", "/programa/eu", "", t + 1);
         auto outra = comum::ChaveP256::Gerar();
         // The text is exactly what the panel rebuilds, so the key is the only thing wrong.
         p.assinatura = assinar("zav-programa-v1\nGET\n/programa/eu\n" + p.ts + "\n" + comum::Hex(comum::Sha256("")), outra);
         return p;
       }(), 401},
      {"carimbo mal formado", [&] { auto p = assinado("GET", "/programa/eu", "", t + 1); p.ts = "12"; return p; }(), 400},
  };
  for (auto& c : casos) EXPECT_EQ(chamar(c.p).status, c.status) << c.caso;
  // None of the refusals moved the device's stamp: the next one still works.
  EXPECT_EQ(chamar(assinado("GET", "/programa/eu", "", t + 1)).status, 200);

  // An expired token.
  relogio_.Avancar(std::chrono::seconds(aj_.validadeToken + 1));
  EXPECT_EQ(pedir("GET", "/programa/eu").status, 401);
}

TEST_F(PainelTeste, ConectaPeloServidorDoIDEEntregaOLinkUmaVez) {
  logar();
  aprovar();
  id_->ligadas = {"123456789"};
  // The panel accepts "modo" but does not pass it on: what the ID server gets comes from "mexer".
  // It does not read "motivo", and an extra field is no error.
  auto c = pedir("POST", "/programa/conectar", R"({"maquina":"Recepção","modo":"autonomo","mexer":true,"motivo":"x"})");
  ASSERT_EQ(c.status, 200) << c.corpo.dump();
  EXPECT_EQ(c.corpo["maquina"], "Recepção");
  ASSERT_EQ(id_->pedidos.size(), 1u);
  // Points into the vector, which may move its elements on the next request, so it must not be
  // used after another conectar.
  const Json& pedido = id_->pedidos[0];
  EXPECT_EQ(pedido["maquina"], "123456789");
  EXPECT_EQ(pedido["modo"], "mexer");
  EXPECT_EQ(pedido["quem"], "Ana Souza");
  EXPECT_EQ(pedido["pode"]["entrada"], true);
  // The ID server receives the public key of the device that signed the request, and no other.
  EXPECT_EQ(pedido["tec_disps"], Json::array({{{"chave", comum::Base64(chave_.PublicaSPKI())},
                                               {"imp", comum::ImpressaoCurta(chave_.PublicaSPKI())}}}));
  auto b = pedir("POST", "/programa/bilhete", R"({"maquina":"Recepção"})");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.corpo["link"], "zav://sessao/bilhete-1");
  EXPECT_EQ(pedir("POST", "/programa/bilhete", R"({"maquina":"Recepção"})").status, 404);

  // By ID, only viewing: no permissions asked.
  ASSERT_EQ(pedir("POST", "/programa/conectar", R"({"id_discar":"123456789","mexer":false})").status, 200);
  // The second recorded request, since the calls to bilhete never reach the ID server.
  EXPECT_EQ(id_->pedidos[1]["modo"], "ver");
  EXPECT_FALSE(id_->pedidos[1].contains("pode"));
  // "Caixa" is in the catalogue but switched off, so this 409 starts at the ID server.
  EXPECT_EQ(pedir("POST", "/programa/conectar", R"({"maquina":"Caixa","mexer":true})").status, 409);
  // Refused from the catalogue, before the ID server is asked.
  EXPECT_EQ(pedir("POST", "/programa/conectar", R"({"maquina":"Não existe","mexer":true})").status, 404);

  ASSERT_EQ(pedir("POST", "/programa/sair", "{}").status, 200);
  // The session row is gone, so the same token is now unknown, although stamp and signature are
  // good.
  EXPECT_EQ(pedir("GET", "/programa/eu").status, 401);
}

TEST_F(PainelTeste, RegistroDeDispositivoComDesafioDeUsoUnico) {
  // Puts a challenge for "ana" in the database, as the admin would. validade counts in seconds
  // from the fake clock.
  auto desafio = [&](const std::string& d, int64_t validade) {
    ASSERT_FALSE(banco_->NovoDesafio(d, {"ana", agora() + validade, false}));
  };
  // Signs the challenge exactly as given, capitals included, because the panel checks the
  // signature before it turns the text to lowercase.
  auto registrar = [&](const std::string& d, const comum::ChaveP256& k, const std::string& usuario = "ana") {
    Json corpo{{"usuario", usuario}, {"desafio", d}, {"nome", "Notebook"},
               {"publica", comum::Base64(k.PublicaSPKI())},
               {"assin", assinar("zav-registro-v1\n" + usuario + "\n" + d + "\nNotebook", k)}};
    servidor_id::PedidoHTTP p{"POST", "/tecnico/dispositivo", "", "", "", corpo.dump()};
    p.requisitante = "telvo2";
    return chamar(p);
  };
  std::string d1 = "0123456789abcdef0123456789abcdef";
  desafio(d1, 600);
  // Signed by another key than the one sent: refused, the challenge stays.
  auto outra = comum::ChaveP256::Gerar();
  // Sends the public key of chave_ with a signature made by outra.
  Json corpo{{"usuario", "ana"}, {"desafio", d1}, {"nome", "Notebook"},
             {"publica", comum::Base64(chave_.PublicaSPKI())},
             {"assin", assinar("zav-registro-v1\nana\n" + d1 + "\nNotebook", outra)}};
  servidor_id::PedidoHTTP falsa{"POST", "/tecnico/dispositivo", "", "", "", corpo.dump()};
  falsa.requisitante = "telvo2";
  EXPECT_EQ(chamar(falsa).status, 400);

  // Written in capitals, as a link may carry it.
  std::string maiusculo = "0123456789ABCDEF0123456789ABCDEF";
  // Finds the challenge stored as d1, and its success shows that the refusal above did not spend
  // it.
  auto ok = registrar(maiusculo, chave_);
  ASSERT_EQ(ok.status, 200) << ok.corpo.dump();
  EXPECT_EQ(ok.corpo["estado"], "pendente");
  EXPECT_EQ(ok.corpo["imp"], comum::ImpressaoCurta(chave_.PublicaSPKI()));
  // The lowercase form is the same challenge, now spent.
  EXPECT_EQ(registrar(d1, chave_).status, 409);

  std::string d2 = "11111111111111111111111111111111";
  desafio(d2, 60);
  // One second past the 60 the challenge was given.
  relogio_.Avancar(std::chrono::seconds(61));
  EXPECT_EQ(registrar(d2, chave_).status, 410);
  EXPECT_EQ(registrar("22222222222222222222222222222222", chave_).status, 400);  // never handed out
  std::string d3 = "33333333333333333333333333333333";
  desafio(d3, 600);
  // The signature is valid for "bruno", but the challenge belongs to "ana", and the status is the
  // same as for an unknown one.
  EXPECT_EQ(registrar(d3, chave_, "bruno").status, 400);  // another user's name

  // Approved, the same key registers again as "ativo".
  aprovar();
  std::string d4 = "44444444444444444444444444444444";
  desafio(d4, 600);
  // A new challenge with the known key finds the approved device and does not put it back to
  // "pendente".
  EXPECT_EQ(registrar(d4, chave_).corpo["estado"], "ativo");
}

}  // namespace
}  // namespace servidor_painel
