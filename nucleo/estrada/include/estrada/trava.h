// Attempt locks against password guessing, and the chat limiter.
//
// A TravaTentativas lets `livres` failures through; after that every attempt
// waits 30 s after the last failure, doubling per further failure, at most
// one hour. Permission is never consumed: only Falhou counts. The
// distributable agent keeps one lock per dialling computer (5 free failures)
// and one general lock (25) in a travasDoAlvo, and hands each session a
// duasTravas of the dialler's and the general lock.
//
// Every lock has its own mutex; travasDoAlvo takes its map mutex, then (in
// `de`, while pruning) an entry's mutex, never two entries at once.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comum/relogio.h"

namespace estrada {

constexpr std::chrono::seconds kPrimeiraEspera{30};
constexpr std::chrono::seconds kEsperaMaxima{3600};
constexpr int kLivresPorDiscador = 5;
constexpr int kLivresGeral = 25;
constexpr size_t kPodaTravas = 500;

struct Permissao {
  bool permitido = true;
  comum::Duracao espera{0};  // remaining wait when not permitted
};

class TravaTentativas {
 public:
  explicit TravaTentativas(int livres) : livres_(livres) {}
  Permissao Permite(comum::Instante agora) const;
  void Falhou(comum::Instante agora);
  void Acertou();
  int Falhas() const;
  // Failures still free before the waits begin (0 once they have).
  int Restam() const;

 private:
  mutable std::mutex mu_;
  int livres_;
  int falhas_ = 0;
  comum::Instante ultima_{};
};

// What a distributable session receives.
// What a refused dialler is told after a failure: the failures still free,
// and the wait now imposed (0 while free failures remain).
struct SituacaoDaTrava {
  int restam = 0;
  comum::Duracao espera{0};
};

class travaDaSessao {
 public:
  virtual ~travaDaSessao() = default;
  virtual void Acertou() = 0;
  virtual void Falhou(comum::Instante agora) = 0;
  virtual SituacaoDaTrava Situacao(comum::Instante agora) const { return {}; }
};

// The dialler's lock and the general lock: a failure or a success applies
// to both.
class duasTravas : public travaDaSessao {
 public:
  duasTravas(std::shared_ptr<TravaTentativas> dele, std::shared_ptr<TravaTentativas> geral)
      : dele_(std::move(dele)), geral_(std::move(geral)) {}
  void Acertou() override;
  void Falhou(comum::Instante agora) override;
  // The fewer free failures and the longer wait of the two.
  SituacaoDaTrava Situacao(comum::Instante agora) const override;

 private:
  std::shared_ptr<TravaTentativas> dele_;
  std::shared_ptr<TravaTentativas> geral_;
};

class travasDoAlvo {
 public:
  travasDoAlvo();
  // The dialler's lock, made on first use. When the map already holds
  // kPodaTravas or more entries, entries without failures are deleted first.
  std::shared_ptr<TravaTentativas> de(const std::string& quem);
  // Allowed only when both the dialler's and the general lock allow; the
  // wait is then the larger of the two.
  Permissao Permite(const std::string& quem, comum::Instante agora);
  // The pair handed to a session of this dialler.
  std::unique_ptr<duasTravas> Travas(const std::string& quem);
  size_t Tamanho() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TravaTentativas>> por_;
  std::shared_ptr<TravaTentativas> geral_;
};

// At most five chat messages per second in one direction. A message exactly
// one second after the oldest one counted passes.
class FreioChat {
 public:
  explicit FreioChat(const comum::Relogio& relogio = comum::RelogioDoSistema())
      : relogio_(relogio) {}
  // Whether one more message may pass now; if so, it is counted.
  bool Cabe();

 private:
  const comum::Relogio& relogio_;
  std::mutex mu_;
  std::deque<comum::Instante> quando_;
};

}  // namespace estrada
