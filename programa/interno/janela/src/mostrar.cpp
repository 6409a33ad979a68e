#include <atomic>
#include <memory>

#include "comum/arquivos.h"
#include "config/config.h"
#include "janela/janela.h"
#include "ponte/mensagens.h"

#ifdef TELVO_COM_CHAVES
#include "chaves/chaves.h"
#endif

namespace janela {

namespace {

std::atomic<ponte::Janela> gModo{ponte::Janela::sessao};

#ifdef TELVO_COM_CHAVES
ponte::Resposta atenderChaveDaPonte(const ponte::Pedido& p) {
  chaves::respostaChave c = chaves::atenderChave(p.id, p.pedido, p.mensagem);
  ponte::Resposta r;
  r.erro = c.erro;
  r.publica = c.publica;
  r.impressao = c.impressao;
  r.fraca = c.fraca;
  r.nome = c.nome;
  r.assin = c.assin;
  return r;
}
#endif

}  // namespace

void DefinirModoDaJanela(ponte::Janela modo) { gModo = modo; }
ponte::Janela ModoDaJanela() { return gModo; }

int MostrarJanela(const Opcoes& o) {
  auto avisar = [&](std::string_view texto) {
    if (o.avisar)
      o.avisar(texto);
    else
      plataforma::Visao::Avisar(texto);
    return 1;
  };

  // 1-2. The pages, in a private folder removed when this function returns.
  auto temporaria = comum::PastaTemporaria();
  if (!temporaria.Ok())
    return avisar("Não consegui preparar a interface: " + temporaria.Falha().Texto());
  std::vector<std::span<const web::ArquivoEmbutido>> listas = o.paginas;
  if (listas.empty()) listas.push_back(web::Paginas());
  auto pasta = prepararPastaPaginas(*temporaria, listas, config::Reles());
  if (!pasta.Ok()) return avisar("Não consegui preparar a interface: " + pasta.Falha().Texto());

  // 3. The view's data folder.
  auto dados = pastaDadosVisao();
  if (!dados.Ok()) return avisar("Não achei a pasta LOCALAPPDATA deste usuário.");

  // The bridge. It goes before the view (declared after it): its tasks may
  // still wake the view while it waits for them.
  std::unique_ptr<plataforma::Visao> visao;
  ponte::Ponte ponte(o.modo, {
                                 [&visao](const std::string& m) {
                                   if (visao) visao->Postar(m);
                                 },
                                 [&visao] {
                                   if (visao) visao->Acordar();
                                 },
                             });
  ponte::Ganchos ganchos;
  ganchos.capturarTeclas = [&visao, teclado = o.teclado](bool sim) {
    if (visao && teclado) visao->CapturarTeclas(sim);
  };
  ganchos.telaCheia = [&visao](bool sim) {
    if (visao) visao->PorTelaCheia(sim);
  };
#ifdef TELVO_COM_CHAVES
  ganchos.chave = atenderChaveDaPonte;
#endif
  ponte::RegistrarTabela(ponte, ganchos);
  if (o.aoCriarPonte) o.aoCriarPonte(ponte);

  const std::string origem = config::OrigemPaginas();
  plataforma::OpcoesVisao v;
  v.titulo = "Telvo";
  v.hostPaginas = std::string(config::HostPaginas());
  v.raizesPEM = std::string(config::RaizesPEM());
  v.pastaPaginas = pasta->Caminho();
  v.pastaDados = *dados;
  v.devTools = config::DevTools();
  v.script = o.script;
  v.caminhoInicial = "/" + o.pagina;
  v.geometria = tamanhoInicial;
  v.aoNavegar = [origem](std::string_view url) { return navegacaoPermitida(url, origem); };
  v.aoMensagem = [&ponte](std::string msg) { ponte.AoMensagem(msg); };
  v.aoPronta = [&] {
    ponte.PaginaPronta();
    if (o.aoPronta && visao) o.aoPronta(*visao);
  };
  v.aoAcordar = [&ponte] { ponte.EsvaziarSaida(); };
  v.aoTecla = [&ponte](plataforma::TeclaDoSistema t) {
    ponte.Postar(ponte::jsonEventoTecla(t.vk, t.aperta, t.estendida));
  };
  v.aceitarTeclasSinteticas = o.aceitarTeclasSinteticas;

  // 4-15. Window, view, page origin, guard, script, first navigation.
  auto nova = plataforma::Visao::Nova(std::move(v));
  if (!nova.Ok()) return avisar("Não consegui abrir a janela: " + nova.Falha().Texto());
  visao = std::move(*nova);
  // 16.
  int codigo = visao->Rodar();
  if (o.aoFechar) o.aoFechar();
  return codigo;
}

int mostrarJanela(std::string_view pagina, std::string_view script, bool teclado) {
  Opcoes o;
  o.pagina = std::string(pagina);
  o.script = std::string(script);
  o.teclado = teclado;
  o.modo = ModoDaJanela();
  return MostrarJanela(o);
}

}  // namespace janela
