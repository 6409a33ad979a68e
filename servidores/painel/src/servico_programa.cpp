// Signed technician requests: who am I, the machines, connecting, the
// session link and leaving.
#include <algorithm>

#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_painel {

using namespace interno;

namespace {

// Serves the technician's program after login. Every handler starts with autenticar, which turns
// token, stamp and signature into a session, device and user, or into a ready refusal. conectar
// asks the ID server for a session and parks the link in pendentes_, and bilhete later hands that
// link out and erases it. pendentes_ and online_ are shared between requests, so they are touched
// here under mu_. eu and sair also accept a device still waiting for approval, while the other
// handlers need the state "ativo".
constexpr std::string_view kPrefixoToken = "Zav-Programa ";
// In seconds: the wait told to the program, and also the least time a pending link is given to
// live.
constexpr int64_t kEspereAte = 60;

// 32 random bytes are 256 bits, which at 6 bits per character make 43 characters of unpadded
// base64url.
const comum::Padrao& padraoToken() {
  static const comum::Padrao p("^[A-Za-z0-9_-]{43}$");
  return p;
}
// Exactly 13 digits, so the later std::stoll can neither throw nor overflow.
const comum::Padrao& padraoTs() {
  static const comum::Padrao p("^[0-9]{13}$");
  return p;
}

RespostaHTTP falhaDoBanco(const comum::Erro& e) {
  comum::Log("telvo-painel: ", e.Texto());
  return recusa(500, "falha no banco");
}

}  // namespace

// Fills the record step by step and returns at the first failure with recusa set. Callers must
// test recusa.status before reading the rest, since usuario is filled only at the very end.
Servico::Autenticado Servico::autenticar(const PedidoHTTP& p, bool exigeAtivo) {
  Autenticado a;
  std::string_view aut = p.autorizacao;
  if (!aut.starts_with(kPrefixoToken) || !padraoToken().Casa(aut.substr(kPrefixoToken.size()))) {
    a.recusa = recusa(401, "falta o token do programa");
    return a;
  }
  if (!padraoTs().Casa(p.ts) || !padraoAssin().Casa(p.assinatura)) {
    a.recusa = recusa(400, "X-Zav-Ts ou X-Zav-Assin fora do formato");
    return a;
  }
  auto h = comum::Sha256(aut.substr(kPrefixoToken.size()));
  a.hashToken.assign(h.begin(), h.end());
  auto s = banco_->SessaoPor(a.hashToken);
  if (!s) {
    a.recusa = falhaDoBanco(s.Falha());
    return a;
  }
  int64_t t = agoraMs();
  // expira is in seconds and t in milliseconds. A session with expira 1000 is refused from t =
  // 1000000 on, and its row is deleted at that moment.
  if (!*s || (*s)->expira <= t / 1000) {
    if (*s) banco_->ApagarSessao(a.hashToken);
    a.recusa = recusa(401, "sessão vencida; entre de novo");
    return a;
  }
  a.sessao = **s;
  auto d = banco_->DispositivoPorID(a.sessao.dispositivo);
  if (!d || !*d) {
    a.recusa = d ? recusa(401, "dispositivo desconhecido") : falhaDoBanco(d.Falha());
    return a;
  }
  a.dispositivo = **d;
  // The signature covers method, path, stamp and body hash, so changing one of them breaks it. The
  // client must join the same lines in the same order, and an empty body still adds the hash of
  // zero bytes.
  std::string msg = "zav-programa-v1\n" + p.metodo + "\n" + p.caminho + "\n" + p.ts + "\n" +
                    comum::Hex(comum::Sha256(p.corpo));
  auto sig = comum::DeBase64(p.assinatura);
  if (!sig || !comum::VerificarP256(a.dispositivo.publica, comum::Sha256(msg), *sig)) {
    a.recusa = recusa(401, "a assinatura do pedido não confere");
    return a;
  }
  int64_t ts = std::stoll(p.ts);
  // The stamp may be off by janelaTs seconds to either side, ends included. With 60, a difference
  // of 60000 ms passes and 60001 ms is refused.
  if (ts < t - aj_.janelaTs * 1000 || ts > t + aj_.janelaTs * 1000) {
    a.recusa = recusa(400, "o relógio deste computador está errado (X-Zav-Ts longe da hora do painel)");
    return a;
  }
  // Runs after the signature and clock checks, so a forged or far-off stamp cannot move the
  // device's stored one. It comes before the approval check, so a request answered with 403 has
  // spent its stamp too.
  auto avancou = banco_->AvancarTs(a.dispositivo.id, ts);
  if (!avancou) {
    a.recusa = falhaDoBanco(avancou.Falha());
    return a;
  }
  if (!*avancou) {
    a.recusa = recusa(409, "X-Zav-Ts repetido ou fora de ordem");
    return a;
  }
  if (exigeAtivo && a.dispositivo.estado != "ativo") {
    a.recusa = recusa(403, "este computador ainda não foi aprovado no painel");
    return a;
  }
  auto u = banco_->UsuarioPor(a.sessao.usuario);
  if (!u || !*u) {
    a.recusa = u ? recusa(401, "usuário desconhecido") : falhaDoBanco(u.Falha());
    return a;
  }
  a.usuario = std::move(u.Valor());
  return a;
}

