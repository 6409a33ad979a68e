// The agent service: keeps this computer reachable at the ID server, takes
// connection requests one at a time and runs each as a remote session.
//
//   Rodar: register --> keep-alive (20 s) | poll --hello--> umaSessao --> AoFimSessao --> poll
//                         ^ an unknown ID/secret answer registers again
//
//   session: verify hello --> dial relay --> peer --trusted--> consent (maker's)
//            or gate (distributable: consent / password / either)
//            --"liberado"--> desktop services, notice check --> ended
//
// A session ends at the hello's `fim`, on a refused consent, when the peer or
// the relay closes or fails, when the notice is no longer alive, when the
// video gives up, or when the service is stopped. Everything the session made
// is released in reverse order; afterwards `AoFimSessao` runs and polling
// resumes.
//
// Threads: every callback of Config may be called from a task of the service
// (the loop, a session, a peer callback thread); none is called with a lock of
// ours held. `PedirAceite` may block; it must return soon after its stop token
// is stopped (the session that asked is gone: withdraw the question).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "comum/assinador.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "comum/relogio.h"
#include "estrada/ola.h"
#include "nahora/nahora.h"

namespace agente {

// The consent answer.
enum class Aceite : int { Aceito = 0, Recusado = 1, SemResposta = 2 };

using Permissoes = estrada::Permissoes;

// What a released session hands its desktop services.
// The peer's view of the link for the video pump: loss and round trip from
// the technician's receiver reports, bytes held back unsent.
struct EstadoRede {
  double perda = -1;  // < 0: no report yet
  double rttMs = -1;
  uint64_t fila = 0;
  int filaMs = 0;  // how long the oldest frame has waited to leave
};

struct ContextoSessao {
  bool mexer = false;
  Permissoes pode;
  bool comVideo = true;      // false: the helper was refused; run without image
  std::string caminhoHelper;
  std::string codec;         // the codec the peer chose ("video/VP8", ...)
  bool temAudio = false;     // the peer offered an audio track
  // Sends one control message to the technician (errors: channel not open).
  std::function<comum::Erro(const comum::JsonOrdenado&)> enviarControle;
  // One encoded frame; dropped (no error) while the notice has not been
  // confirmed yet.
  std::function<comum::Erro(std::span<const uint8_t>)> enviarQuadro;
  std::function<void(std::span<const uint8_t>)> enviarAudio;
  // For the video pump and the audio control: false only when the session
  // must end (frames are dropped, not fatal, during the notice's grace).
  std::function<bool()> avisoVivo;
  // Blocks until `parar` or the peer closes; calls the function per key-frame
  // request of the technician.
  std::function<void(std::stop_token, const std::function<void()>&)> escutarPLI;
  // The quality preset written by the control channel.
  const std::atomic<int32_t>* preset = nullptr;
  // The link as the peer sees it now (absent: the video ignores the link).
  std::function<EstadoRede()> estadoRede;
  // The video rate the encoder is asked for (kbit/s): the peer paces its
  // packets from it.
  std::function<void(int kbps)> ritmoVideo;
  // Ends the session.
  std::function<void()> encerrar;
  // The "arquivos" channel: a text message, a binary frame, and the bytes
  // written on it not yet sent.
  std::function<comum::Erro(const std::string&)> arquivoTexto;
  std::function<comum::Erro(std::span<const uint8_t>)> arquivoBinario;
  std::function<uint64_t()> arquivoAcumulado;
  // "acao_resultado" to the technician.
  std::function<void(const std::string& acao, bool ok, const std::string& erro)> reportarAcao;
  // The privacy curtain went on or off (Config::AoPrivacidade).
  std::function<void(bool)> aoPrivacidade;
  // Windows of this program kept above the curtain (Config::JanelaProtegida).
  uint64_t janelaProtegida = 0;
};

// Video, sound, input, clipboard, watchers and curtain of one released
// session. Made at release (through Config::Servicos) and destroyed after the
// peer is closed (the end releases in reverse order); the destructor stops
// everything it started.
class ServicosDesktop {
 public:
  virtual ~ServicosDesktop() = default;
  // Runs the video pump until `parar` or until it gives up (the session then
  // ends). Returns false at once when this session has no video.
  virtual bool RodarVideo(std::stop_token parar) = 0;
  // One input event ("entrada" channel, or "colar"/"acao_*" from control).
  virtual void Entrada(const std::string& tipo, const std::string& corpo) = 0;
  // The technician's audio button (permission already checked).
  virtual void LigarAudio(bool ligar) = 0;
  // One message of the "arquivos" channel, on the channel's thread.
  virtual void Arquivos(std::span<const uint8_t> msg, bool texto) {}
  // The technician's monitor choice: a number of the monitor map, or 255 for
  // all of them (video, pointer mapping and the map's "monitor" follow).
  virtual void EscolherMonitor(int n) {}
};

// The ID server as the loop sees it (both editions' clients fit).
class ClienteID {
 public:
  virtual ~ClienteID() = default;
  virtual std::string ID() const = 0;
  virtual comum::Erro Vivo(std::stop_token ctx) const = 0;
  struct Pedido {
    std::string ola, quem;  // empty ola: no request
  };
  virtual comum::Resultado<Pedido> Pedir(std::stop_token ctx) const = 0;
};

struct Config {
  std::string Base;
  // Maker's edition: the key to register with; none makes a fresh one per
  // start of Rodar.
  std::shared_ptr<const nahora::ChaveEfemera> Chave;
  std::string CaminhoHelper;
  std::function<comum::Erro(const std::string& caminho)> ConferirHelper;
  std::function<void(const std::string& id)> AoID;
  std::function<Aceite(const std::string& quem, const std::string& codigo, std::stop_token retirar)>
      PedirAceite;
  std::function<void(const std::string& quem, const std::string& codigo, const std::string& modo)>
      AoSessao;
  std::function<bool()> AvisoVivo;
  std::function<void()> AoFimSessao;
  std::function<void(bool)> AoGravando;
  std::function<void(bool)> AoPrivacidade;
  // The agent's main window (a native window id), kept above the privacy
  // curtain; 0: none.
  uint64_t JanelaProtegida = 0;
  std::function<void(bool)> AoEntradaBloqueada;  // reserved; never called
  std::function<void(bool)> AoAudio;
  std::function<void(const std::string& texto)> AoChat;
  // On release with a sender (text -> sent or not); at the end with none.
  std::function<void(std::function<bool(const std::string&)>)> LigarChat;
  // Desktop services of a released session; absent: no image, input dropped.
  std::function<std::unique_ptr<ServicosDesktop>(const ContextoSessao&)> Servicos;

