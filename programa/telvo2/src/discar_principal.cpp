// The main window only asks for the ID: the dial itself runs in a new
// process of this program, whose window keeps the password to itself.
#include "comum/json.h"
#include "config/config.h"
#include "plataforma/processo_ajudante.h"
#include "telvo2/discar_sessao.h"

namespace telvo2 {
namespace {

bool booleano(const comum::Json& dados, std::string_view nome) {
  const comum::Json* v = dados.is_object() ? comum::Campo(dados, nome) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

ponte::Resposta atenderDiscar(const ponte::Pedido& p) {
  ponte::Resposta r;
  if (!config::EhDistribuivel()) {
    r.erro = "nesta edição, conecte pelo Conectar do técnico";
    return r;
  }
  const comum::Json* id = p.dados.is_object() ? comum::Campo(p.dados, "id_discar") : nullptr;
  auto args = ArgsSessao(id && id->is_string() ? id->get<std::string>() : std::string(), booleano(p.dados, "mexer"));
  if (!args) {
    r.erro = args.Falha().Texto();
    return r;
  }
  if (booleano(p.dados, "arquivos")) args->push_back("--abrir-arquivos");
  auto exe = plataforma::CaminhoDoExecutavel();
  if (!exe) {
    r.erro = "não consegui abrir o programa";
    return r;
  }
  if (comum::Erro e = plataforma::IniciarSemEsperar(*exe, *args)) {
    r.erro = e.Texto();
    return r;
  }
  r.aberta = true;
  return r;
}

}  // namespace

void RegistrarDiscarDaPrincipal(ponte::Ponte& ponte) {
  ponte.Registrar("discar", {static_cast<unsigned>(ponte::Janela::principal), ponte::Onde::tarefa, false,
                             ponte::Responde(atenderDiscar)});
}

}  // namespace telvo2
