/*
 * Sends the panel's administrative requests to the ID server as JSON over HTTPS. NovoClienteID
 * builds the client from the settings, and both public methods go through postar, which adds the
 * bearer token and parses the answer. PedirSessao passes the server's status on to its caller,
 * while Online treats anything but a well-formed 200 as an error.
 */
#include "servidor_painel/cliente_id.h"

#include "comum/formatar.h"
#include "https/cliente.h"

namespace servidor_painel {
namespace {

// Most ids put in one presence request; 12000 ids go out as 5000, 5000 and 2000.
constexpr size_t kIDsPorPergunta = 5000;

class ClienteIDHttps : public ClienteID {
 public:
  ClienteIDHttps(std::shared_ptr<https::Cliente> http, std::string base, std::string token)
      : http_(std::move(http)), base_(std::move(base)), token_(std::move(token)) {}

  comum::Resultado<RespostaDoID> PedirSessao(const comum::Json& pedido) override {
    return postar("/v1/admin/sessao", comum::EscreverJSON(pedido));
  }

  // Joins the answers of all batches, or fails as a whole if one batch fails, so a partial list
  // never looks complete. With no ids it sends nothing and returns an empty list.
  comum::Resultado<std::vector<std::string>> Online(const std::vector<std::string>& ids) override {
    std::vector<std::string> online;
    for (size_t i = 0; i < ids.size(); i += kIDsPorPergunta) {
      comum::Json lista = comum::Json::array();
      for (size_t k = i; k < std::min(ids.size(), i + kIDsPorPergunta); k++) lista.push_back(ids[k]);
      comum::Json corpo = comum::Json::object();
      corpo["maquinas"] = std::move(lista);
      auto r = postar("/v1/admin/presenca", comum::EscreverJSON(corpo));
      if (!r) return r.Falha();
      // The body may be something other than an object, so its type is tested before the field is
      // looked up. l points into r and is valid only within this round.
      const comum::Json* l = r->corpo.is_object() ? comum::Campo(r->corpo, "online") : nullptr;
      if (r->status != 200 || !l || !l->is_array())
        return comum::Errof("o servidor do ID respondeu %d à pergunta de quem está online", static_cast<int>(r->status));
      for (const auto& x : *l)
        if (x.is_string()) online.push_back(x.get<std::string>());
    }
    return online;
  }

 private:
  // An error here means no token or no HTTP answer. A refusal by the server is still a result,
  // with its status, so callers have to check it.
  comum::Resultado<RespostaDoID> postar(std::string_view caminho, std::string corpo) {
    if (token_.empty()) return comum::Erro("o painel não tem o token de administração do servidor do ID");
    https::Cabecalhos cab = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    // The empty stop token can never ask for a stop, so a request under way is not cut short when
    // the panel closes.
    auto r = http_->Fazer(std::stop_token{}, "POST", base_ + std::string(caminho), cab, corpo);
    if (!r) return r.Falha();
    RespostaDoID out;
    out.status = r->status;
    // A body that isn't JSON leaves corpo at its default and is not an error; the status still
    // reaches the caller.
    if (auto j = comum::LerJSON(r->corpo)) out.corpo = std::move(j.Valor());
    return out;
  }

  std::shared_ptr<https::Cliente> http_;
  std::string base_;
  std::string token_;
};

}  // namespace

comum::Resultado<std::shared_ptr<ClienteID>> NovoClienteID(const Ajustes& a) {
  https::Opcoes o;
  o.limiteTempo = std::chrono::seconds(20);
  o.limiteResposta = 1 << 20;
  auto c = https::Cliente::Novo({a.raizesID, a.nomeTLSID}, o);
  if (!c) return comum::Envolver("cliente do servidor do ID", c.Falha());
  // The request paths begin with a slash, so trailing ones are removed from the base to avoid a
  // double slash.
  std::string base = a.servidorID;
  while (base.ends_with('/')) base.pop_back();
  return std::shared_ptr<ClienteID>(std::make_shared<ClienteIDHttps>(std::move(c.Valor()), base, a.tokenAdminID));
}

}  // namespace servidor_painel
