#include "estrada/trava.h"

#include <algorithm>

namespace estrada {

Permissao TravaTentativas::Permite(comum::Instante agora) const {
  std::lock_guard trava(mu_);
  if (falhas_ < livres_) return {};
  int n = falhas_ - livres_;
  comum::Duracao espera = kPrimeiraEspera;
  for (int i = 0; i < n && espera < kEsperaMaxima; i++) espera *= 2;
  espera = std::min<comum::Duracao>(espera, kEsperaMaxima);
  comum::Instante libera = ultima_ + espera;
  if (agora < libera) return {false, libera - agora};
  return {};
}

void TravaTentativas::Falhou(comum::Instante agora) {
  std::lock_guard trava(mu_);
  falhas_++;
  ultima_ = agora;
}

void TravaTentativas::Acertou() {
  std::lock_guard trava(mu_);
  falhas_ = 0;
  ultima_ = {};
}

int TravaTentativas::Falhas() const {
  std::lock_guard trava(mu_);
  return falhas_;
}

int TravaTentativas::Restam() const {
  std::lock_guard trava(mu_);
  return std::max(0, livres_ - falhas_);
}

SituacaoDaTrava duasTravas::Situacao(comum::Instante agora) const {
  SituacaoDaTrava s;
  s.restam = std::min(dele_->Restam(), geral_->Restam());
  for (const auto* t : {dele_.get(), geral_.get()}) {
    Permissao p = t->Permite(agora);
    if (!p.permitido) s.espera = std::max(s.espera, p.espera);
  }
  return s;
}

void duasTravas::Acertou() {
  dele_->Acertou();
  geral_->Acertou();
}

void duasTravas::Falhou(comum::Instante agora) {
  dele_->Falhou(agora);
  geral_->Falhou(agora);
}

travasDoAlvo::travasDoAlvo() : geral_(std::make_shared<TravaTentativas>(kLivresGeral)) {}

std::shared_ptr<TravaTentativas> travasDoAlvo::de(const std::string& quem) {
  std::lock_guard trava(mu_);
  if (auto it = por_.find(quem); it != por_.end()) return it->second;
  if (por_.size() >= kPodaTravas) {
    std::erase_if(por_, [](const auto& par) { return par.second->Falhas() == 0; });
  }
  auto nova = std::make_shared<TravaTentativas>(kLivresPorDiscador);
  por_.emplace(quem, nova);
  return nova;
}

Permissao travasDoAlvo::Permite(const std::string& quem, comum::Instante agora) {
  Permissao dele = de(quem)->Permite(agora);
  Permissao geral = geral_->Permite(agora);
  if (dele.permitido && geral.permitido) return {};
  return {false, std::max(dele.espera, geral.espera)};
}

std::unique_ptr<duasTravas> travasDoAlvo::Travas(const std::string& quem) {
  return std::make_unique<duasTravas>(de(quem), geral_);
}

size_t travasDoAlvo::Tamanho() const {
  std::lock_guard trava(mu_);
  return por_.size();
}

bool FreioChat::Cabe() {
  std::lock_guard trava(mu_);
  comum::Instante agora = relogio_.Agora();
  // An instant exactly one second old no longer counts.
  while (!quando_.empty() && quando_.front() <= agora - std::chrono::seconds(1)) {
    quando_.pop_front();
  }
  if (quando_.size() >= 5) return false;
  quando_.push_back(agora);
  return true;
}

}  // namespace estrada
