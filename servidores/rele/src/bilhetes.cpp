#include "bilhetes.h"

#include <cstring>

namespace servidor_rele {

size_t BilhetesUsados::casa(const Resumo& r) const {
  uint64_t h;
  std::memcpy(&h, r.data(), sizeof h);
  return static_cast<size_t>(h) & (tabela_.size() - 1);
}

size_t BilhetesUsados::lugar(const Resumo& r) const {
  size_t i = casa(r);
  while (tabela_[i] != 0 && anel_[tabela_[i] - 1] != r) i = (i + 1) & (tabela_.size() - 1);
  return i;
}

void BilhetesUsados::refazerTabela(size_t capacidade) {
  tabela_.assign(capacidade, 0);
  for (size_t k = 0; k < anel_.size(); k++) tabela_[lugar(anel_[k])] = static_cast<uint32_t>(k + 1);
}

// Linear probing without tombstones: the entries after the hole that may move
// into it are shifted back.
void BilhetesUsados::tirar(const Resumo& r) {
  const size_t mascara = tabela_.size() - 1;
  size_t i = lugar(r);
  if (tabela_[i] == 0) return;
  for (size_t j = (i + 1) & mascara; tabela_[j] != 0; j = (j + 1) & mascara) {
    size_t k = casa(anel_[tabela_[j] - 1]);
    // The entry at j stays unless its home k lies cyclically outside (i, j].
    bool fica = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!fica) {
      tabela_[i] = tabela_[j];
      i = j;
    }
  }
  tabela_[i] = 0;
}

bool BilhetesUsados::Usar(const Resumo& r) {
  if (tabela_.empty()) refazerTabela(64);
  if (tabela_[lugar(r)] != 0) return false;
  if (anel_.size() < maximo_) {
    anel_.push_back(r);
    // At most half full, so that probes stay short.
    if (anel_.size() * 2 > tabela_.size()) {
      refazerTabela(tabela_.size() * 2);
    } else {
      tabela_[lugar(r)] = static_cast<uint32_t>(anel_.size());
    }
    return true;
  }
  tirar(anel_[maisAntigo_]);
  anel_[maisAntigo_] = r;
  tabela_[lugar(r)] = static_cast<uint32_t>(maisAntigo_ + 1);
  maisAntigo_ = (maisAntigo_ + 1) % maximo_;
  return true;
}

}  // namespace servidor_rele
