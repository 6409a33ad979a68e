// The session window's own bridge requests: the machine's identity
// ("identidade", answered on the window thread against the register loaded at
// start-up), this computer's clipboard ("area" {acao: "gravar"}), this
// computer's files for the file window ("local") and the session recording
// ("gravacao", written where the technician chose in the save dialog).
#include "telvo2/ponte_sessao.h"

#include <memory>
#include <mutex>

#include "arquivo/local.h"
#include "comum/relogio.h"
#include "gravacao/gravador.h"
#include "identidades/identidades.h"
#include "plataforma/area.h"
#include "plataforma/dialogo_salvar.h"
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

// The clipboard of this computer. Owning a selection needs a living owner, so
// one is kept for the whole process once the first text is written.
class AreaDoComputador {
 public:
  ponte::Resposta Atender(const ponte::Pedido& p) {
    if (p.acao != "gravar") {
      ponte::Resposta r;
      r.erro = "a troca de arquivos pela área de transferência ainda não está nesta versão";
      return r;
    }
    std::lock_guard trava(mu_);
    ponte::Resposta r;
    if (!area_) {
      auto nova = plataforma::NovaAreaTexto();
      if (!nova.Ok()) {
        r.erro = "área de transferência indisponível: " + nova.Falha().Texto();
        return r;
      }
      area_ = std::move(*nova);
    }
    if (comum::Erro e = area_->Escrever(p.texto)) r.erro = e.Texto();
    return r;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<plataforma::AreaTexto> area_;
};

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

}  // namespace

void RegistrarRotasDaSessao(ponte::Ponte& ponte) {
  const unsigned sessao = static_cast<unsigned>(ponte::Janela::sessao);
  ponte.Registrar("identidade", {sessao, ponte::Onde::ui, false, ponte::Responde(atenderIdentidade)});
  static AreaDoComputador area;
  ponte.Registrar("area", {sessao, ponte::Onde::tarefa, false,
                           ponte::Responde([](const ponte::Pedido& p) { return area.Atender(p); })});
  ponte.Registrar("local", {sessao, ponte::Onde::tarefa, false, ponte::Responde(atenderLocal)});
  ponte.Registrar("gravacao", {sessao, ponte::Onde::tarefa, false, ponte::Responde(atenderGravacao)});
}

}  // namespace telvo2
