// The technician's login and its limits.
#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"
#include "servidor_painel/credenciais.h"

namespace servidor_painel {

using namespace interno;

namespace {

// Answers a login from the cheapest check to the costliest: field shapes and the computer's
// signature, then the recent failures, then password and code, and last the device and session
// rows. Failure times sit in falhas_ under mu_, per user and per address; bloqueado reads and
// trims them, and falhou adds to both after a refused login. A wrong password, a wrong or spent
// code and an unknown user share one text, so the answer does not tell them apart. The database
// gets the SHA-256 of the token, while the token itself goes out in the answer.
constexpr std::string_view kNaoConfere = "Usuário, senha ou código não conferem.";
constexpr std::string_view kEspere = "Muitas tentativas erradas. Espere alguns minutos e tente de novo.";

const comum::Padrao& padraoCodigo() {
  static const comum::Padrao p("^[0-9]{6}$");
  return p;
}

}  // namespace

bool Servico::bloqueado(const std::string& chave, int64_t t) {
  // The "u:" and "e:" prefixes pick the limit and also keep a user name from sharing a counter
  // with an equal address.
  int64_t limite = chave.starts_with("u:") ? aj_.tentativasPorUsuario : aj_.tentativasPorEndereco;
  std::lock_guard trava(mu_);
  auto it = falhas_.find(chave);
  if (it == falhas_.end()) return false;
  // The oldest times are at the front, so trimming stops at the first one still inside the window.
  // With a window of 600 and t = 1000, a failure at 400 is dropped and one at 401 still counts.
  auto& d = it->second;
  while (!d.empty() && d.front() <= t - aj_.janelaTentativas) d.pop_front();
  return static_cast<int64_t>(d.size()) >= limite;
}

void Servico::falhou(const std::string& chave, int64_t t) {
  std::lock_guard trava(mu_);
  auto& d = falhas_[chave];
  d.push_back(t);
  // Caps the queue of one key at 1000 times by letting the oldest go.
  if (d.size() > 1000) d.pop_front();
}

RespostaHTTP Servico::entrar(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string usuario = texto(*j, "usuario"), senha = texto(*j, "senha"), codigo = texto(*j, "codigo"),
              nomePc = texto(*j, "nome_pc"), publica = texto(*j, "publica"), assin = texto(*j, "assin");
  if (!textoLimpo(usuario, 80) || senha.empty() || senha.size() > 512 || !padraoCodigo().Casa(codigo) ||
      !textoLimpo(nomePc, 64))
    return recusa(400, "usuario, senha, codigo ou nome_pc fora do formato");
  auto chave = ChaveQueAssinou(publica, assin, "zav-entrar-v1\n" + usuario + "\n" + codigo + "\n" + nomePc);
  if (!chave) return recusa(400, "a assinatura deste computador não confere");

  int64_t t = agora();
  std::string porUsuario = "u:" + usuario, porEndereco = "e:" + p.origem;
  if (bloqueado(porUsuario, t) || bloqueado(porEndereco, t)) return recusa(429, kEspere);

  auto u = banco_->UsuarioPor(usuario);
  if (!u) {
    comum::Log("telvo-painel: ", u.Falha().Texto());
    return recusa(500, "falha no banco");
  }
  std::optional<std::string> hash;
  if (*u) hash = (*u)->hashSenha;
  bool certo = ConferirSenha(senha, hash, aj_.opsSenha, aj_.memSenha);  // the same cost for an unknown user
  std::optional<int64_t> passo;
  // certo needs a stored hash to be true, so *u surely holds a user when segredoTotp is read.
  if (certo) passo = PassoDoCodigo((*u)->segredoTotp, t, codigo);
  if (certo && passo) {
    // The step is spent only after password and code both match, so a failed try does not burn the
    // user's code. A database error here counts as a refused login.
    auto usado = banco_->UsarPasso(usuario, *passo);
    certo = usado && *usado;  // a code works once
  } else {
    certo = false;
  }
  if (!certo) {
    falhou(porUsuario, t);
    falhou(porEndereco, t);
    return recusa(401, kNaoConfere);
  }

  auto disp = banco_->DispositivoDe(usuario, *chave, nomePc);
  if (!disp) {
    comum::Log("telvo-painel: ", disp.Falha().Texto());
    return recusa(500, "falha no banco");
  }
  comum::Bytes token = comum::BytesAleatorios(32);
  std::string tokenTexto = comum::Base64Url(token);
  // Hashes the 43-character text, not the 32 raw bytes, because autenticar hashes the text it
  // finds in the header.
  auto h = comum::Sha256(tokenTexto);
  comum::Bytes hashToken(h.begin(), h.end());
  if (comum::Erro e = banco_->NovaSessao(hashToken, {usuario, disp->id, t + aj_.validadeToken})) {
    comum::Log("telvo-painel: ", e.Texto());
    return recusa(500, "falha no banco");
  }
  comum::JsonOrdenado r;
  r["token"] = tokenTexto;
  r["estado"] = disp->estado;
  r["imp"] = disp->imp;
  r["nome"] = (*u)->nome;
  return ok(r);
}

}  // namespace servidor_painel
