// The ID service: routing, signed requests, presence and housekeeping. The
// routes themselves are in servico_registro.cpp (registrations and keep-
// alives), servico_pedido.cpp (long polls), servico_discagem.cpp (dials and
// tickets) and servico_admin.cpp (the panel's session route).
#include <algorithm>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_id {

using comum::Erro;
using comum::JsonOrdenado;
using namespace interno;

namespace {

constexpr int64_t kGravarVistoCada = 3600;

std::string nomeTipo(Tipo t) { return t == Tipo::NaHora ? "na-hora" : "id"; }

const comum::Padrao& padraoSegredo() {
  static const comum::Padrao p("^[A-Za-z0-9_-]{43}$");
  return p;
}

}  // namespace

Servico::Servico(Ajustes ajustes, std::unique_ptr<Armazem> armazem, comum::Relogio& relogio)
    : Servico(std::move(ajustes), std::shared_ptr<Armazem>(std::move(armazem)),
              NovoEstadoEmMemoria(), relogio) {}

Servico::Servico(Ajustes ajustes, std::shared_ptr<Armazem> armazem, std::shared_ptr<Estado> estado,
                 comum::Relogio& relogio)
    : aj_(std::move(ajustes)), armazem_(std::move(armazem)), estado_(std::move(estado)),
      relogio_(relogio) {
  estado_->AoAviso([this](const std::string& id) { aoAviso(id); }, [this] { aoAvisoGeral(); });
}

Servico::~Servico() { estado_->AoAviso({}, {}); }

int64_t Servico::agora() const {
  return std::chrono::duration_cast<std::chrono::seconds>(relogio_.Agora().time_since_epoch())
      .count();
}

std::string Servico::segredoDe(const Registro& r) const {
  std::string msg = "telvo-id-segredo\n" + nomeTipo(r.tipo) + "\n" + r.id + "\n" +
                    comum::Base64(r.publica);
  auto mac = comum::HmacSha256(aj_.segredos, comum::Vista(msg));
  return comum::Base64Url(mac);
}

// Online until `ate`; the registration's "seen" is written down coarsely.
void Servico::marcarPresenca(const std::string& id, int64_t ate) {
  int64_t t = agora();
  bool gravar = false;
  {
    std::lock_guard trava(mu_);
    auto& g = vistoGravado_[id];
    if (t - g >= kGravarVistoCada) {
      g = t;
      gravar = true;
    }
  }
  if (Erro e = estado_->MarcarPresenca(id, ate)) comum::Log(kLog, e.Texto());
  if (gravar) {
    if (Erro e = armazem_->MarcarVisto(id, t)) comum::Log(kLog, e.Texto());
  }
}

bool Servico::online(const std::string& id, int64_t t) {
  {
    std::lock_guard trava(mu_);
    if (esperas_.count(id)) return true;
  }
  auto ate = estado_->Presenca(id);
  if (!ate) {
    comum::Log(kLog, ate.Falha().Texto());
    return false;
  }
  return *ate > 0 && t - *ate <= aj_.validadeVivo;
}

std::optional<Segurado> Servico::Atender(const PedidoHTTP& p, Responder responder) {
  auto responder1 = [&](RespostaHTTP r) {
    responder(std::move(r), [](bool) {});
    return std::nullopt;
  };
  // The long polls hold their answer; every other route answers at once.
  struct Rota {
    const char* caminho;
    const char* metodo;
    std::function<RespostaHTTP()> imediata;
    std::function<std::optional<Segurado>()> segura;
  };
  const Rota rotas[] = {
      {"/v1/na-hora/registrar", "POST", [&] { return registrarNaHora(p); }, {}},
      {"/v1/na-hora/vivo", "POST", [&] { return vivo(p, Tipo::NaHora); }, {}},
      {"/v1/na-hora/pedido", "GET", {}, [&] { return pedido(p, Tipo::NaHora, responder); }},
      {"/v1/id/registrar", "POST", [&] { return registrarIDFixo(p); }, {}},
      {"/v1/id/vivo", "POST", [&] { return vivo(p, Tipo::IDFixo); }, {}},
      {"/v1/id/pedido", "POST", {}, [&] { return pedido(p, Tipo::IDFixo, responder); }},
      {"/v1/id/discar", "POST", [&] { return discar(p); }, {}},
      {"/v1/id/bilhete", "POST", [&] { return bilhete(p); }, {}},
      {"/v1/admin/sessao", "POST", [&] { return adminSessao(p); }, {}},
      {"/v1/admin/presenca", "POST", [&] { return adminPresenca(p); }, {}},
  };
  for (const auto& r : rotas) {
    if (p.caminho != r.caminho) continue;
    if (p.metodo != r.metodo) return responder1(recusa(405, std::string("use ") + r.metodo));
    return r.segura ? r.segura() : responder1(r.imediata());
  }
  return responder1(recusa(404, "rota desconhecida"));
}

Servico::Autenticado Servico::autenticar(Tipo tipo, const Campos& c, std::string_view acao,
                                         std::string_view extra) {
  Autenticado a;
  if (!padraoID().Casa(c.id) || !padraoSegredo().Casa(c.segredo) || !padraoTs().Casa(c.ts) ||
      !padraoAssin().Casa(c.assin)) {
    a.recusa = recusa(400, "id, segredo, ts ou assin fora do formato");
    return a;
  }
  if (std::llabs(std::stoll(c.ts) - agora()) > aj_.janelaTs) {
    a.recusa = recusa(401, "hora da assinatura fora da janela");
    return a;
  }
  auto r = armazem_->PorID(c.id);
  if (!r) {
    comum::Log(kLog, r.Falha().Texto());
    a.recusa = recusa(500, "falha no banco");
    return a;
  }
  if (!*r || (*r)->tipo != tipo) {
    a.recusa = recusa(404, "id desconhecido");
    return a;
  }
  if (!comum::IguaisTempoConstante(c.segredo, segredoDe(**r))) {
    a.recusa = recusa(403, "segredo não confere");
    return a;
  }
  std::string msg = tipo == Tipo::NaHora
                        ? "zav-na-hora-v1\n" + c.id + "\n" + c.ts
                        : "zav-id-v1\n" + std::string(acao) + "\n" + std::string(extra) + "\n" + c.ts;
  auto assin = comum::DeBase64(c.assin);
  if (!assin || !comum::VerificarP256((*r)->publica, comum::Sha256(msg), *assin)) {
    a.recusa = recusa(401, "assinatura não confere");
    return a;
  }
  a.reg = std::move(**r);
  return a;
}

void Servico::Limpar() {
  int64_t t = agora();
  {
    std::lock_guard trava(mu_);
    for (auto it = vistoGravado_.begin(); it != vistoGravado_.end();) {
      if (t - it->second > kGravarVistoCada && !esperas_.count(it->first)) it = vistoGravado_.erase(it);
      else ++it;
    }
  }
  if (Erro e = estado_->Limpar(t, aj_.validadeVivo)) comum::Log(kLog, e.Texto());
  auto n = armazem_->ApagarParados(Tipo::NaHora, t - aj_.paradoNaHora);
  if (!n) comum::Log(kLog, n.Falha().Texto());
}

}  // namespace servidor_id
