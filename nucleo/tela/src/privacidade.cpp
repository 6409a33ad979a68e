#include "tela/privacidade.h"

#include "comum/json.h"

namespace tela {

InterruptorPrivacidade::InterruptorPrivacidade(Fabrica fabrica, std::function<void(bool)> aoMudar)
    : fabrica_(std::move(fabrica)), aoMudar_(std::move(aoMudar)) {}

InterruptorPrivacidade::~InterruptorPrivacidade() { Fechar(); }

comum::Erro InterruptorPrivacidade::Ligar(bool sim) {
  std::unique_lock l(mu_);
  if (!cortina_) {
    if (!sim) return {};
    if (!fabrica_) return comum::Erro("Modo privacidade indisponível neste modo");
    auto c = fabrica_();
    if (!c) return c.Falha();
    cortina_ = std::move(*c);
  }
  if (auto e = cortina_->Ligar(sim)) return e;
  l.unlock();
  if (aoMudar_) aoMudar_(sim);
  return {};
}

void InterruptorPrivacidade::Fechar() {
  std::unique_ptr<plataforma::Privacidade> c;
  {
    std::lock_guard l(mu_);
    c = std::move(cortina_);
  }
  if (c) c->Fechar();
}

std::vector<DispositivoEntrada> EscolherParaDesligar(const std::vector<DispositivoEntrada>& todos) {
  std::vector<DispositivoEntrada> r;
  for (const auto& d : todos)
    if (d.escravo && !d.xtest && d.ligado) r.push_back(d);
  return r;
}

std::string EscreverEstadoCortina(const EstadoCortina& e) {
  comum::JsonOrdenado j;
  j["tela"] = e.tela;
  j["pid"] = e.pid;
  j["desligados"] = comum::JsonOrdenado::array();
  for (const auto& d : e.desligados) j["desligados"].push_back({{"id", d.id}, {"nome", d.nome}});
  return comum::EscreverJSON(j);
}

comum::Resultado<EstadoCortina> LerEstadoCortina(std::string_view texto) {
  auto j = comum::LerJSON(texto);
  if (!j) return comum::Envolver("estado da cortina ilegível", j.Falha());
  const comum::Json& o = *j;
  auto tela = comum::CampoTexto(o, "tela");
  auto pid = comum::CampoInteiro(o, "pid");
  const comum::Json* lista = comum::Campo(o, "desligados");
  if (!tela || !pid || !lista || !lista->is_array())
    return comum::Erro("estado da cortina incompleto");
  EstadoCortina e;
  e.tela = *tela;
  e.pid = static_cast<int>(*pid);
  for (const auto& d : *lista) {
    auto id = comum::CampoInteiro(d, "id");
    auto nome = comum::CampoTexto(d, "nome");
    if (!id || !nome || *id <= 0 || *id > 65535) return comum::Erro("estado da cortina: dispositivo inválido");
    e.desligados.push_back({static_cast<int>(*id), *nome});
  }
  return e;
}

std::string NomeEstadoCortina(std::string_view tela) {
  std::string n = "cortina-";
  for (char c : tela) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    n += ok || c == '.' ? c : '_';
  }
  // ":0" gives "cortina-_0"; drop the leading mark of a local display.
  if (n.size() > 8 && n[8] == '_') n.erase(8, 1);
  return n + ".json";
}

}  // namespace tela
