// The ID service without the network: signed requests and their refusals,
// registrations across a restart, long polls, dials, tickets and the admin
// route. Time is a fake clock; the store is a SQLite file in a temp folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "comum/padrao.h"
#include "config/config.h"
#include "estrada/edicao.h"
#include "estrada/ola.h"
#include "link/bilhete.h"
#include "link/emitir.h"
#include "servidor_id/servico.h"

namespace servidor_id {
namespace {

using comum::Json;

// What one call has produced so far. A status of 0 with `respondida` false means the service is
// still holding the poll.
struct Resposta {
  int status = 0;
  Json corpo;
  bool respondida = false;
};

// `servico_` can be thrown away and rebuilt by `abrir` while the folder, settings and clock stay,
// which is how a test imitates a restart.
class ServicoTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so the template has to be a writable array,
    // not a pointer to a literal.
    char modelo[] = "/tmp/telvo-id-teste-XXXXXX";
    pasta_ = mkdtemp(modelo);
    aj_.segredos = comum::BytesAleatorios(32);
    // The tests check what the service signs against `estrada::ChaveDaEdicao`, so these pairs must
    // match the public keys found there.
    aj_.chaveZav = telvo::link::ParDeDesenvolvimento("zav");
    aj_.chaveDistribuivel = telvo::link::ParDeDesenvolvimento("distribuivel");
    aj_.tokenAdmin = "token-de-admin-para-testes";
    aj_.rele = config::Reles().at(0);
    aj_.stunTurn = {"stun:127.0.0.1:3478"};
    // The off-hook dialling test counts on exactly this limit: its three queued dials use it up
    // and the next one must wait.
    aj_.discagensPorMinuto = 3;
    abrir();
  }
  // The service goes first, so that it is done with the SQLite file before the folder is deleted.
  void TearDown() override {
    servico_.reset();
    std::filesystem::remove_all(pasta_);
  }
  // The old service is destroyed before the file is opened again, so two services never share it.
  // `aj_` is passed on unchanged, which keeps the secrets given out earlier valid. A failed
  // assertion here leaves only this helper, not its caller.
  void abrir() {
    servico_.reset();
    auto a = AbrirArmazemSQLite((pasta_ / "id.sqlite").string());
    ASSERT_TRUE(a) << a.Falha().Texto();
    servico_ = std::make_unique<Servico>(aj_, std::move(a.Valor()), relogio_);
  }
  // Signatures must be stamped from the service's own clock: a timestamp more than `janelaTs`
  // seconds away from it is refused.
  int64_t agora() const {
    return std::chrono::duration_cast<std::chrono::seconds>(relogio_.Agora().time_since_epoch())
        .count();
  }

  // Calls the service; immediate answers are written into the result.
  std::optional<Segurado> chamar(PedidoHTTP p, Resposta& r, bool escrito = true) {
    // An empty result means the answer has already been given; a `Segurado` means the poll is
    // held. The callback keeps a reference to `r` and may run long after this call returns, so the
    // caller's `Resposta` must outlive a held poll.
    return servico_->Atender(p, [&r, escrito](RespostaHTTP x, std::function<void(bool)> entregue) {
      r.status = x.status;
      r.corpo = Json::parse(x.corpo);
      r.respondida = true;
      // Plays the transport's part of reporting whether the answer was written. With a connection
      // request in the answer, true ends in `Entregue` and false in `Devolver`, which puts the
      // request back.
      entregue(escrito);
    });
  }
  Resposta post(const std::string& caminho, const Json& corpo) {
    Resposta r;
    // The fields are positional: method, path, query, secret header, authorization, body.
    PedidoHTTP p{"POST", caminho, "", "", "", corpo.dump()};
    // This is only for requests answered at once. A held poll would keep a reference to the local
    // `r` after it is gone, so being held counts as a failure.
    EXPECT_FALSE(chamar(p, r));
    return r;
  }

