// A dial-mode session window's own requests. The password is typed in this
// window, kept here (estrada::Ponte) and wiped with it; the page only relays
// the exchange's messages and never sees anything from which the password
// could be tested.
#include "telvo2/discar_sessao.h"

#include <memory>
#include <mutex>

#include "chaves/chaves.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "config/config.h"
#include "estrada/edicao.h"
#include "estrada/ponte.h"
#include "idfixo/idfixo.h"

namespace telvo2 {
namespace {

struct EstadoDoDiscar {
  std::mutex mu;  // discMu
  std::unique_ptr<idfixo::Cliente> cli;
  std::string alvo;
  bool mexer = false;
  bool enfileirou = false;
  std::string bilheteSes;
  std::shared_ptr<estrada::Ponte> ponte;
  // A password typed after an attempt ended: it waits for the next ticket.
  std::string senhaPendente;
};

EstadoDoDiscar& D() {
  static EstadoDoDiscar d;
  return d;
}

std::string corpo(const comum::JsonOrdenado& j) { return comum::EscreverJSON(j); }

comum::JsonOrdenado comErro(const std::string& texto) {
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  j["erro"] = texto;
  return j;
}

// The ID-server client, made once with this computer's ID key. Called with mu.
comum::Erro cliDiscador(std::stop_token ctx, EstadoDoDiscar& d) {
  if (d.cli) return {};
  auto chave = chaves::minhaChaveID();
  if (!chave) return chave.Falha();
  // The key is opened once per process and kept until it ends.
  std::shared_ptr<const comum::Assinador> assin(*chave, [](const comum::Assinador*) {});
  auto cli = idfixo::Cliente::Novo(ctx, std::string(config::ServidorID()), std::move(assin));
  if (!cli) return cli.Falha();
  d.cli = std::move(*cli);
  return {};
}

comum::JsonOrdenado umPassoDoDiscar() {
  comum::JsonOrdenado r = comum::JsonOrdenado::object();
  if (!config::EhDistribuivel()) return comErro("nesta edição, conecte pelo Conectar do técnico");
  EstadoDoDiscar& d = D();
  std::lock_guard trava(d.mu);
  std::stop_token ctx;
  if (comum::Erro e = cliDiscador(ctx, d)) return comErro("identidade deste computador: " + e.Texto());
  if (!d.enfileirou) {
    auto disc = d.cli->DiscarComEspera(ctx, d.alvo, d.mexer);
    if (!disc) return comErro(disc.Falha().Texto());
    if (disc->estado == "desligado") {
      r["desligado"] = true;
      return r;
    }
    if (disc->estado == "espera") {
      r["comercial"] = true;
      r["espera_s"] = disc->segundos;
      return r;
    }
    d.enfileirou = true;
  }
  auto b = d.cli->Bilhete(ctx, d.alvo);
  if (!b) return comErro(b.Falha().Texto());
  if (b->estado == "aguarde") {
    r["aguarde"] = true;
    return r;
  }
  if (b->estado != "aberta") {
    r["desligado"] = true;
    return r;
  }
  auto chave = estrada::ChaveDaEdicao("distribuivel");
  comum::Bytes vazia;
  auto lido = ConferirBilheteDoDiscar(b->bilhete, d.alvo, chave ? *chave : vazia);
  if (!lido) return comErro("bilhete do discar recusado: " + lido.Falha().Texto());
  d.bilheteSes = lido->Sessao;
  r["bilhete"] = b->bilhete;
  if (!d.senhaPendente.empty()) {
    d.ponte = std::make_shared<estrada::Ponte>(d.senhaPendente, d.bilheteSes);
    comum::Apagar({reinterpret_cast<uint8_t*>(d.senhaPendente.data()), d.senhaPendente.size()});
    d.senhaPendente.clear();
    r["com_senha"] = true;
  }
  // The page connects to this checked address, never to one it read itself.
  r["rele"] = lido->Rele;
  return r;
}

// `deNovo`: the last attempt ended (a wrong password, a refusal); the
// password waits for a new dial, which the page starts by reloading.
comum::JsonOrdenado guardarSenha(const std::string& senha, bool deNovo) {
  EstadoDoDiscar& d = D();
  std::lock_guard trava(d.mu);
  if (d.bilheteSes.empty()) return comErro("conecte antes de mandar a senha");
  if (senha.empty()) return comErro("digite a senha");
  comum::JsonOrdenado r = comum::JsonOrdenado::object();
  r["ok"] = true;
  if (deNovo) {
    d.enfileirou = false;
    d.bilheteSes.clear();
    d.ponte.reset();
    d.senhaPendente = senha;
    r["de_novo"] = true;
    return r;
  }
  d.ponte = std::make_shared<estrada::Ponte>(senha, d.bilheteSes);
  return r;
}

// `mensagem` comes as an object or as its JSON text.
estrada::MensagemCPace mensagemDe(const comum::Json& dados) {
  const comum::Json* m = comum::Campo(dados, "mensagem");
  if (!m) return {};
  if (m->is_object()) return estrada::MensagemCPaceDe(*m);
  if (m->is_string()) {
    auto j = comum::LerJSON(m->get<std::string>());
    if (j.Ok() && j->is_object()) return estrada::MensagemCPaceDe(*j);
  }
  return {};
}

comum::JsonOrdenado passoDoCPace(const std::string& pedido, const comum::Json& dados) {
  std::shared_ptr<estrada::Ponte> ponte;
  {
    EstadoDoDiscar& d = D();
    std::lock_guard trava(d.mu);
    ponte = d.ponte;
  }
  comum::JsonOrdenado r = comum::JsonOrdenado::object();
  if (!ponte) {
    r["ok"] = false;
    r["motivo"] = "sem_senha";
    return r;
  }
  comum::Json vazio = comum::Json::object();
  const comum::Json& obj = dados.is_object() ? dados : vazio;
  estrada::Insumos insumos = estrada::InsumosDe(obj);
  auto resp = pedido == "cpace_saida" ? ponte->Saida(insumos) : ponte->Entrada(mensagemDe(obj), insumos);
  if (!resp) {
    r["ok"] = false;
    r["motivo"] = resp.Falha().Texto();
    return r;
  }
  return estrada::RespostaParaJSON(*resp);
}

ponte::Resposta comCorpo(const comum::JsonOrdenado& j) {
  ponte::Resposta r;
  r.corpo = corpo(j);
  return r;
}

}  // namespace

void DefinirAlvoDoDiscar(const AlvoDoDiscar& alvo) {
  EstadoDoDiscar& d = D();
  std::lock_guard trava(d.mu);
  d.alvo = alvo.id;
  d.mexer = alvo.mexer;
}

bool Discando() {
  EstadoDoDiscar& d = D();
  std::lock_guard trava(d.mu);
  return !d.alvo.empty();
}

void RegistrarRotasDoDiscar(ponte::Ponte& ponte) {
  const unsigned sessao = static_cast<unsigned>(ponte::Janela::sessao);
  ponte.Registrar("discar", {sessao, ponte::Onde::tarefa, false,
                             ponte::Responde([](const ponte::Pedido&) { return comCorpo(umPassoDoDiscar()); })});
  ponte.Registrar("senha_discar", {sessao, ponte::Onde::tarefa, false, ponte::Responde([](const ponte::Pedido& p) {
                                     const comum::Json* n = p.dados.is_object() ? comum::Campo(p.dados, "de_novo") : nullptr;
                                     return comCorpo(guardarSenha(p.senha, n && n->is_boolean() && n->get<bool>()));
                                   })});
  for (const char* nome : {"cpace_saida", "cpace_entrada"}) {
    ponte.Registrar(nome, {sessao, ponte::Onde::tarefa, false, ponte::Responde([](const ponte::Pedido& p) {
                             return comCorpo(passoDoCPace(p.pedido, p.dados));
                           })});
  }
}

}  // namespace telvo2
