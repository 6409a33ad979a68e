// The video and audio pumps of an agent session.
//
//   helper --Receber--> Pump --enviar--> video track
//     ^  Ajustar/Keyframe  |  aoStatus / aoMedida --> control channel
//     +--------------------+  key-frame task (PLI/FIR tokens, 30 s timer)
//                             measurement task (every 2 s; also adapts the
//                             rate to the link when the peer reports on it)
//
// The pump is the only reader of its helper; the two companion tasks share
// atomic counters and the helper's (serialised) command interface. Time comes
// from an injectable clock for the ladder and the log period; the companion
// tasks sleep in real time (their periods are parameters, for tests).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/relogio.h"
#include "video/adaptacao.h"
#include "video/contexto.h"
#include "video/sessao.h"

namespace video {

// Bit rate (kbit/s) and ladder for a quality preset.
int KbpsDoPreset(int32_t preset);
// Codec number from the negotiated video codec ("video/VP9" 2, "video/H264" 3,
// anything else 1).
uint8_t CodecDoMime(const std::string& mime);
std::string NomeCodec(int codec);

struct Medida {
  std::string Tipo = "medida";
  std::string Codec;
  int64_t QS = 0;
  int64_t Kbps = 0;
  int64_t KF = 0;
  std::string Fonte;
  int64_t Passo = 1;
  // Only while the pump adapts to the link (left out of the JSON otherwise):
  // the rate the helper is asked for now, and why the link holds it below
  // the preset ("perda", "atraso", "fila"; "" when it does not).
  int64_t Alvo = 0;
  std::string Rede;
};
// {"tipo":"medida","codec":...,"qs":...,"kbps":...,"kf":...,"fonte":...,"passo":...}
// followed by "alvo" and "rede" while the pump adapts to the link.
std::string MedidaJSON(const Medida& m);
// The record for a period's counters (per second).
Medida MontarMedida(int codec, int64_t quadros, int64_t bytes, int64_t chaves, int fonte,
                    int64_t passo, std::chrono::milliseconds periodo = std::chrono::milliseconds(2000));

struct ParametrosPump {
  comum::Relogio* relogio = nullptr;  // null: the system clock
  std::chrono::milliseconds periodoMedida{2000};
  std::chrono::milliseconds periodoKeyframe{30000};
  std::chrono::milliseconds minimoEntreKeyframes{2000};
  std::chrono::milliseconds periodoLog{10000};
};

struct EntradaPump {
  std::function<void()> cancelar;                   // ends the whole session
  SessaoVideo* sv = nullptr;                        // the video helper
  std::function<comum::Erro(comum::Bytes)> enviar;  // one frame -> one sample
  std::function<bool()> avisoVivo;                  // absent: every frame fails the check
  const std::atomic<int32_t>* preset = nullptr;     // shared preset value
  uint8_t codec = 1;
  std::function<void(uint8_t)> aoStatus;            // optional
  std::function<void(const Medida&)> aoMedida;      // optional
  SinalKeyframe* pediKeyframe = nullptr;            // optional
  // Optional: the peer's view of the link, read once a measurement period;
  // with it the rate and step follow the link below the preset (adaptacao.h).
  std::function<AmostraRede()> amostraRede;
  // Optional: told every rate the helper is asked for (the peer paces its
  // packets from it).
  std::function<void(int kbps)> aoAlvo;
};

// Runs until `ctx` ends or the pump ends the session.
void Pump(Contexto& ctx, const EntradaPump& e, const ParametrosPump& p = {});

// Runs until `ctx` ends, the helper fails, the notice check fails or a send
// fails.
void PumpAudio(Contexto& ctx, SessaoVideo& sv, const std::function<comum::Erro(comum::Bytes)>& enviar,
               const std::function<bool()>& avisoVivo);

// Turns audio on and off at the technician's request. Calls come from the
// control-channel task and the session's end; `mu_` makes them sequential.
class ControleAudio {
 public:
  ControleAudio(Contexto& ctx, std::function<std::shared_ptr<SessaoVideo>()> abrir,
                std::function<comum::Erro(comum::Bytes)> enviar, std::function<bool()> avisoVivo,
                std::function<void(bool ligado, const std::string& erro)> aoEstado);
  // Stops audio and waits for the pump tasks.
  ~ControleAudio();
  void Ligar(bool sim);
  void Fechar() { Ligar(false); }

 private:
  void estado(bool ligado, const std::string& erro);

  Contexto& ctx_;
  std::function<std::shared_ptr<SessaoVideo>()> abrir_;
  std::function<comum::Erro(comum::Bytes)> enviar_;
  std::function<bool()> avisoVivo_;
  std::function<void(bool, const std::string&)> aoEstado_;
  std::mutex mu_;
  std::shared_ptr<SessaoVideo> sv_;
  struct Tarefa {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> acabou;
  };
  std::mutex muTarefas_;
  std::vector<Tarefa> tarefas_;
};

// What the pumps feed: the agent's peer, adapted to this.
class DestinoMidia {
 public:
  virtual ~DestinoMidia() = default;
  // One encoded frame as one sample of the video track (dropped silently
  // until the peer is trusted).
  virtual comum::Erro EnviarQuadro(comum::Bytes quadro) = 0;
  // One 20 ms Opus packet to the audio track.
  virtual comum::Erro EnviarAudio(comum::Bytes pacote) = 0;
  // Calls `aoPedido` for every PLI or FIR from the technician's receiver.
  virtual void EscutarPLI(std::function<void()> aoPedido) = 0;
};

// Points a pump's frames at `d` and the receiver's PLI/FIR at `sinal`
// (which must outlive `d`'s listener).
inline void FiarDestino(DestinoMidia& d, SinalKeyframe& sinal, EntradaPump& e) {
  e.enviar = [&d](comum::Bytes q) { return d.EnviarQuadro(std::move(q)); };
  e.pediKeyframe = &sinal;
  d.EscutarPLI([&sinal] { sinal.Sinalizar(); });
}

}  // namespace video
