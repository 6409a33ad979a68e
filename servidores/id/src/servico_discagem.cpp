// Sessions issued (the hello for the agent and its ticket), and the
// distributable edition's dials and tickets.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/log.h"
#include "link/emitir.h"
#include "servico_interno.h"

namespace servidor_id {

using comum::Erro;
using comum::Json;
using comum::JsonOrdenado;
using namespace interno;

namespace {

std::string hmacSha1Base64(std::span<const uint8_t> chave, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), chave.data(), static_cast<int>(chave.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return comum::Base64(std::span<const uint8_t>(out, n));
}

std::string hexAleatorio(size_t n) { return comum::Hex(comum::BytesAleatorios(n)); }

const comum::Padrao& padraoAlvo() {
  static const comum::Padrao p("^[0-9]{9}$");
  return p;
}

// The body of a dial or a ticket request: the signed fields and the target.
struct Discado {
  std::optional<Json> j;
  std::string alvo;
  RespostaHTTP recusa;
};
Discado lerDiscado(const PedidoHTTP& p) {
  Discado d;
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) {
    d.recusa = interno::recusa(400, "corpo não é um objeto JSON");
    return d;
  }
  d.alvo = texto(*j, "id_discar");
  if (!padraoAlvo().Casa(d.alvo)) {
    d.recusa = interno::recusa(400, "id_discar fora do formato (9 dígitos)");
    return d;
  }
  d.j = std::move(*j);
  return d;
}

}  // namespace

comum::Resultado<Servico::Emitido> Servico::emitir(const NovaSessao& s) {
  const auto& par = s.distribuivel ? aj_.chaveDistribuivel : aj_.chaveZav;
  if (!par) return Erro("este servidor não tem a chave dessa edição");
  int64_t t = agora();
  Emitido out;
  out.sessao = hexAleatorio(16);
  out.exp = t + aj_.validadeOla;
  int64_t fim = t + aj_.duracaoSessao;
  std::string turnUsuario, turnSenha;
  bool temTurn = std::any_of(aj_.stunTurn.begin(), aj_.stunTurn.end(), [](const std::string& u) {
    return u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0;
  });
  if (temTurn && !aj_.segredoTurn.empty()) {
    turnUsuario = std::to_string(fim) + ":" + out.sessao;
    turnSenha = hmacSha1Base64(aj_.segredoTurn, turnUsuario);
  }
  std::string agenteChave = comum::Base64(s.agente);
  std::string agenteImp = comum::ImpressaoCurta(s.agente);

  estrada::OlaV2 ola;
  ola.v = 2;
  ola.sessao = out.sessao;
  ola.maquina = s.maquina;
  ola.modo = s.modo;
  ola.pode = s.pode;
  ola.rele = aj_.rele;
  ola.exp = out.exp;
  ola.fim = fim;
  ola.nonce = hexAleatorio(16);
  ola.stun_turn = aj_.stunTurn;
  ola.turn_usuario = turnUsuario;
  ola.turn_senha = turnSenha;
  if (s.distribuivel) {
    ola.edicao = "distribuivel";
    ola.discador = s.discador;
    ola.agente_chave = agenteChave;
    ola.agente_imp = agenteImp;
  } else {
    ola.na_hora = true;
    ola.tec_disps = s.tecDisps;
  }
  auto token = estrada::EmitirOlaV2(ola, *par);
  if (!token) return token.Falha();
  out.ola = std::move(token.Valor());

  telvo::link::DadosDoBilhete d;
  d.V = 2;
  d.Rele = aj_.rele;
  d.Sessao = out.sessao;
  d.Maquina = s.maquina;
  d.Modo = s.modo;
  d.AgenteChave = agenteChave;
  d.AgenteImp = agenteImp;
  for (const auto& td : s.tecDisps) d.TecDisps.push_back({td.imp, td.chave});
  d.Extras["stun_turn"] = aj_.stunTurn;
  d.Extras["turn_usuario"] = turnUsuario;
  d.Extras["turn_senha"] = turnSenha;
  d.Extras["exp"] = out.exp;
  d.Extras["fim"] = fim;
  if (s.distribuivel) d.Extras["edicao"] = "distribuivel";
  if (!s.nome.empty()) d.Extras["nome"] = s.nome;
  // The session page shows what the session may do from this copy (the agent
  // enforces the hello's).
  if (s.pode) d.Extras["pode"] = estrada::PermissoesParaJSON(*s.pode);
  auto bilhete = telvo::link::EmitirBilhete(telvo::link::CorpoDoBilhete(d), *par);
  if (!bilhete) return bilhete.Falha();
  out.bilhete = std::move(bilhete.Valor());
  return out;
}

