// Long polls and the delivery of connection requests to them.
//
// A poll is held here (`esperas_`, one per ID: a newer poll ends an older
// one empty). Requests wait in the shared state; whoever may have one for a
// held poll (the poll itself when it starts, a notice from the state) tries
// to take it, and the poll's `fim` flag makes sure only one answer goes out.
#include <algorithm>

#include "comum/codificacao.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_id {

using comum::Json;
using comum::JsonOrdenado;
using namespace interno;

namespace {

std::string respostaVazia(bool naHora) {
  return naHora ? R"({"ola":null,"quem":""})" : R"({"ola":"","quem":""})";
}

// Form decoding of one query value ("+" is a space, %XX a byte).
std::optional<std::string> desescapar(std::string_view v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '+') {
      s.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      auto h = comum::DeHex(v.substr(i + 1, 2));
      if (!h) return std::nullopt;
      s.push_back(static_cast<char>((*h)[0]));
      i += 2;
    } else {
      s.push_back(c);
    }
  }
  return s;
}

std::optional<std::map<std::string, std::string>> lerConsulta(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view par = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (par.empty()) continue;
    size_t ig = par.find('=');
    auto k = desescapar(par.substr(0, ig));
    auto v = desescapar(ig == std::string_view::npos ? std::string_view() : par.substr(ig + 1));
    if (!k || !v) return std::nullopt;
    if (m.count(*k)) return std::nullopt;  // one value per key
    m[*k] = *v;
  }
  return m;
}

}  // namespace

std::optional<Segurado> Servico::pedido(const PedidoHTTP& p, Tipo tipo, Responder& responder) {
  bool naHora = tipo == Tipo::NaHora;
  auto responder1 = [&](RespostaHTTP r) -> std::optional<Segurado> {
    responder(std::move(r), [](bool) {});
    return std::nullopt;
  };
  Campos c;
  int64_t esperar = 0;
  if (naHora) {
    auto q = lerConsulta(p.consulta);
    if (!q) return responder1(recusa(400, "consulta fora do formato"));
    auto pega = [&](const char* k) {
      auto it = q->find(k);
      return it == q->end() ? std::string() : it->second;
    };
    c = Campos{pega("id"), p.segredo, pega("ts"), pega("assin")};
    std::string e = pega("esperar");
    if (!e.empty()) {
      if (e.size() > 4 || !std::all_of(e.begin(), e.end(), ::isdigit))
        return responder1(recusa(400, "esperar fora do formato"));
      esperar = std::stoll(e);
    }
  } else {
    auto j = comum::LerJSON(p.corpo);
    if (!j || !j->is_object()) return responder1(recusa(400, "corpo não é um objeto JSON"));
    c = Campos{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
    if (const Json* e = comum::Campo(*j, "esperar"); e && !e->is_null()) {
      if (!e->is_number_integer() && !e->is_number_unsigned())
        return responder1(recusa(400, "esperar tem de ser um número inteiro"));
      esperar = std::max<int64_t>(0, e->get<int64_t>());
    }
  }
  auto a = autenticar(tipo, c, "pedido", c.id);
  if (!a.reg) return responder1(std::move(a.recusa));
  esperar = std::clamp<int64_t>(esperar, 0, aj_.esperaMaxima);
  int64_t t = agora();

  auto e = std::make_shared<Espera>();
  e->id = c.id;
  e->naHora = naHora;
  e->responder = std::move(responder);
  if (esperar == 0) {
    marcarPresenca(c.id, t);
    auto r = estado_->Tomar(c.id, t);
    if (!r) comum::Log(kLog, r.Falha().Texto());
    if (r && *r) {
      e->fim = true;
      responderCom(e, std::move(**r));
    } else {
      e->responder({200, respostaVazia(naHora)}, [](bool) {});
    }
    return std::nullopt;
  }
  std::shared_ptr<Espera> anterior;
  {
    std::lock_guard trava(mu_);
    auto& lugar = esperas_[c.id];
    anterior = std::move(lugar);
    lugar = e;
  }
  // A newer poll of the same ID replaces an older one, which ends empty.
  if (anterior && soltar(anterior)) anterior->responder({200, respostaVazia(anterior->naHora)}, [](bool) {});
  // Held first, then looked for: a request queued meanwhile finds the poll.
  tentar(e);
  // Online while the poll is held (for every server), else as of now.
  marcarPresenca(c.id, e->fim ? t : t + esperar);
  if (e->fim) return std::nullopt;
  return Segurado{e, std::chrono::seconds(esperar)};
}

bool Servico::soltar(const std::shared_ptr<Espera>& e) {
  if (e->fim.exchange(true)) return false;
  std::lock_guard trava(mu_);
  auto it = esperas_.find(e->id);
  if (it != esperas_.end() && it->second == e) esperas_.erase(it);
  return true;
}

void Servico::tentar(const std::shared_ptr<Espera>& e) {
  if (e->fim) return;
  auto r = estado_->Tomar(e->id, agora());
  if (!r) {
    comum::Log(kLog, r.Falha().Texto());
    return;
  }
  if (!*r) return;
  if (!soltar(e)) {  // answered meanwhile: the request goes to the next poll
    if (comum::Erro x = estado_->Devolver(**r)) comum::Log(kLog, x.Texto());
    return;
  }
  responderCom(e, std::move(**r));
}

void Servico::aoAviso(const std::string& id) {
  std::shared_ptr<Espera> e;
  {
    std::lock_guard trava(mu_);
    auto it = esperas_.find(id);
    if (it == esperas_.end()) return;
    e = it->second;
  }
  tentar(e);
}

void Servico::aoAvisoGeral() {
  std::vector<std::shared_ptr<Espera>> todas;
  {
    std::lock_guard trava(mu_);
    todas.reserve(esperas_.size());
    for (const auto& [id, e] : esperas_) todas.push_back(e);
  }
  for (const auto& e : todas) tentar(e);
}

void Servico::Vencer(const std::shared_ptr<Espera>& e) {
  if (!soltar(e)) return;  // already answered
  e->responder({200, respostaVazia(e->naHora)}, [](bool) {});
}

void Servico::responderCom(const std::shared_ptr<Espera>& e, PedidoNaFila p) {
  JsonOrdenado j;
  j["ola"] = p.ola;
  j["quem"] = p.quem;
  auto estado = estado_;
  e->responder({200, comum::EscreverJSON(j)}, [estado, p = std::move(p)](bool escrito) {
    comum::Erro x = escrito ? estado->Entregue(p) : estado->Devolver(p);
    if (x) comum::Log(kLog, x.Texto());
  });
}

void Servico::entregar(PedidoNaFila p) {
  if (comum::Erro e = estado_->Enfileirar(p)) comum::Log(kLog, e.Texto());
}

}  // namespace servidor_id