  // A distributable client: key, id and secret.
  struct Maquina {
    // Each new `Maquina` gets its own key, so two of them are different clients unless a test
    // copies the key across.
    comum::ChaveP256 chave = comum::ChaveP256::Gerar();
    std::string id, segredo;
    std::string publica() const { return comum::Base64(chave.PublicaSPKI()); }
  };
  std::string assinar(const comum::ChaveP256& k, const std::string& msg) {
    // The service accepts only 88 characters ending in "==", which is the base64 form of a 64-byte
    // signature.
    return comum::Base64(k.AssinarResumo(comum::Sha256(msg)).Valor());
  }
  // `extra` is the ID the action is about: the caller's own for "vivo" and "pedido", the dialled
  // one for "discar". Fields such as `esperar` or `mexer` are not part of the signed text, so
  // tests can add them to the body afterwards.
  Json corpoID(const Maquina& m, const std::string& acao, const std::string& extra,
               int64_t ts) {
    std::string t = std::to_string(ts);
    return Json{{"id", m.id}, {"segredo", m.segredo}, {"ts", t},
                {"assin", assinar(m.chave, "zav-id-v1\n" + acao + "\n" + extra + "\n" + t)}};
  }
  void registrar(Maquina& m) {
    std::string ts = std::to_string(agora());
    auto r = post("/v1/id/registrar",
                  {{"publica", m.publica()},
                   {"ts", ts},
                   {"assin", assinar(m.chave, "zav-id-v1\nregistrar\n" + m.publica() + "\n" + ts)}});
    ASSERT_EQ(r.status, 200) << r.corpo.dump();
    m.id = r.corpo["id"];
    m.segredo = r.corpo["segredo"];
  }
  PedidoHTTP pedidoNaHora(const Maquina& m, int esperar) {
    std::string ts = std::to_string(agora());
    // This edition signs a shorter text under another prefix, with no action name, so its
    // signatures cannot stand in for those made by `corpoID`.
    std::string assin = assinar(m.chave, "zav-na-hora-v1\n" + m.id + "\n" + ts);
    std::string q;
    // Base64 has to be escaped for the query: a bare "+" would be decoded as a space and the
    // signature would no longer fit its pattern. For example, "a+b=" becomes "a%2Bb%3D".
    for (char c : assin) {
      if (c == '+') q += "%2B";
      else if (c == '/') q += "%2F";
      else if (c == '=') q += "%3D";
      else q += c;
    }
    return PedidoHTTP{"GET", "/v1/na-hora/pedido",
                      "assin=" + q + "&esperar=" + std::to_string(esperar) + "&id=" + m.id + "&ts=" + ts,
                      m.segredo, "", ""};
  }

  std::filesystem::path pasta_;
  Ajustes aj_;
  comum::RelogioFalso relogio_;
  std::unique_ptr<Servico> servico_;
};

TEST_F(ServicoTeste, AMesmaChaveTemOMesmoIDEONadaSePerdeAoReiniciar) {
  Maquina a;
  registrar(a);
  EXPECT_TRUE(comum::Padrao("^[1-9][0-9]{8}$").Casa(a.id)) << a.id;
  Maquina outra;
  // The round trip through PKCS#8 gives the second client the same private key. `registrarChave`
  // then finds the existing record and returns it instead of drawing a new ID.
  outra.chave = comum::ChaveP256::DePKCS8(a.chave.PKCS8()).Valor();
  registrar(outra);
  EXPECT_EQ(outra.id, a.id);
  EXPECT_EQ(outra.segredo, a.segredo);

  abrir();  // a new server process over the same file
  Maquina depois;
  depois.chave = comum::ChaveP256::DePKCS8(a.chave.PKCS8()).Valor();
  registrar(depois);
  EXPECT_EQ(depois.id, a.id);
  EXPECT_EQ(depois.segredo, a.segredo);
  // The credentials from before the restart must also work as they are, without registering again.
  EXPECT_EQ(post("/v1/id/vivo", corpoID(a, "vivo", a.id, agora())).status, 200);
}