RespostaHTTP Servico::discar(const PedidoHTTP& p) {
  Discado d = lerDiscado(p);
  if (!d.j) return d.recusa;
  const Json& j = *d.j;
  const std::string& alvo = d.alvo;
  Campos c{texto(j, "id"), texto(j, "segredo"), texto(j, "ts"), texto(j, "assin")};
  bool mexer = false;
  if (const Json* m = comum::Campo(j, "mexer"); m && !m->is_null()) {
    if (!m->is_boolean()) return recusa(400, "mexer tem de ser verdadeiro ou falso");
    mexer = m->get<bool>();
  }
  auto a = autenticar(Tipo::IDFixo, c, "discar", alvo);
  if (!a.reg) return a.recusa;
  if (alvo == c.id) return recusa(400, "não dá para discar para o próprio ID");
  int64_t t = agora();
  marcarPresenca(c.id, t);
  JsonOrdenado resp;
  // Dialling again while the last dial still waits for the target changes
  // nothing: the target would otherwise get two hellos for one technician.
  auto anterior = estado_->LerDiscagem(c.id, alvo);
  if (!anterior) return recusa(500, "falha no banco");
  if (*anterior && !(*anterior)->entregue && (*anterior)->exp > t) {
    resp["estado"] = "enfileirado";
    resp["segundos"] = 0;
    return ok(resp);
  }
  auto ritmo = estado_->DiscagensDesde(c.id, t - 60);
  if (!ritmo) return recusa(500, "falha no banco");
  if (static_cast<int64_t>(ritmo->size()) >= aj_.discagensPorMinuto) {
    resp["estado"] = "espera";
    resp["segundos"] = std::max<int64_t>(1, ritmo->front() + 60 - t);
    return ok(resp);
  }
  auto destino = armazem_->PorID(alvo);
  if (!destino) return recusa(500, "falha no banco");
  if (!*destino || (*destino)->tipo != Tipo::IDFixo || !online(alvo, t)) {
    resp["estado"] = "desligado";
    resp["segundos"] = 0;
    return ok(resp);
  }
  NovaSessao s;
  s.distribuivel = true;
  s.maquina = "id-" + alvo;
  s.modo = mexer ? "mexer" : "ver";
  if (mexer) s.pode = estrada::Permissoes{true, true, true, true, true};
  s.discador = c.id;
  s.agente = (*destino)->publica;
  s.tecDisps.push_back({comum::ImpressaoCurta(a.reg->publica), comum::Base64(a.reg->publica)});
  auto em = emitir(s);
  if (!em) {
    comum::Log(kLog, "discar: " + em.Falha().Texto());
    return recusa(503, "não consegui emitir a sessão");
  }
  if (Erro e = estado_->GravarDiscagem(c.id, alvo, Discagem{em->sessao, em->bilhete, em->exp, false}, t)) {
    comum::Log(kLog, e.Texto());
    return recusa(500, "falha no banco");
  }
  PedidoNaFila pend;
  pend.maquina = alvo;
  pend.ola = em->ola;
  pend.quem = c.id;
  pend.exp = em->exp;
  pend.discador = c.id;
  pend.sessao = em->sessao;
  entregar(std::move(pend));
  resp["estado"] = "enfileirado";
  resp["segundos"] = 0;
  return ok(resp);
}

RespostaHTTP Servico::bilhete(const PedidoHTTP& p) {
  Discado d = lerDiscado(p);
  if (!d.j) return d.recusa;
  const Json& j = *d.j;
  Campos c{texto(j, "id"), texto(j, "segredo"), texto(j, "ts"), texto(j, "assin")};
  auto a = autenticar(Tipo::IDFixo, c, "discar", d.alvo);
  if (!a.reg) return a.recusa;
  int64_t t = agora();
  marcarPresenca(c.id, t);
  auto disc = estado_->LerDiscagem(c.id, d.alvo);
  if (!disc) return recusa(500, "falha no banco");
  std::string estado, bilhete;
  if (!*disc) {
    estado = "nenhuma";
  } else if ((*disc)->entregue) {
    estado = "aberta";
    bilhete = (*disc)->bilhete;
  } else if ((*disc)->exp <= t) {
    if (Erro e = estado_->ApagarDiscagem(c.id, d.alvo, (*disc)->sessao)) comum::Log(kLog, e.Texto());
    estado = "expirou";
  } else {
    estado = "aguarde";
  }
  JsonOrdenado resp;
  resp["estado"] = estado;
  resp["bilhete"] = bilhete;
  return ok(resp);
}

}  // namespace servidor_id
