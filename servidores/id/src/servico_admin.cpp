// The panel's route: a maker's-edition session on a machine running the na
// hora agent.
#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/log.h"
#include "link/emitir.h"
#include "servico_interno.h"

namespace servidor_id {

using comum::Json;
using comum::JsonOrdenado;
using namespace interno;

namespace {

constexpr size_t kMaquinasPorPresenca = 5000;

bool textoLimpo(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !comum::Utf8Valido(s)) return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

}  // namespace

bool Servico::adminAutorizado(const PedidoHTTP& p) const {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view dado = p.autorizacao;
  return dado.substr(0, kBearer.size()) == kBearer &&
         comum::IguaisTempoConstante(comum::Sha256(dado.substr(kBearer.size())),
                                     comum::Sha256(aj_.tokenAdmin));
}

// Which of the panel's machines are online now (its catalogue's dots).
RespostaHTTP Servico::adminPresenca(const PedidoHTTP& p) {
  if (aj_.tokenAdmin.empty()) return recusa(404, "rota desconhecida");
  if (!adminAutorizado(p)) return recusa(401, "token de administração não confere");
  auto j = comum::LerJSON(p.corpo);
  const Json* lista = j && j->is_object() ? comum::Campo(*j, "maquinas") : nullptr;
  if (!lista || !lista->is_array() || lista->size() > kMaquinasPorPresenca)
    return recusa(400, "maquinas deve ser uma lista de até 5000 IDs");
  int64_t t = agora();
  Json ligadas = Json::array();
  for (const auto& item : *lista) {
    if (!item.is_string() || !padraoID().Casa(item.get<std::string>()))
      return recusa(400, "maquinas: ID fora do formato (9 dígitos)");
    if (online(item.get<std::string>(), t)) ligadas.push_back(item);
  }
  Json resp = Json::object();
  resp["online"] = std::move(ligadas);
  return {200, comum::EscreverJSON(resp), ""};
}

RespostaHTTP Servico::adminSessao(const PedidoHTTP& p) {
  if (aj_.tokenAdmin.empty()) return recusa(404, "rota desconhecida");
  if (!adminAutorizado(p)) return recusa(401, "token de administração não confere");
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string maquina = texto(*j, "maquina");
  if (!padraoID().Casa(maquina)) return recusa(400, "maquina fora do formato (9 dígitos)");
  std::string modo = texto(*j, "modo");
  if (modo != "ver" && modo != "mexer") return recusa(400, "modo tem de ser ver ou mexer");
  std::string quem = texto(*j, "quem");
  if (!textoLimpo(quem, 128)) return recusa(400, "quem vazio, grande demais ou com caractere de controle");
  std::string nome = texto(*j, "nome");
  if (!nome.empty() && !textoLimpo(nome, 64)) return recusa(400, "nome grande demais ou com caractere de controle");
  const Json* lista = comum::Campo(*j, "tec_disps");
  if (!lista || !lista->is_array() || lista->empty() || lista->size() > 8)
    return recusa(400, "tec_disps deve ter de 1 a 8 dispositivos");
  NovaSessao s;
  s.distribuivel = false;
  s.modo = modo;
  s.nome = nome;
  for (const auto& item : *lista) {
    std::string chave = item.is_object() ? texto(item, "chave") : "";
    auto spki = comum::DeBase64(chave);
    if (!spki || !comum::PontoDeSPKIP256(*spki))
      return recusa(400, "tec_disps: chave não é uma chave P-256 em base64");
    std::string imp = comum::ImpressaoCurta(*spki);
    std::string dadoImp = item.is_object() ? texto(item, "imp") : "";
    if (!dadoImp.empty() && dadoImp != imp) return recusa(400, "tec_disps: imp não é a impressão da chave");
    s.tecDisps.push_back({imp, chave});
  }
  if (const Json* pode = comum::Campo(*j, "pode"); pode && pode->is_object())
    s.pode = estrada::PermissoesDeJSON(*pode);
  auto reg = armazem_->PorID(maquina);
  if (!reg) return recusa(500, "falha no banco");
  if (!*reg || (*reg)->tipo != Tipo::NaHora) return recusa(404, "máquina desconhecida");
  if (!online(maquina, agora())) return recusa(409, "máquina desligada");
  s.maquina = "nh-" + maquina;
  s.agente = (*reg)->publica;
  auto em = emitir(s);
  if (!em) {
    comum::Log(kLog, "sessão: " + em.Falha().Texto());
    return recusa(503, "não consegui emitir a sessão");
  }
  std::string link = telvo::link::LinkDaSessao(em->bilhete);
  if (link.size() > telvo::link::kTamanhoMaximoDoLink)
    return recusa(400, "o link da sessão passaria de 4096 bytes");
  PedidoNaFila pend;
  pend.maquina = maquina;
  pend.ola = em->ola;
  pend.quem = quem;
  pend.exp = em->exp;
  entregar(std::move(pend));
  comum::Logf(kLog, "sessão %s pedida para %s (%s)", em->sessao, maquina, modo);
  JsonOrdenado resp;
  resp["link"] = link;
  resp["sessao"] = em->sessao;
  resp["exp"] = em->exp;
  return ok(resp);
}

}  // namespace servidor_id