// Each case starts from a valid body and spoils one thing, so the expected status shows which
// check refused it.
TEST_F(ServicoTeste, RecusaCadaFalhaComSeuStatus) {
  Maquina a, b;
  registrar(a);
  registrar(b);
  struct Caso {
    const char* nome;
    Json corpo;
    int status;
    const char* erro;
  };
  Json assinadaPorOutra = corpoID(a, "vivo", a.id, agora());
  // The text is the one `a` would have signed, with `ts` read back from the body, so only the key
  // is wrong.
  assinadaPorOutra["assin"] = assinar(b.chave, "zav-id-v1\nvivo\n" + a.id + "\n" +
                                                   assinadaPorOutra["ts"].get<std::string>());
  // A good signature by the right key, but for another action: it must not pass on the "vivo"
  // route.
  Json outraAcao = corpoID(a, "pedido", a.id, agora());
  // Signed over its own shifted time, so the signature itself holds and only the time window can
  // refuse it.
  Json velha = corpoID(a, "vivo", a.id, agora() - 3600);
  Json futura = corpoID(a, "vivo", a.id, agora() + 3600);
  // The signature covers the unknown ID while the secret is still that of `a`. Expecting 404
  // rather than 403 fixes the order: the ID is looked up before the secret is compared.
  Json desconhecido = corpoID(a, "vivo", "987654321", agora());
  desconhecido["id"] = "987654321";
  Json segredoErrado = corpoID(a, "vivo", a.id, agora());
  segredoErrado["segredo"] = b.segredo;
  Json torto = corpoID(a, "vivo", a.id, agora());
  torto["ts"] = "12a";
  Caso casos[] = {
      {"assinatura de outra chave", assinadaPorOutra, 401, "assinatura não confere"},
      {"assinatura de outra ação", outraAcao, 401, "assinatura não confere"},
      {"hora velha", velha, 401, "hora da assinatura fora da janela"},
      {"hora no futuro", futura, 401, "hora da assinatura fora da janela"},
      {"id desconhecido", desconhecido, 404, "id desconhecido"},
      {"segredo de outro", segredoErrado, 403, "segredo não confere"},
      {"ts torto", torto, 400, "id, segredo, ts ou assin fora do formato"},
  };
  for (const auto& c : casos) {
    auto r = post("/v1/id/vivo", c.corpo);
    EXPECT_EQ(r.status, c.status) << c.nome;
    EXPECT_EQ(r.corpo.value("erro", ""), c.erro) << c.nome;
  }
  // A registration whose signature is not by the key it registers.
  std::string ts = std::to_string(agora());
  // This proof matters because registering a known key returns its existing ID and secret; without
  // it, knowing a public key would be enough to obtain both.
  auto r = post("/v1/id/registrar",
                {{"publica", a.publica()},
                 {"ts", ts},
                 {"assin", assinar(b.chave, "zav-id-v1\nregistrar\n" + a.publica() + "\n" + ts)}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(ServicoTeste, NaHoraRegistraUmaVezSoEPedidoEsperaAteVencer) {
  Maquina m;
  auto r = post("/v1/na-hora/registrar", {{"publica", m.publica()}});
  ASSERT_EQ(r.status, 200) << r.corpo.dump();
  m.id = r.corpo["id"];
  m.segredo = r.corpo["segredo"];
  // Unsigned registration: the same key again would hand out the secret.
  auto de_novo = post("/v1/na-hora/registrar", {{"publica", m.publica()}});
  EXPECT_EQ(de_novo.status, 409);
  EXPECT_TRUE(de_novo.corpo.contains("erro"));

  Resposta poll;
  auto seg = chamar(pedidoNaHora(m, 25), poll);
  ASSERT_TRUE(seg);
  // `pedido` clamps the wait to `esperaMaxima`, so 25 comes back unchanged only while that setting
  // is at least 25.
  EXPECT_EQ(seg->prazo, std::chrono::seconds(25));
  EXPECT_FALSE(poll.respondida);
  // No timer runs in these tests, so the expiry that the transport would trigger is called by
  // hand.
  servico_->Vencer(seg->espera);
  ASSERT_TRUE(poll.respondida);
  EXPECT_EQ(poll.corpo, Json::parse(R"({"ola":null,"quem":""})"));
  servico_->Vencer(seg->espera);  // a second expiry answers nothing

  // The secret must come in the header.
  auto semCabecalho = pedidoNaHora(m, 0);
  semCabecalho.segredo = "";
  Resposta r2;
  EXPECT_FALSE(chamar(semCabecalho, r2));
  EXPECT_EQ(r2.status, 400);
}

TEST_F(ServicoTeste, DiscagemEntregaOOlaEDepoisOBilhete) {
  Maquina tec, alvo;
  registrar(tec);
  registrar(alvo);
  // The target holds a poll.
  Resposta poll;
  Json pedidoAlvo = corpoID(alvo, "pedido", alvo.id, agora());
  pedidoAlvo["esperar"] = 25;
  auto seg = chamar({"POST", "/v1/id/pedido", "", "", "", pedidoAlvo.dump()}, poll);
  ASSERT_TRUE(seg);

  // Asking for the ticket is signed as "discar" too, with the dialled ID as `extra`; there is no
  // separate action name for it.
  Json b0 = corpoID(tec, "discar", alvo.id, agora());
  b0["id_discar"] = alvo.id;
  auto antes = post("/v1/id/bilhete", b0);
  EXPECT_EQ(antes.corpo["estado"], "nenhuma");

  Json d = corpoID(tec, "discar", alvo.id, agora());
  d["id_discar"] = alvo.id;
  d["mexer"] = true;
  auto disc = post("/v1/id/discar", d);
  ASSERT_EQ(disc.status, 200) << disc.corpo.dump();
  EXPECT_EQ(disc.corpo["estado"], "enfileirado");

  // Nothing waits in between: the dial must have answered the held poll by the time its own call
  // returns.
  ASSERT_TRUE(poll.respondida);
  std::string ola = poll.corpo["ola"];
  EXPECT_EQ(poll.corpo["quem"], tec.id);
  auto chaveDist = estrada::ChaveDaEdicao("distribuivel");
  ASSERT_TRUE(chaveDist);
  auto o = estrada::ConferirOlaV2(ola, *chaveDist, "id-" + alvo.id, "distribuivel", relogio_.Agora());
  ASSERT_TRUE(o) << o.Falha().Texto();
  EXPECT_EQ(o->discador, tec.id);
  EXPECT_EQ(o->agente_chave, alvo.publica());
  EXPECT_EQ(o->modo, "mexer");
  EXPECT_TRUE(estrada::ReleNaLista(o->rele));

  Json b = corpoID(tec, "discar", alvo.id, agora());
  b["id_discar"] = alvo.id;
  auto bil = post("/v1/id/bilhete", b);
  ASSERT_EQ(bil.corpo["estado"], "aberta") << bil.corpo.dump();
  auto lido = telvo::link::Ler("zav://sessao/" + bil.corpo["bilhete"].get<std::string>());
  ASSERT_TRUE(lido) << lido.Falha().Texto();
  // False is the passing result for both checks.
  EXPECT_FALSE(telvo::link::ConferirV2(*lido));
  EXPECT_FALSE(telvo::link::ConferirAssinatura(*lido, *chaveDist));
  // The ticket and the request the target received must name the same session, or the two sides
  // would not meet.
  EXPECT_EQ(lido->Sessao, o->sessao);
  EXPECT_EQ(lido->Maquina, "id-" + alvo.id);
  EXPECT_EQ(lido->AgenteChave, alvo.publica());
  ASSERT_EQ(lido->TecDisps.size(), 1u);
  EXPECT_EQ(lido->TecDisps[0].Chave, tec.publica());
}

TEST_F(ServicoTeste, DiscagemDesligadaEsperaENaoSePerdeSemEntrega) {
  Maquina tec, alvo;
  registrar(tec);
  registrar(alvo);
  // Registering marks an ID as present, so the clock has to go one second past `validadeVivo`
  // before the target counts as off.
  relogio_.Avancar(std::chrono::seconds(aj_.validadeVivo + 1));  // the target went quiet
  auto discar = [&](const std::string& id) {
    Json d = corpoID(tec, "discar", id, agora());
    d["id_discar"] = id;
    return post("/v1/id/discar", d);
  };
  EXPECT_EQ(discar(alvo.id).corpo["estado"], "desligado");
  // The answer is the same as for a registered ID that is off, so it does not tell the dialler
  // which IDs exist.
  EXPECT_EQ(discar("123000999").corpo["estado"], "desligado");  // nobody has it

  // The target comes back: a poll that the network fails to write.
  Resposta perdida;
  Json pa = corpoID(alvo, "pedido", alvo.id, agora());
  pa["esperar"] = 25;
  // Holding this poll also marks the target present again, which is why the next dial is queued
  // instead of answered "desligado".
  ASSERT_TRUE(chamar({"POST", "/v1/id/pedido", "", "", "", pa.dump()}, perdida, false));
  EXPECT_EQ(discar(alvo.id).corpo["estado"], "enfileirado");
  ASSERT_TRUE(perdida.respondida);
  // The request went back to the queue: the next poll gets it at once.
  Resposta outra;
  Json pb = corpoID(alvo, "pedido", alvo.id, agora());
  pb["esperar"] = 25;
  EXPECT_FALSE(chamar({"POST", "/v1/id/pedido", "", "", "", pb.dump()}, outra));
  // The same `ola` shows that the returned request itself was delivered again, not a new one made
  // in its place.
  EXPECT_EQ(outra.corpo["ola"], perdida.corpo["ola"]);

  // Dialling again while the dial waits changes nothing.
  Json pc = corpoID(alvo, "pedido", alvo.id, agora());
  pc["esperar"] = 25;
  Resposta r3;
  EXPECT_EQ(discar(alvo.id).corpo["estado"], "enfileirado");
  EXPECT_FALSE(chamar({"POST", "/v1/id/pedido", "", "", "", pc.dump()}, r3));
  EXPECT_NE(r3.corpo["ola"], outra.corpo["ola"]);  // a new session after delivery
  // Three dials a minute, then "espera" with the seconds left.
  EXPECT_EQ(discar(alvo.id).corpo["estado"], "enfileirado");
  // Without `esperar` the wait is 0, so the poll takes what is queued and is answered at once,
  // never held.
  Json pd = corpoID(alvo, "pedido", alvo.id, agora());
  Resposta r4;
  EXPECT_FALSE(chamar({"POST", "/v1/id/pedido", "", "", "", pd.dump()}, r4));
  relogio_.Avancar(std::chrono::seconds(10));
  auto r = discar(alvo.id);
  EXPECT_EQ(r.corpo["estado"], "espera");
  // The three queued dials happened at one instant and 10 seconds have passed, so 60 - 10 = 50
  // remain. The two "desligado" answers at that same instant did not use up the limit.
  EXPECT_EQ(r.corpo["segundos"], 50);
}

TEST_F(ServicoTeste, AdminPedeSessaoDaEdicaoZav) {
  Maquina m;
  auto r = post("/v1/na-hora/registrar", {{"publica", m.publica()}});
  // The registration alone makes the machine present, so a session can be requested before its
  // first poll.
  m.id = r.corpo["id"];
  m.segredo = r.corpo["segredo"];
  auto tec = comum::ChaveP256::Gerar();
  Json corpo{{"maquina", m.id},
             {"modo", "mexer"},
             {"quem", "Ana Técnica"},
             {"pode", {{"entrada", true}}},
             {"tec_disps", Json::array({{{"chave", comum::Base64(tec.PublicaSPKI())}}})}};
  auto admin = [&](const std::string& auth) {
    Resposta x;
    EXPECT_FALSE(chamar({"POST", "/v1/admin/sessao", "", "", auth, corpo.dump()}, x));
    return x;
  };
  EXPECT_EQ(admin("").status, 401);
  EXPECT_EQ(admin("Bearer outro-token-qualquer-coisa").status, 401);
  auto ok = admin("Bearer " + aj_.tokenAdmin);
  ASSERT_EQ(ok.status, 200) << ok.corpo.dump();
  auto lido = telvo::link::Ler(ok.corpo["link"].get<std::string>());
  ASSERT_TRUE(lido) << lido.Falha().Texto();
  auto chaveZav = estrada::ChaveDaEdicao("");
  EXPECT_FALSE(telvo::link::ConferirV2(*lido));
  EXPECT_FALSE(telvo::link::ConferirAssinatura(*lido, *chaveZav));
  // Machines of this edition are named with "nh-" before the ID, those with a fixed ID with "id-".
  EXPECT_EQ(lido->Maquina, "nh-" + m.id);

  Resposta poll;
  EXPECT_FALSE(chamar(pedidoNaHora(m, 25), poll));  // queued: answered at once
  auto o = estrada::ConferirOlaV2(poll.corpo["ola"].get<std::string>(), *chaveZav, "nh-" + m.id, "",
                                  relogio_.Agora());
  ASSERT_TRUE(o) << o.Falha().Texto();
  EXPECT_TRUE(o->na_hora);
  EXPECT_EQ(o->sessao, lido->Sessao);
  EXPECT_EQ(poll.corpo["quem"], "Ana Técnica");
  ASSERT_EQ(estrada::ChavesDoTecnico(o->tec_disps).size(), 1u);
  EXPECT_TRUE(estrada::PermissoesDaSessao(*o).Entrada);

  // A machine that stopped polling is offline.
  relogio_.Avancar(std::chrono::seconds(aj_.validadeVivo + 1));
  // The last poll was answered at once, so presence counts from that moment and not from the end
  // of its 25 seconds.
  EXPECT_EQ(admin("Bearer " + aj_.tokenAdmin).status, 409);
}

TEST_F(ServicoTeste, AdminPerguntaQuemEstaOnline) {
  Maquina m;
  auto r = post("/v1/na-hora/registrar", {{"publica", m.publica()}});
  m.id = r.corpo["id"];
  m.segredo = r.corpo["segredo"];
  auto presenca = [&](const std::string& auth, const Json& maquinas) {
    Resposta x;
    EXPECT_FALSE(chamar({"POST", "/v1/admin/presenca", "", "", auth,
                         Json{{"maquinas", maquinas}}.dump()}, x));
    return x;
  };
  std::string auth = "Bearer " + aj_.tokenAdmin;
  EXPECT_EQ(presenca("Bearer errado-errado-errado", Json::array({m.id})).status, 401);
  // One entry that is not a nine-digit ID refuses the whole question.
  EXPECT_EQ(presenca(auth, Json::array({"12"})).status, 400);
  // An ID nobody registered is simply left out of the list, just like one that is off.
  EXPECT_EQ(presenca(auth, Json::array({m.id, "999999999"})).corpo["online"], Json::array({m.id}));
  relogio_.Avancar(std::chrono::seconds(aj_.validadeVivo + 1));
  EXPECT_EQ(presenca(auth, Json::array({m.id, "999999999"})).corpo["online"], Json::array());
  Resposta poll;
  // `poll` has to stay in scope to the end of the test, because the held poll still refers to it.
  EXPECT_TRUE(chamar(pedidoNaHora(m, 25), poll));  // held: online
  EXPECT_EQ(presenca(auth, Json::array({m.id, "999999999"})).corpo["online"], Json::array({m.id}));
}

}  // namespace
}  // namespace servidor_id
