// The WebRTC engine under Peer: a thin layer over GStreamer's webrtcbin that
// answers one offer, carries encoded video/audio samples and the technician's
// data channels. Nothing GStreamer-specific leaves motor_gst.cpp.
//
//   appsrc(video/x-vp8|vp9|h264) -> rtp*pay(pt of the offer) -> capsfilter -> webrtcbin.sink_0
//   appsrc(audio/x-opus)         -> rtpopuspay(pt of the offer) -> capsfilter -> webrtcbin.sink_1
//
// The video's packets are paced (ritmo.h) on the source's streaming thread,
// at the capsfilter's output, and carry the playout-delay extension asking
// the browser to show each frame as soon as it is whole (when the offer has it).
//
// Every Eventos callback runs on a thread of the stack. After Parar returns no
// callback runs any more and no stack thread is left.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "conexao/peer.h"

namespace conexao::interno {

// A data channel opened by the technician.
class CanalDados {
 public:
  virtual ~CanalDados() = default;
  virtual std::string Rotulo() const = 0;
  virtual bool Aberto() const = 0;
  virtual comum::Erro EnviarTexto(const std::string& texto) = 0;
  virtual comum::Erro EnviarBinario(std::span<const uint8_t> dados) = 0;
  virtual uint64_t Acumulado() const = 0;
  // Set before the handler that received the channel returns.
  struct Tratadores {
    std::function<void(const comum::Bytes&, bool texto)> mensagem;
    std::function<void()> fechou;
    std::function<void()> escoou;  // buffered amount fell below the threshold
    uint64_t limiarEscoou = 0;
  };
  virtual void Tratar(Tratadores t) = 0;
};

struct ConfigMotor {
  std::vector<std::string> stunTurn;
  std::string turnUsuario, turnSenha;
  uint16_t portaMin = 0, portaMax = 0;
  std::vector<std::string> interfacesVPN;
};

using conexao::EstadoEnvio;

struct EventosMotor {
  std::function<void(unsigned mline, const std::string& candidato)> candidato;
  std::function<void(const std::string& estado)> estado;  // "connected", "failed", ...
  std::function<void(std::shared_ptr<CanalDados>)> canal;
  std::function<void()> pedidoQuadroChave;  // PLI or FIR from the technician
};

class Motor {
 public:
  static comum::Resultado<std::unique_ptr<Motor>> Novo(const ConfigMotor& cfg, EventosMotor ev);
  virtual ~Motor() = default;
  // Sets the offer, adds the tracks (`codec` as a MIME type, audio when asked),
  // makes the answer and sets it locally. Gives the answer SDP.
  virtual comum::Resultado<std::string> Responder(const std::string& oferta,
                                                  const std::string& codec, bool audio) = 0;
  virtual comum::Erro AdicionarCandidato(unsigned mline, const std::string& candidato) = 0;
  virtual void EnviarVideo(std::span<const uint8_t> quadro, std::chrono::nanoseconds duracao) = 0;
  virtual void EnviarAudio(std::span<const uint8_t> pacote) = 0;
  // SHA-256 fingerprint text of the certificate the other end presented in
  // DTLS; an error when none was presented (yet).
  virtual comum::Resultado<std::string> ImpressaoRemota() = 0;
  virtual void Parar() = 0;
  // Engines without statistics (test doubles) report nothing known.
  virtual EstadoEnvio Envio() { return {}; }
  // The encoder's rate, from which the video's packets are paced (0: not paced).
  virtual void RitmoVideo(int /*kbps*/) {}
};

// Tests replace the engine (fault injection: a certificate that differs
// from the offer, states on demand). Empty restores webrtcbin.
using FabricaMotor =
    std::function<comum::Resultado<std::unique_ptr<Motor>>(const ConfigMotor&, EventosMotor)>;
void DefinirFabricaMotorParaTestes(FabricaMotor f);

// Payload type the offer gives to an encoding ("VP8", "OPUS"...), or -1.
int TipoDaOferta(std::string_view sdp, const std::string& codificacao);
// The id the offer gives to an RTP header extension, or -1 (ids 1 to 14:
// the one-byte form).
int ExtensaoDaOferta(std::string_view sdp, const std::string& uri);

// Interface filter: a name passes when it contains none of the non-empty
// words, letter case ignored.
bool InterfacePermitida(const std::string& nome, const std::vector<std::string>& palavras);
// "stun:h:p" -> "stun://h:p"; "turn:h:p?x" -> "turn://u:s@h:p?x" (user and
// password percent-encoded); anything else: empty.
std::string UriServidorIce(const std::string& url, const std::string& usuario,
                           const std::string& senha);

}  // namespace conexao::interno
