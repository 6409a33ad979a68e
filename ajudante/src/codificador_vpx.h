// VP8/VP9 real-time encoding of BGRX frames (libyuv for the I420 step).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace ajudante {

// Encoder threads for a screen of this size on a machine with `nucleos`
// cores: more pixels earn more threads, and one core always stays free for
// capture and the agent's peer.
int ThreadsDoCodificador(int largura, int altura, unsigned nucleos);

// Share of the bit rate a key frame may take, in percent of an average
// frame at `quadrosPorSegundo`: a key frame is bounded to `kMsChave` of the
// link's time.
inline constexpr unsigned kMsChave = 300;
unsigned PctMaximoChave(int quadrosPorSegundo);

class CodificadorVpx {
 public:
  using AoQuadro = std::function<void(std::span<const uint8_t> quadro, bool chave)>;

  CodificadorVpx();
  ~CodificadorVpx();
  // codec: 1 VP8, 2 VP9. passo: 1 normal, 2 lighter (the caller also halves
  // the frame rate), 3 as 2 at half the width and height. threads: encoder
  // threads, 0 chooses from the size and the machine's cores.
  // quadrosPorSegundo: the caller's frame rate at this step.
  bool Iniciar(int codec, int largura, int altura, unsigned kbps, int passo, int threads,
               std::string* erro, int quadrosPorSegundo = 30);
  bool Iniciado() const;
  int Codec() const { return codec_; }
  int Threads() const;
  // Size of the encoded picture (half the screen at step 3).
  int LarguraCodificada() const;
  int AlturaCodificada() const;
  void AjustarKbps(unsigned kbps);
  // A change to or from step 3 needs a new Iniciar.
  void AjustarPasso(int passo, int quadrosPorSegundo);
  // Converts one BGRX frame and encodes it; `ao` receives every encoded frame
  // (none when the rate control drops this one). pts and duration in ms.
  bool Codificar(const uint8_t* bgrx, int passoLinha, bool forcarChave, int64_t ptsMs,
                 unsigned duracaoMs, const AoQuadro& ao);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int codec_ = 0;
};

}  // namespace ajudante
