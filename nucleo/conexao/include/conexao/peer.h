// The agent's end of a remote session: one WebRTC peer connection that answers
// the technician's offer, sends video and sound, receives the technician's data
// channels ("entrada", "controle", "arquivos") and lets nothing through until
// the handshake (and the release by the session) says so.
//
//   created --offer--> answered (tracks, answer, handshake; proof sent in the
//   maker's edition) --connected + handshake trustworthy + DTLS certificate
//   matches the technician's fingerprint--> trusted (AoConfiavel / AoSAS)
//   --Liberar--> released --Fechar--> closed
//
// Flags only change from false to true. Nothing passes in either direction
// before `Liberar` except: the consent messages the session sends on
// "controle", the "eco" echo once trusted, and (distributable edition) the
// password exchange over "controle".
//
// Threads: ProcessarSinal is called by one reader at a time. The WebRTC stack
// calls back on threads of its own; every callback of ConfigPeer may run on
// such a thread and is never called with an internal lock held. Callbacks must
// not destroy the Peer; they may call Fechar. AoFechar runs exactly once, on
// the peer's own closing thread. Destroying the Peer closes it first (and
// waits for AoFechar to return).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "comum/assinador.h"
#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "estrada/chave.h"

namespace conexao {

struct ConfigPeer {
  std::string Sessao;
  std::vector<std::string> StunTurn;
  std::string TurnUsuario, TurnSenha;
  uint16_t PortaMin = 0, PortaMax = 0;
  std::vector<std::string> InterfacesVPN;
  // Maker's edition: signs the agent's proof; the technician keys allowed
  // to prove themselves. Distributable edition: the fixed ID key, which
  // proves the agent's fingerprint (no technician keys).
  std::shared_ptr<const comum::Assinador> Assinador;
  std::vector<estrada::ChavePublica> ChavesTecnico;
  std::vector<std::string> CodecsAjudante;
  std::function<comum::Erro(const std::string&)> EnviarSinal;
  std::function<void(const comum::Bytes&)> AoEntrada;
  std::function<void(const std::string& tipo, const std::string& json)> AoControle;
  std::function<void(const comum::Bytes&, bool texto)> AoArquivos;
  std::function<void(const std::string& codigo, const std::string& codec)> AoConfiavel;
  std::function<void()> AoFechar;
  bool Distribuivel = false;
  std::function<std::string(std::string_view tipo)> SenhaCPace;
  std::function<void(const std::string& codigo)> AoSAS;
  std::function<void(bool ok)> AoSenha;
  std::function<void()> AoSemSenha;
  // Time allowed from creation to trust (tests shorten it).
  std::chrono::milliseconds PrazoConfianca{15'000};
};

// What the link does to what we send, from the technician's RTCP receiver
// reports (the worst of the media streams) and our own queues.
struct EstadoEnvio {
  double perda = -1;   // fraction of the packets sent since the last reading that the
                       // reports count lost; < 0 none yet
  double rttMs = -1;   // round-trip time; < 0 none yet
  uint64_t fila = 0;   // bytes waiting: video source queue and the control channel
  int filaMs = 0;      // how long the oldest video frame has waited to leave
};

// Video codecs of the offer's video sections ("video/VP9", "video/VP8",
// "video/H264"), first appearance order; whether it has Opus audio.
std::vector<std::string> CodecsDaOferta(std::string_view sdp);
bool OfertaTemAudio(std::string_view sdp);
// The codec the agent sends: "video/H264", then "video/VP8" when both ends
// have it; else the first of the offer the helper has; else the error
// "nenhum codec em comum com o técnico".
comum::Resultado<std::string> EscolherCodec(const std::vector<std::string>& daOferta,
                                            const std::vector<std::string>& ajudante);
// "sha-256 AB:CD:..." of a DER certificate.
std::string ImpressaoDeCertificadoDER(std::span<const uint8_t> der);

class Peer {
 public:
  static comum::Resultado<std::unique_ptr<Peer>> NovoPeer(ConfigPeer cfg);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One raw signal from the relay; an error ends the session (the caller
  // logs it and closes the peer).
  comum::Erro ProcessarSinal(std::string_view bruto);
  struct Liberacao {
    std::string codigo, codec;
  };
  Liberacao Liberar();
  bool EsperarControle(std::chrono::milliseconds prazo);
  comum::Erro EnviarControle(const comum::Json& valor);
  comum::Erro EnviarAceite(const std::string& estado, const std::string& motivo);
  comum::Erro EnviarAudioEstado(bool ligado, const std::string& erro);
  void EnviarQuadro(std::span<const uint8_t> quadro);
  void EnviarAudio(std::span<const uint8_t> pacote);
  bool TemAudio() const;
  std::string CodecEscolhido() const;
  std::string ImpDoTecnico() const;
  // Blocks until `parar` is requested or the peer closes; calls `aoPedido`
  // for every picture loss indication or full intra request of the
  // technician.
  void EscutarPLI(std::stop_token parar, const std::function<void()>& aoPedido);
  // Writes on "arquivos" (when the session set AoArquivos and the channel is
  // open), only after release.
  comum::Erro EnviarArquivoBinario(std::span<const uint8_t> dados);
  comum::Erro EnviarArquivoTexto(const std::string& texto);
  // Bytes written on "arquivos" and not yet sent (0 when it is not open).
  uint64_t AcumuladoArquivos() const;
  // Loss, round trip and queues now (a round trip to the stack's thread).
  EstadoEnvio Envio() const;
  // The rate the video encoder is given (kbit/s); the video's packets leave
  // paced from it (0: as they come).
  void RitmoVideo(int kbps);
  // "direto", "stun", "rele" or "" from the candidate counters, and a sentence.
  std::string Caminho() const;
  std::string DescreverCaminho() const;
  void Fechar();

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace conexao
