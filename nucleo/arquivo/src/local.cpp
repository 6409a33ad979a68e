/*
 * Carries out the technician's local file requests, one call of Atender for each, and turns
 * failures into an error text with optional flags. Listing a folder records it in abertas_, and
 * "abrir" checks the parent of its target against that set before it starts a reception. The
 * reception then stays in gravando_ under its transfer number while "pedaco" requests fill it,
 * until "fechar" concludes it or it is discarded. Both tables are guarded by mu_, and receptions
 * are taken out of the map under the lock but concluded or discarded after it is released.
 */
#include "arquivo/local.h"

#include <algorithm>
#include <vector>

#include "comum/codificacao.h"
#include "comum/formatar.h"

namespace arquivo {

using comum::Erro;

namespace {

// Bounds the buffer that one "ler" request can make this process allocate.
constexpr int64_t kLerMaximo = 4 << 20;

RespostaLocal falha(const Erro& e) {
  RespostaLocal r;
  r.erro = e.Texto();
  if (e.Eh(ErrSistema)) r.local["sistema"] = true;
  if (e.Eh(ErrExiste)) r.local["existe"] = true;
  return r;
}

}  // namespace

// Takes mu_ itself, so a caller must not already hold it: std::mutex is not recursive. The
// comparison is of exact text.
bool Local::aberta(const std::string& pasta) {
  std::lock_guard l(mu_);
  return abertas_.count(pasta) > 0;
}

RespostaLocal Local::Atender(const PedidoLocal& p) {
  RespostaLocal r;
  const std::string& a = p.acao;
  if (a == "listar") {
    if (p.caminho.empty()) {
      Listagem l;
      l.Itens = Raizes();
      ListagemJSON(l, r.local);
      // ListagemJSON writes "caminho" even for the list of roots, where it would be empty.
      r.local.erase("caminho");
      r.local["casa"] = Casa();
      return r;
    }
    auto l = Listar(p.caminho, 5000);
    if (!l) return falha(l.Falha());
    {
      std::lock_guard t(mu_);
      abertas_.insert(l->Caminho);
    }
    ListagemJSON(*l, r.local);
  } else if (a == "ler") {
    auto f = Ler(p.caminho);
    if (!f) return falha(f.Falha());
    // A position equal to the size is accepted and gives empty data; in a file of 10 bytes, 10
    // passes and 11 is refused.
    if (p.numero < 0 || p.numero > (*f)->Tamanho()) return falha(Erro("posição fora do arquivo"));
    // "tamanho": how much the page wants at once (64 KiB when not given).
    size_t quer = p.tamanho > 0 ? static_cast<size_t>(std::min<int64_t>(p.tamanho, kLerMaximo)) : 65'536;
    std::vector<uint8_t> b(quer);
    auto n = (*f)->LerEm(p.numero, b);
    if (!n) return falha(n.Falha());
    b.resize(*n);
    r.local["dados"] = comum::Base64(b);
    r.local["total"] = (*f)->Tamanho();
  } else if (a == "abrir") {
    auto alvo = Separar(p.caminho);
    if (!alvo) return falha(alvo.Falha());
    if (!aberta(alvo->pai)) return falha(Erro("pasta não aberta pela janela"));
    {
      std::lock_guard t(mu_);
      if (gravando_.count(p.transf)) return falha(Erro("transferência repetida"));
    }
    auto rec = Receber(p.caminho, p.tamanho, p.sistema, p.sobrescrever);
    if (!rec) return falha(rec.Falha());
    std::lock_guard t(mu_);
    // Checked again because the lock was released while Receber ran, and another request may have
    // taken the same number meanwhile.
    if (gravando_.count(p.transf)) return falha(Erro("transferência repetida"));
    gravando_[p.transf] = std::move(*rec);
  } else if (a == "pedaco") {
    // Decoded before the table is touched, so an unreadable piece leaves the reception open and
    // the page can send it again.
    auto dados = comum::DeBase64(p.mensagem);
    if (!dados) return falha(Erro("pedaço ilegível"));
    std::unique_lock t(mu_);
    auto it = gravando_.find(p.transf);
    if (it == gravando_.end()) return falha(Erro("transferência desconhecida"));
    // Written under the lock, so a concurrent "fechar" or "descartar" cannot take the reception
    // away in the middle. A failed write ends the transfer and frees its number.
    if (Erro e = it->second->Escrever(*dados)) {
      auto rec = std::move(it->second);
      gravando_.erase(it);
      t.unlock();
      rec->Descartar();
      return falha(e);
    }
  } else if (a == "fechar") {
    std::unique_ptr<Recebimento> rec;
    {
      std::lock_guard t(mu_);
      auto it = gravando_.find(p.transf);
      if (it == gravando_.end()) return falha(Erro("transferência desconhecida"));
      // Leaves the table before it is concluded, so the number is free again even when Concluir
      // fails.
      rec = std::move(it->second);
      gravando_.erase(it);
    }
    if (Erro e = rec->Concluir()) return falha(e);
  } else if (a == "descartar") {
    Descartar(p.transf);
  } else if (a == "apagar") {
    if (Erro e = Apagar(p.caminho, p.sistema)) return falha(e);
  } else if (a == "criar_pasta") {
    if (Erro e = CriarPasta(p.caminho, p.sistema)) return falha(e);
    auto alvo = Separar(p.caminho);
    // A new folder inherits permission to write from its parent; one created under a folder that
    // is not open stays closed.
    if (alvo && aberta(alvo->pai)) {
      std::lock_guard t(mu_);
      abertas_.insert(p.caminho);
    }
  } else {
    return falha(comum::Errof("ação local desconhecida: %q", a));
  }
  return r;
}

void Local::Descartar(uint32_t transf) {
  std::unique_ptr<Recebimento> rec;
  {
    std::lock_guard t(mu_);
    auto it = gravando_.find(transf);
    if (it == gravando_.end()) return;
    rec = std::move(it->second);
    gravando_.erase(it);
  }
  rec->Descartar();
}

void Local::DescartarTudo() {
  std::map<uint32_t, std::unique_ptr<Recebimento>> todos;
  {
    std::lock_guard t(mu_);
    todos.swap(gravando_);
  }
  for (auto& [n, rec] : todos) rec->Descartar();
}

}  // namespace arquivo
