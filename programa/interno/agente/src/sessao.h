// One session on the agent, common to both editions. The edition adds its
// checks before `Rodar`, fills its part of the peer configuration in
// `configurarPeer` and decides the release (consent, or the gate).
//
//   Rodar: deadline task --> relay dial --> helper check --> peer --> relay reader
//          --> wait release | end --> notice task, desktop services, video --> end
//   end:   cancel; join tasks; close peer; stop services; LigarChat(none);
//          drop peer; close relay
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agente/agente.h"
#include "agente/controle.h"
#include "conexao/peer.h"
#include "estrada/ola.h"
#include "rele/rele.h"

namespace agente::interno {

// Serialises the sends of every task to the peer and lets the end of the
// session take the peer away from them.
class Canal {
 public:
  void Definir(conexao::Peer* p) {
    std::lock_guard l(mu_);
    peer_ = p;
  }
  comum::Erro Controle(const comum::JsonOrdenado& j);
  comum::Erro Aceite(const std::string& estado);
  comum::Erro Quadro(std::span<const uint8_t> q);
  void Audio(std::span<const uint8_t> a);
  comum::Erro ArquivoTexto(const std::string& t);
  comum::Erro ArquivoBinario(std::span<const uint8_t> q);
  uint64_t ArquivoAcumulado();

 private:
  std::mutex mu_;
  conexao::Peer* peer_ = nullptr;
};

class Sessao {
 public:
  Sessao(const Config& cfg, std::stop_token pai, std::string token, estrada::OlaV2 ola,
         std::string quem, std::string prefixo);
  virtual ~Sessao();

  // Runs the session; an error when it failed to start.
  comum::Erro Rodar();
  // Releases everything in reverse order; idempotent. Editions call it before
  // their own members go.
  void Encerrar();

 protected:
  virtual void configurarPeer(conexao::ConfigPeer& c) = 0;

  void cancelar();
  bool cancelada() const { return fonte_.stop_requested(); }
  std::stop_token token() const { return fonte_.get_token(); }
  // Waits `d` unless the session ends first; true when it ended.
  bool esperar(std::chrono::milliseconds d);
  // Starts a task of the session (nothing once the session is ending).
  void tarefa(std::function<void(std::stop_token)> f);
  // Sends a final refusal state, waits 150 ms, closes the peer and ends.
  void recusar(const std::string& estado);
  // Whether the release may still happen; marks it taken (at most once).
  bool tomarLiberacao();
  // The common release: the host callbacks, "liberado", the signal.
  void liberar(const std::string& codigo, const std::function<void()>& antesDeAvisar,
               bool liberarAntesDoHost);
  std::string modo() const { return mexer_ ? "mexer" : "ver"; }
  comum::Instante agora() const;

  const Config& cfg_;
  std::string token_;
  estrada::OlaV2 ola_;
  std::string quem_;
  std::string prefixo_;
  bool mexer_ = false;
  Permissoes pode_;
  std::atomic<conexao::Peer*> peer_{nullptr};
  std::shared_ptr<Canal> canal_ = std::make_shared<Canal>();
  std::shared_ptr<Controle> controle_;

 private:
  void ler();
  void depoisDaLiberacao();

  std::stop_source fonte_;
  std::optional<std::stop_callback<std::function<void()>>> doPai_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool liberada_ = false;
  bool tomada_ = false;
  bool parando_ = false;
  bool encerrada_ = false;
  std::vector<std::jthread> tarefas_;

  std::unique_ptr<rele::Conexao> rele_;
  std::unique_ptr<conexao::Peer> peerDono_;
  bool comVideo_ = true;
  std::string caminhoHelper_;
  std::atomic<int32_t> preset_{0};
  std::unique_ptr<PortaoAviso> aviso_;
  std::mutex svMu_;
  std::unique_ptr<ServicosDesktop> servicos_;
  bool chatLigado_ = false;
};

// Maker's edition: checks of the hello, then consent once trusted.
comum::Erro umaSessao(std::stop_token pai, std::shared_ptr<const comum::Assinador> chave,
                      const std::string& id, const std::string& token, const Config& cfg,
                      const std::string& quem);

// Distributable edition.
comum::Erro umaSessaoDist(std::stop_token pai, const std::string& id, const std::string& token,
                          const Config& cfg, const std::string& quem,
                          std::shared_ptr<estrada::travaDaSessao> trava);

bool ReleAceito(const Config& cfg, const std::string& rele);

}  // namespace agente::interno