  bool Distribuivel = false;
  std::shared_ptr<const comum::Assinador> AssinadorID;
  std::function<std::string()> Politica;
  std::function<std::string(std::string_view tipo)> Senha;
  std::function<bool()> PodeMexer;
  std::function<Permissoes()> PermissoesLocais;
  std::function<bool(const std::string& id)> ListaPermitida;

  // Set-up of the service itself (the program keeps the defaults).
  // The ID server client; default: nahora / idfixo with the pinned TLS.
  // Called again when the server no longer knows this agent.
  std::function<comum::Resultado<std::unique_ptr<ClienteID>>(std::stop_token)> NovoCliente;
  comum::Relogio* Relogio = nullptr;  // hello times and attempt locks; null: system
  std::chrono::milliseconds Vivo{20'000};
  std::chrono::milliseconds PausaPedido{2'000};
  std::chrono::milliseconds PedidoLongo{5'000};
  // Time a released session waits for the notice to be confirmed once.
  std::chrono::milliseconds GraceAviso{10'000};
  std::chrono::milliseconds PeriodoAviso{1'000};
  // Distributable edition: time to decide after the code is known.
  std::chrono::milliseconds PrazoDecisao{60'000};
  // Time from the peer's creation to trust.
  std::chrono::milliseconds PrazoConfianca{15'000};
  // The peer's port range 50000-50019; false lets the stack pick (tests).
  bool FaixaPortas = true;
  // Relay list the hello is checked against; empty: the compiled list.
  std::vector<std::string> Reles;
};

// Runs until `ctx` stops; returns the registration error, or an empty error
// once stopped.
comum::Erro Rodar(std::stop_token ctx, Config cfg);

// The technician keys of a hello (entries that fail are skipped).
std::vector<estrada::ChavePublica> chavesDoTecnico(const std::vector<estrada::TecDisp>& tec);

// Directory of the running executable + "zav-video.exe"; just the name when
// unknown.
std::string caminhoHelperPadrao();

// "123 456" for a 6-character code; anything else unchanged.
std::string CodigoLegivel(const std::string& codigo);

}  // namespace agente
