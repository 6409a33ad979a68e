// Adaptation of the video to the link, beside the encoder ladder: every
// measurement period the peer's feedback (loss and round-trip time from the
// technician's RTCP receiver reports, and how much the agent holds back
// unsent) sets the rate and step the helper is asked for.
//
//   congested (loss, a round trip well above the link's own, a queue that
//   grows): the rate falls to 70% (of what was sent, when that was less); under kKbpsMeioQuadro the frame rate is
//   halved (step 2), under kKbpsMeioTamanho the picture too (step 3).
//   With loss the fall goes at once to 85% of what got through.
//   clear for kAmostrasParaSubir periods in a row (five times that near the
//   rate at which the link last gave way), and kEsperaParaSubir after the
//   last fall: the rate rises by 10%, and the steps come back in reverse
//   order with some margin.
//   Frames too big for the link at full size go at once to half the size
//   (step 3) when the link is congested: an encoder that cannot hold its
//   rate (what it really sent 20% above the rate for two periods, or 30% in
//   one), or frames that each take more than kQuadroLongoMs of the rate to
//   send (it holds the rate only by dropping most frames). Lowering the rate
//   alone takes several periods of delay to get there, and each frame keeps
//   its delay. Full size comes back only
//   after kLimpasParaTamanho clean periods in which half the size sent so
//   little that full size would fit (a quieter screen), so a busy screen
//   does not swing between the sizes.
//   Between the periods every frame counts too (Quadro): kQuadrosLongos
//   frames in a row (key frames aside) that each take more than
//   kQuadroLongoSeguidoMs of the rate to send halve the size at once,
//   congested or not (1920x1080 with the whole screen changing sends frames
//   of 130-240 ms at 4 Mbit/s; 1280x720 sends 60-110 ms, and keeps its
//   size). Such frames are late by themselves, link or no link (the encoder
//   holds the rate only by leaving most frames out), and on a link just
//   above the rate they overflow it in the first second of a busy screen,
//   long before a period's feedback can show it.
//   The preset's rate is always the ceiling.
#pragma once
#include <cstdint>
#include <optional>

namespace video {

struct AmostraRede {
  double perda = -1;     // fraction lost (0..1) in the last reports; < 0 unknown
  double rttMs = -1;     // round-trip time; < 0 unknown
  uint64_t fila = 0;     // bytes held back unsent (media queue and control channel)
  int enviadoKbps = 0;   // the rate really sent in the period; 0 unknown
  int quadrosPorSegundo = 0;  // frames sent in the period, per second; 0 unknown
  int filaMs = 0;        // the longest a frame waited in the pacer (logged only:
                         // it measures the encoder against the pacer, not the link)
};

struct NivelRede {
  int kbps = 0;
  int passo = 1;  // 1 full, 2 half the frame rate, 3 also half the size
  bool operator==(const NivelRede&) const = default;
};

class AdaptacaoRede {
 public:
  static constexpr int kKbpsMinimo = 150;
  static constexpr int kKbpsMeioQuadro = 700;
  static constexpr int kKbpsMeioTamanho = 350;
  static constexpr double kPerdaMaxima = 0.04;
  static constexpr int kAmostrasParaSubir = 3;
  static constexpr int kEsperaParaSubir = 4;  // periods after a fall
  static constexpr int kLimpasParaTamanho = 8;
  static constexpr int kQuadroLongoMs = 100;
  static constexpr int kQuadrosLongos = 4;
  static constexpr int kQuadroLongoSeguidoMs = 120;

  explicit AdaptacaoRede(int teto) : teto_(teto), nivel_{teto, 1} {}
  // One period's sample; gives the level now in force.
  NivelRede Amostrar(const AmostraRede& a);
  // One frame's size, key frames left out (one is big by design, and
  // follows every change of size); gives the level now in force.
  NivelRede Quadro(int64_t bytes);
  // A new ceiling (the preset changed): the rate never passes it.
  void Teto(int kbps);
  const NivelRede& Nivel() const { return nivel_; }
  // True while the link holds the rate below the ceiling.
  bool Limitada() const { return limitada_; }
  // Why the last sample counted as congested ("perda", "atraso", "fila"), or
  // empty.
  const char* Motivo() const { return motivo_; }
  // What holds the video below the preset, for the technician's panel: the
  // congestion's reason, "tamanho" for half the size kept for frames too big
  // for the rate, "recuperando" while the rate climbs back; empty when
  // nothing does.
  const char* Estado() const;

 private:
  int teto_;
  NivelRede nivel_;
  std::optional<double> rttBase_;
  std::optional<uint64_t> filaAntes_;
  bool limitada_ = false;
  bool taxaPresa_ = false;  // the link brought the rate down, and it has not climbed back
  int filaCrescendo_ = 0;
  int limpas_ = 0;
  int desdeQueda_ = 1000;
  int capacidade_ = 0;  // what got through when the link last gave way; 0 unknown
  int excesso_ = 0;     // periods in a row sending well above the rate
  bool meioTamanhoPeloExcesso_ = false;
  int folgaMeioTamanho_ = 0;  // clean periods in a row that would fit full size
  int quadrosLongos_ = 0;     // frames in a row too long for the rate
  const char* motivo_ = "";
};

}  // namespace video
