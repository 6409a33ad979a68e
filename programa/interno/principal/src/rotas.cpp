/*
 * Links the window's page to the agent state and the settings service, in both directions.
 * Outgoing events go through `SaidaDaPagina`, which passes them to the bridge or holds them while
 * there is none. Incoming requests reach the handlers registered here, which call the state or the
 * settings service and turn a failure into the answer's error text.
 */
#include "principal/rotas.h"

namespace principal {

void SaidaDaPagina::Ligar(ponte::Ponte* ponte) {
  std::lock_guard l(mu_);
  ponte_ = ponte;
  // The held messages are queued under the lock, so an event sent meanwhile by another thread
  // cannot overtake them. `ponte` must stay valid until `Desligar`.
  for (auto& m : guardadas_) ponte_->ResponderDepois(std::move(m));
  guardadas_.clear();
}

void SaidaDaPagina::Desligar() {
  std::lock_guard l(mu_);
  ponte_ = nullptr;
}

bool SaidaDaPagina::Ligada() {
  std::lock_guard l(mu_);
  return ponte_ != nullptr;
}

void SaidaDaPagina::Mandar(std::string msg) {
  std::lock_guard l(mu_);
  if (ponte_) {
    ponte_->ResponderDepois(std::move(msg));
    return;
  }
  guardadas_.push_back(std::move(msg));
  // The 65th waiting message pushes out the oldest, which bounds memory while no window is open.
  if (guardadas_.size() > kGuardadas) guardadas_.pop_front();
}

ponte::Resposta atenderNaHora(estadoNaHora& e, const ponte::Pedido& p) {
  ponte::Resposta r;
  if (p.acao == "estado") {
    r.corpo = comum::EscreverJSON(e.retrato());
  } else if (p.acao == "faixa") {
    e.confirmarFaixa();
  } else if (p.acao == "encerrar") {
    e.encerrar();
  } else if (p.acao == "responder") {
    // Fails when the question was already answered, timed out or was withdrawn, or when the number
    // belongs to another one.
    if (!e.responder(p.numero, p.sim)) r.erro = "esse pedido já não está aberto";
  }
  return r;
}

void RegistrarRotas(ponte::Ponte& ponte, estadoNaHora& e, servicoConfig& c) {
  const unsigned principal = static_cast<unsigned>(ponte::Janela::principal);
  ponte.Registrar("nahora", {principal, ponte::Onde::ui, false,
                             ponte::Responde([&e](const ponte::Pedido& p) { return atenderNaHora(e, p); })});
  ponte.Registrar("chat", {principal, ponte::Onde::ui, false, ponte::Responde([&e](const ponte::Pedido& p) {
                             ponte::Resposta r;
                             if (!e.mandarChat(p.texto)) r.erro = "a mensagem não foi (sem sessão, ou rápido demais)";
                             return r;
                           })});
  // Registered as a task, unlike the two routes above, because `atender` reads and may write the
  // settings file.
  ponte.Registrar("config", {principal, ponte::Onde::tarefa, false, ponte::Responde([&c](const ponte::Pedido& p) {
                               ponte::Resposta r;
                               auto estado = c.atender(p.acao, p.dados, p.senha);
                               if (!estado) r.erro = estado.Falha().Texto();
                               else r.corpo = comum::EscreverJSON(*estado);
                               return r;
                             })});
}

}  // namespace principal
