// The helper manager: starts zav-video with pipes (or uses a stream given by
// `conectar`), forwards its standard error to our log, reads its packets and
// writes its commands.
//
// Threads: one reader (`Receber`) at a time; commands, `Fechar`, `Reabrir`
// and the destructor may come from any thread (`mu_` serialises writes and
// the replacement of the pipes). `Reabrir` is called by the reader itself.
//
// What runs is exactly what was read: `subir` reads `caminho` once, hands the
// bytes to `conferir` (when set) and runs those bytes from memory.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "plataforma/processo_ajudante.h"
#include "video/sessao.h"

namespace video {

// Read end behind a buffer of fixed size.
class LeitorBuffer {
 public:
  LeitorBuffer(std::shared_ptr<plataforma::Leitor> fonte, size_t tamanho);
  // Fills `destino` completely. End of stream before the first byte gives
  // ErrEOF; after it, ErrEOFInesperado.
  comum::Erro LerExato(std::span<uint8_t> destino, plataforma::PrazoFluxo prazo);

 private:
  std::shared_ptr<plataforma::Leitor> fonte_;
  std::vector<uint8_t> buf_;
  size_t ini_ = 0, fim_ = 0;
};

inline const comum::Erro ErrEOF = comum::Erro::Sentinela("EOF");
inline const comum::Erro ErrEOFInesperado = comum::Erro::Sentinela("unexpected EOF");
inline const comum::Erro ErrPipeFechado = comum::Erro::Sentinela("io: read/write on closed pipe");

struct FluxoConectado {
  std::shared_ptr<plataforma::Leitor> leitor;      // the helper's output
  std::shared_ptr<plataforma::Escritor> escritor;  // the helper's input
};

class GerenteVideo : public SessaoVideo {
 public:
  static constexpr size_t kTamBuffer = 1 << 20;

  // Full path of the helper; empty means there is none.
  std::string caminho;
  // Alternative transport: when set, `subir` uses this stream instead of
  // starting a process.
  std::function<comum::Resultado<FluxoConectado>()> conectar;
  std::vector<std::string> args;
  // Account to start the helper under; only 0 (our own) is supported here.
  uintptr_t token = 0;
  // Checks the bytes about to be run (digest of an installed helper); empty
  // in development builds.
  std::function<comum::Erro(std::span<const uint8_t>)> conferir;
  // A packet (header and body) must arrive within this time; a helper that
  // stays silent longer is treated as failed. zav-video sends an empty status
  // packet every second while the screen is still.
  std::chrono::milliseconds prazoPacote{10000};
  // Word for the log ("vídeo" or "áudio").
  std::string qual = "vídeo";

  GerenteVideo() = default;
  ~GerenteVideo() override;
  GerenteVideo(const GerenteVideo&) = delete;
  GerenteVideo& operator=(const GerenteVideo&) = delete;

  comum::Erro Ajustar(uint8_t codec, int passo, int kbps) override;
  void Fechar() override;
  comum::Erro Keyframe() override;
  // Remembered, and sent again to a helper started by `Reabrir`.
  comum::Erro EscolherMonitor(uint8_t monitor) override;
  comum::Erro Reabrir() override;
  comum::Resultado<Pacote> Receber() override;

  comum::Erro subir();
  void matar();
  comum::Erro ctrl(std::span<const uint8_t> comando);
  // Process id of the running helper, 0 when none or connected (tests).
  int Pid();

 private:
  std::mutex mu_;
  std::unique_ptr<plataforma::ProcessoFilho> cmd_;
  std::shared_ptr<plataforma::Escritor> ent_;
  std::shared_ptr<LeitorBuffer> sai_;
  std::array<uint8_t, 8> cab_{};
  std::atomic<int> monitor_{-1};  // -1: never chosen
};

// Starts the helper; logs "helper de %s não subiu: %v" and gives nullptr when
// it cannot (or when `caminho` is empty).
std::shared_ptr<SessaoVideo> abrir(std::shared_ptr<GerenteVideo> g, const std::string& qual);

// Logs every non-empty line of the helper's standard error as
// "zav-video: <line>" until the stream ends. Lines longer than 65,536 bytes
// are cut (the rest of the line is read and dropped), so a chatty helper
// never blocks on a full pipe.
void encaminharStderr(std::shared_ptr<plataforma::Leitor> erros);

}  // namespace video
