// The session window's own bridge requests: the machine's identity
// ("identidade", answered on the window thread against the register loaded at
// start-up), this computer's clipboard ("area", area_sessao.h), this
// computer's files for the file window ("local") and the session recording
// ("gravacao", written where the technician chose in the save dialog).
#include "telvo2/ponte_sessao.h"

#include <memory>
#include <mutex>

#include "arquivo/local.h"
#include "comum/relogio.h"
#include "gravacao/gravador.h"
#include "identidades/identidades.h"
#include "plataforma/dialogo_salvar.h"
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

// Where to save a recording: the save dialog in the session window, opening
// in the videos folder with the suggested name.
comum::Resultado<std::string> escolherOndeGravar(const std::string& sugestao) {
  plataforma::PedidoSalvar p;
  p.titulo = "Salvar a gravação da sessão";
  p.sugestao = sugestao;
  p.pasta = plataforma::PastaDeVideos();
  p.filtro = "Vídeo WebM (*.webm)";
  p.extensao = "webm";
  return plataforma::EscolherOndeSalvar(p);
}

ponte::Resposta atenderGravacao(const ponte::Pedido& p) {
  static gravacao::Gravador gravador(escolherOndeGravar);
  auto r = gravador.atender({p.acao, p.rotulo, p.numero, p.mensagem});
  ponte::Resposta out;
  if (r.Ok()) out.corpo = std::move(*r);
  else out.erro = r.Falha().Texto();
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
  ponte.Registrar("gravacao", {sessao, ponte::Onde::tarefa, false, ponte::Responde(atenderGravacao)});
}

void FecharRotasDaSessao() {
  if (auto a = std::exchange(areaDaSessao, nullptr)) a->Fechar();
}

}  // namespace telvo2
