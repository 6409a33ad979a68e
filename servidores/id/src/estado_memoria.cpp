// The state of a single ID server, in its memory (with the SQLite store).
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "servidor_id/estado.h"

namespace servidor_id {
namespace {

using comum::Erro;
using comum::Resultado;

class EstadoEmMemoria : public Estado {
 public:
  void AoAviso(std::function<void(const std::string&)> aviso, std::function<void()>) override {
    std::lock_guard t(mu_);
    aviso_ = std::move(aviso);
  }

  Erro MarcarPresenca(std::string_view id, int64_t ate) override {
    std::lock_guard t(mu_);
    auto& p = presenca_[std::string(id)];
    p = std::max(p, ate);
    return {};
  }

  Resultado<int64_t> Presenca(std::string_view id) override {
    std::lock_guard t(mu_);
    auto it = presenca_.find(std::string(id));
    return it == presenca_.end() ? int64_t{0} : it->second;
  }

  Erro Enfileirar(const PedidoNaFila& p) override {
    {
      std::lock_guard t(mu_);
      auto& fila = filas_[p.maquina];
      if (fila.size() >= kMaxFila) fila.pop_front();
      fila.push_back({p, 0});
      fila.back().p.n = ++numero_;
    }
    avisar(p.maquina);
    return {};
  }

  Resultado<std::optional<PedidoNaFila>> Tomar(std::string_view id, int64_t agora) override {
    std::lock_guard t(mu_);
    auto it = filas_.find(std::string(id));
    if (it == filas_.end()) return std::optional<PedidoNaFila>();
    for (auto& item : it->second) {
      if (item.p.exp > agora && item.reservadoAte <= agora) {
        item.reservadoAte = agora + kReserva;
        return std::optional<PedidoNaFila>(item.p);
      }
    }
    return std::optional<PedidoNaFila>();
  }

  Erro Entregue(const PedidoNaFila& p) override {
    std::lock_guard t(mu_);
    auto it = filas_.find(p.maquina);
    if (it != filas_.end()) {
      auto& f = it->second;
      f.erase(std::remove_if(f.begin(), f.end(), [&](const Item& i) { return i.p.n == p.n; }),
              f.end());
      if (f.empty()) filas_.erase(it);
    }
    if (!p.discador.empty()) {
      auto d = discagens_.find({p.discador, p.maquina});
      if (d != discagens_.end() && d->second.sessao == p.sessao) d->second.entregue = true;
    }
    return {};
  }

  Erro Devolver(const PedidoNaFila& p) override {
    bool achou = false;
    {
      std::lock_guard t(mu_);
      auto it = filas_.find(p.maquina);
      if (it != filas_.end()) {
        for (auto& i : it->second) {
          if (i.p.n == p.n) {
            i.reservadoAte = 0;
            achou = true;
          }
        }
      }
    }
    if (achou) avisar(p.maquina);
    return {};
  }

  Resultado<std::optional<Discagem>> LerDiscagem(std::string_view discador,
                                                 std::string_view alvo) override {
    std::lock_guard t(mu_);
    auto it = discagens_.find({std::string(discador), std::string(alvo)});
    if (it == discagens_.end()) return std::optional<Discagem>();
    return std::optional<Discagem>(it->second);
  }

  Erro GravarDiscagem(std::string_view discador, std::string_view alvo, const Discagem& d,
                      int64_t agora) override {
    std::lock_guard t(mu_);
    discagens_[{std::string(discador), std::string(alvo)}] = d;
    ritmo_[std::string(discador)].push_back(agora);
    return {};
  }

  Erro ApagarDiscagem(std::string_view discador, std::string_view alvo,
                      std::string_view sessao) override {
    std::lock_guard t(mu_);
    auto it = discagens_.find({std::string(discador), std::string(alvo)});
    if (it != discagens_.end() && it->second.sessao == sessao) discagens_.erase(it);
    return {};
  }

  Resultado<std::vector<int64_t>> DiscagensDesde(std::string_view discador,
                                                 int64_t desde) override {
    std::lock_guard t(mu_);
    std::vector<int64_t> v;
    auto it = ritmo_.find(std::string(discador));
    if (it != ritmo_.end())
      for (int64_t x : it->second)
        if (x > desde) v.push_back(x);
    return v;
  }

  Erro Limpar(int64_t agora, int64_t validadeVivo) override {
    std::vector<std::string> deNovo;
    {
      std::lock_guard t(mu_);
      for (auto it = discagens_.begin(); it != discagens_.end();) {
        // Delivered dials stay a while so the dialler can still collect the ticket.
        if (it->second.exp + 60 <= agora) it = discagens_.erase(it);
        else ++it;
      }
      for (auto it = filas_.begin(); it != filas_.end();) {
        auto& f = it->second;
        f.erase(std::remove_if(f.begin(), f.end(), [&](const Item& i) { return i.p.exp <= agora; }),
                f.end());
        bool lapsou = false;
        for (auto& i : f) {
          if (i.reservadoAte != 0 && i.reservadoAte <= agora) {
            i.reservadoAte = 0;
            lapsou = true;
          }
        }
        if (lapsou) deNovo.push_back(it->first);
        if (f.empty()) it = filas_.erase(it);
        else ++it;
      }
      for (auto it = presenca_.begin(); it != presenca_.end();) {
        if (agora - it->second > validadeVivo) it = presenca_.erase(it);
        else ++it;
      }
      for (auto it = ritmo_.begin(); it != ritmo_.end();) {
        auto& r = it->second;
        while (!r.empty() && r.front() <= agora - 60) r.pop_front();
        if (r.empty()) it = ritmo_.erase(it);
        else ++it;
      }
    }
    for (const auto& id : deNovo) avisar(id);
    return {};
  }

 private:
  struct Item {
    PedidoNaFila p;
    int64_t reservadoAte = 0;
  };

  // Outside the lock: the receiver takes requests from this store.
  void avisar(const std::string& id) {
    std::function<void(const std::string&)> a;
    {
      std::lock_guard t(mu_);
      a = aviso_;
    }
    if (a) a(id);
  }

  std::mutex mu_;
  std::function<void(const std::string&)> aviso_;
  int64_t numero_ = 0;
  std::unordered_map<std::string, int64_t> presenca_;
  std::unordered_map<std::string, std::deque<Item>> filas_;
  std::map<std::pair<std::string, std::string>, Discagem> discagens_;
  std::unordered_map<std::string, std::deque<int64_t>> ritmo_;
};

}  // namespace

std::shared_ptr<Estado> NovoEstadoEmMemoria() { return std::make_shared<EstadoEmMemoria>(); }

}  // namespace servidor_id
