// The session window's own bridge requests: the machine's identity
// ("identidade", answered on the window thread against the register loaded at
// start-up), this computer's clipboard ("area", area_sessao.h) and this
// computer's files for the file window ("local").
#include "telvo2/ponte_sessao.h"

#include <memory>
#include <mutex>

#include "arquivo/local.h"
#include "comum/relogio.h"
#include "identidades/identidades.h"
#include "telvo2/area_sessao.h"
#include "telvo2/inicio.h"

namespace telvo2 {
namespace {

ponte::Resposta atenderIdentidade(const ponte::Pedido& p) {
  auto registro = std::static_pointer_cast<identidades::identidades>(Estado().IdentidadesAtuais());
  IdentidadeSessao atual = Estado().Identidade();
  identidades::identidadeSessao sessao{atual.maquina, atual.imp, atual.situacao};
  auto r = identidades::atenderIdentidade(p.id, p.acao, p.codigo, registro ? &sessao : nullptr, registro.get(),
                                          comum::RelogioDoSistema().Agora());
  if (r.erro.empty()) Estado().AtualizarSituacao(sessao.situacao);
  ponte::Resposta out;
  out.erro = r.erro;
  out.estado = r.estado;
  return out;
}

// The file window's side on this computer. Receptions still open when the
// process ends are discarded with it, so no partial file stays behind.
ponte::Resposta atenderLocal(const ponte::Pedido& p) {
  static arquivo::Local local;
  arquivo::PedidoLocal q;
  q.acao = p.acao;
  q.caminho = p.caminho;
  q.mensagem = p.mensagem;
  q.numero = p.numero;
  q.tamanho = p.tamanho;
  q.transf = p.transf;
  q.sistema = p.sistema;
  q.sobrescrever = p.sobrescrever;
  auto r = local.Atender(q);
  ponte::Resposta out;
  out.erro = r.erro;
  out.local = std::move(r.local);
  return out;
}

std::shared_ptr<AreaDoComputador> areaDaSessao;

}  // namespace

void RegistrarRotasDaSessao(ponte::Ponte& ponte) {
  const unsigned sessao = static_cast<unsigned>(ponte::Janela::sessao);
  ponte.Registrar("identidade", {sessao, ponte::Onde::ui, false, ponte::Responde(atenderIdentidade)});
  auto area = std::make_shared<AreaDoComputador>([&ponte](std::string evento) { ponte.ResponderDepois(std::move(evento)); });
  areaDaSessao = area;
  ponte.Registrar("area", {sessao, ponte::Onde::tarefa, false,
                           ponte::Responde([area](const ponte::Pedido& p) { return area->Atender(p); })});
  ponte.Registrar("local", {sessao, ponte::Onde::tarefa, false, ponte::Responde(atenderLocal)});
}

void FecharRotasDaSessao() {
  if (auto a = std::exchange(areaDaSessao, nullptr)) a->Fechar();
}

}  // namespace telvo2
