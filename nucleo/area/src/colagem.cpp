#include "area/colagem.h"

#include <filesystem>

#include "comum/formatar.h"

namespace area {

using comum::Erro;

comum::Resultado<std::string> RelDeFora(std::string_view rel) {
  auto recusa = [&] { return comum::Errof("nome inválido vindo da outra ponta: %q", std::string(rel)); };
  if (rel.empty() || rel.size() > 1024) return recusa();
  std::string r;
  size_t i = 0;
  for (;;) {
    size_t f = rel.find_first_of("/\\", i);
    auto parte = rel.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i);
    if (!arquivo::NomeValido(parte)) return recusa();
    if (!r.empty()) r += '/';
    r += parte;
    if (f == std::string_view::npos) return r;
    i = f + 1;
  }
}

std::string RecusaDaArea(bool mexer, bool area, bool arquivos, Carga carga) {
  if (!mexer) return "a área de transferência só passa numa sessão de controlar";
  if (!area) return "esta sessão não tem permissão para a área de transferência";
  if (carga == Carga::arquivos && !arquivos) return "esta sessão não tem permissão para arquivos";
  return "";
}

comum::Resultado<std::unique_ptr<Colagem>> Colagem::Nova(std::string pasta, std::vector<ItemDeFora> itens,
                                                         Pedir pedir, Cancelar cancelar, uint32_t primeiro,
                                                         std::chrono::milliseconds parado) {
  if (itens.empty() || itens.size() > kMaxItens) return Erro("lista vazia ou grande demais");
  std::unique_ptr<Colagem> c(new Colagem());
  for (const auto& i : itens) {
    auto rel = RelDeFora(i.rel);
    if (!rel) return rel.Falha();
    if (i.tamanho < 0) return comum::Errof("item inválido: %q", i.rel);
    c->rels_.push_back(std::move(*rel));
  }
  c->pasta_ = std::move(pasta);
  c->itens_ = std::move(itens);
  c->pedir_ = std::move(pedir);
  c->cancelar_ = std::move(cancelar);
  c->proximo_ = primeiro;
  c->parado_ = parado;
  return c;
}

Colagem::~Colagem() {
  Encerrar("a sessão acabou");
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !materializando_; });
}

void Colagem::limpar() {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(pasta_, ec)) std::filesystem::remove_all(e.path(), ec);
}

comum::Resultado<std::vector<std::string>> Colagem::Materializar() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !materializando_; });  // one paste at a time
  if (prontos_) return *prontos_;
  if (!encerrada_.empty()) return Erro(encerrada_);
  materializando_ = true;
  std::vector<std::string> topo;
  Erro falha;
  for (size_t i = 0; i < itens_.size() && !falha; i++) {
    std::string caminho = pasta_ + "/" + rels_[i];
    std::error_code ec;
    std::filesystem::path p(caminho);
    std::filesystem::create_directories(itens_[i].pasta ? p : p.parent_path(), ec);
    if (ec) {
      falha = Erro("não consegui criar a pasta de " + rels_[i] + ": " + ec.message());
      break;
    }
    if (!itens_[i].pasta) {
      auto r = puxar(i, caminho, l);
      if (!r) falha = r.Falha();
    }
    if (rels_[i].find('/') == std::string::npos) topo.push_back(caminho);
  }
  materializando_ = false;
  if (falha) {
    limpar();
  } else {
    prontos_ = topo;
  }
  cv_.notify_all();
  if (falha) return falha;
  return topo;
}

// Pulls one file with the lock held except while waiting.
comum::Resultado<std::string> Colagem::puxar(size_t indice, const std::string& caminho,
                                             std::unique_lock<std::mutex>& l) {
  auto rec = arquivo::Receber(caminho, itens_[indice].tamanho, true, true);
  if (!rec) return rec.Falha();
  if (itens_[indice].tamanho == 0) {
    if (Erro e = (*rec)->Concluir()) return e;
    return caminho;
  }
  rec_ = std::move(*rec);
  numero_ = proximo_++;
  if (proximo_ == 0) proximo_ = 1;
  terminou_ = false;
  fimDeles_ = false;
  erro_.clear();
  ultimo_ = std::chrono::steady_clock::now();
  uint32_t numero = numero_;
  l.unlock();
  Erro pedido = pedir_ ? pedir_(numero, indice) : Erro("sem canal");
  l.lock();
  if (pedido && !terminou_) {
    terminou_ = true;
    erro_ = pedido.Texto();
  }
  while (!terminou_ && encerrada_.empty()) {
    if (cv_.wait_until(l, ultimo_ + parado_) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= ultimo_ + parado_ && !terminou_) {
      terminou_ = true;
      erro_ = "a outra ponta parou de mandar o arquivo";
    }
  }
  if (!encerrada_.empty() && (!terminou_ || erro_.empty())) {
    terminou_ = true;
    erro_ = encerrada_;
  }
  bool avisar = !erro_.empty() && !pedido && !fimDeles_;
  auto r = std::move(rec_);
  numero_ = 0;
  Erro e = erro_.empty() ? r->Concluir() : Erro(erro_);
  if (!erro_.empty()) r->Descartar();
  if (avisar && cancelar_) {
    l.unlock();
    cancelar_(numero);
    l.lock();
  }
  if (e) return e;
  return caminho;
}

bool Colagem::Chegou(uint32_t numero, std::span<const uint8_t> dados) {
  std::lock_guard l(mu_);
  if (numero == 0 || numero != numero_ || terminou_ || !rec_) return false;
  if (Erro e = rec_->Escrever(dados)) {
    terminou_ = true;
    erro_ = e.Texto();
  }
  ultimo_ = std::chrono::steady_clock::now();
  cv_.notify_all();
  return true;
}

bool Colagem::Terminou(uint32_t numero, const std::string& erro) {
  std::lock_guard l(mu_);
  if (numero == 0 || numero != numero_ || terminou_) return false;
  terminou_ = true;
  fimDeles_ = true;
  erro_ = erro;
  cv_.notify_all();
  return true;
}

void Colagem::Encerrar(const std::string& motivo) {
  std::lock_guard l(mu_);
  if (encerrada_.empty()) encerrada_ = motivo.empty() ? "cópia cancelada" : motivo;
  cv_.notify_all();
}

Colagem::Andamento Colagem::Agora() {
  std::lock_guard l(mu_);
  Andamento a;
  if (rec_) {
    a.numero = numero_;
    a.feito = rec_->Escrito();
    a.total = rec_->Tamanho();
  }
  return a;
}

}  // namespace area