RespostaHTTP Servico::eu(const PedidoHTTP& p) {
  auto a = autenticar(p, false);
  // A nonzero status means the refusal is the whole answer, and the other fields of a may be
  // empty.
  if (a.recusa.status) return a.recusa;
  comum::JsonOrdenado r;
  r["usuario"] = a.usuario->usuario;
  r["estado"] = a.dispositivo.estado;
  r["nome"] = a.usuario->nome;
  r["imp"] = a.dispositivo.imp;
  return ok(r);
}

RespostaHTTP Servico::maquinas(const PedidoHTTP& p) {
  auto a = autenticar(p, true);
  if (a.recusa.status) return a.recusa;
  auto lista = banco_->Maquinas();
  if (!lista) return falhaDoBanco(lista.Falha());
  comum::Json v = comum::Json::array();
  {
    // Taken after the database read, so other requests do not wait on mu_ during the query.
    std::lock_guard trava(mu_);
    for (const auto& m : *lista) {
      comum::Json x = comum::Json::object();
      x["nome"] = m.nome;
      x["cliente"] = m.cliente;
      x["id_discar"] = m.id;
      x["online"] = online_.count(m.id) > 0;
      v.push_back(std::move(x));
    }
  }
  comum::Json r = comum::Json::object();
  r["maquinas"] = std::move(v);
  return {200, comum::EscreverJSON(r), ""};
}

RespostaHTTP Servico::conectar(const PedidoHTTP& p) {
  auto a = autenticar(p, true);
  if (a.recusa.status) return a.recusa;
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string idDiscar = texto(*j, "id_discar"), nome = texto(*j, "maquina"), modo = texto(*j, "modo");
  if (!modo.empty() && modo != "autonomo" && modo != "convite") return recusa(400, "modo tem de ser autonomo ou convite");
  if (!idDiscar.empty() && !padraoID().Casa(idDiscar)) return recusa(400, "id_discar fora do formato (9 dígitos)");
  if (idDiscar.empty() && !textoLimpo(nome, 64)) return recusa(400, "diga a máquina (maquina ou id_discar)");
  bool mexer = comum::CampoBool(*j, "mexer").value_or(false);
  auto lista = banco_->Maquinas();
  if (!lista) return falhaDoBanco(lista.Falha());
  // id_discar wins when both fields are sent. By name, the first machine that matches is taken.
  auto it = std::find_if(lista->begin(), lista->end(), [&](const Maquina& m) {
    return idDiscar.empty() ? m.nome == nome : m.id == idDiscar;
  });
  if (it == lista->end()) return recusa(404, "Essa máquina não está no seu catálogo.");

  comum::Json pedido = comum::Json::object();
  pedido["maquina"] = it->id;
  pedido["modo"] = mexer ? "mexer" : "ver";
  // A request only to view carries no "pode" field at all.
  if (mexer)
    pedido["pode"] = {{"entrada", true}, {"area", true}, {"arquivos", true}, {"audio", true}, {"reiniciar", true}};
  pedido["quem"] = a.usuario->nome.empty() ? a.usuario->usuario : a.usuario->nome;
  pedido["nome"] = comum::CortarCodepoints(it->nome, 64);
  pedido["tec_disps"] = comum::Json::array({{{"chave", comum::Base64(a.dispositivo.publica)}, {"imp", a.dispositivo.imp}}});
  auto r = id_->PedirSessao(pedido);
  if (!r) {
    comum::Log("telvo-painel: servidor do ID: ", r.Falha().Texto());
    return recusa(502, "Não consegui falar com o servidor do ID. Tente de novo.");
  }
  if (r->status == 409) return recusa(409, "A máquina está desligada agora.");
  if (r->status == 404) return recusa(404, "A máquina não está registrada no servidor do ID.");
  std::string link = r->corpo.is_object() ? texto(r->corpo, "link") : "";
  if (r->status != 200 || !link.starts_with("zav://sessao/")) {
    comum::Logf("telvo-painel: ", "o servidor do ID respondeu %d à sessão", static_cast<int>(r->status));
    return recusa(502, "O servidor do ID não abriu a sessão. Tente de novo.");
  }
  // A missing exp becomes 0, and the std::max below then gives the link kEspereAte seconds from
  // now.
  int64_t exp = r->corpo.is_object() ? comum::CampoInteiro(r->corpo, "exp").value_or(0) : 0;
  {
    std::lock_guard trava(mu_);
    // The key joins the token's hash and the machine's ID, so a link belongs to the login that
    // asked for it. Asking again for the same machine replaces the earlier link.
    pendentes_[comum::Hex(a.hashToken) + "\n" + it->id] = {link, std::max(exp, agora() + kEspereAte)};
  }
  comum::Logf("telvo-painel: ", "%s pediu a máquina %s (%s)", a.usuario->usuario, it->id, mexer ? "mexer" : "ver");
  comum::JsonOrdenado resp;
  resp["maquina"] = it->nome;
  resp["espere_ate"] = kEspereAte;
  return ok(resp);
}

RespostaHTTP Servico::bilhete(const PedidoHTTP& p) {
  auto a = autenticar(p, true);
  if (a.recusa.status) return a.recusa;
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string nome = texto(*j, "maquina");
  auto lista = banco_->Maquinas();
  if (!lista) return falhaDoBanco(lista.Falha());
  // Must be built just as conectar builds its key, or no pending link would be found.
  std::string prefixo = comum::Hex(a.hashToken) + "\n";
  std::lock_guard trava(mu_);
  for (const auto& m : *lista) {
    // The field may hold a name or an ID. The search goes on past a match with nothing pending, so
    // a link parked for a second machine of the same name is still found.
    if (m.nome != nome && m.id != nome) continue;
    auto it = pendentes_.find(prefixo + m.id);
    if (it == pendentes_.end()) continue;
    comum::JsonOrdenado r;
    r["link"] = it->second.link;
    // Erased under the same lock as the lookup, so two requests at once cannot both get the link.
    // The text is already in r by then.
    pendentes_.erase(it);
    return ok(r);
  }
  return recusa(404, "Nenhuma conexão pedida para essa máquina. Conecte de novo.");
}

// Ends this session alone and leaves the device's approval as it is.
RespostaHTTP Servico::sair(const PedidoHTTP& p) {
  auto a = autenticar(p, false);
  if (a.recusa.status) return a.recusa;
  if (comum::Erro e = banco_->ApagarSessao(a.hashToken)) return falhaDoBanco(e);
  return ok(comum::JsonOrdenado::object());
}

}  // namespace servidor_painel
