#include "video/adaptacao.h"

#include <algorithm>

namespace video {

namespace {
// A round trip counts as grown when it passes the link's own (the lowest
// seen) by this much: queues in the path are filling.
double rttLimite(double base) { return base + std::max(150.0, base); }
// A queue of unsent bytes counts when it grew for two periods and holds more
// than this (a few frames).
constexpr uint64_t kFilaMinima = 64 * 1024;
// Sending above the rate by 20% for two periods, or by 30% in one, counts as
// an encoder that cannot hold it (at full 1920x1080 with the whole screen
// changing it sends 1.2-1.4 times its rate, period after period).
bool acima(int enviado, int kbps, int por100) { return enviado > 0 && enviado * 100 > kbps * por100; }
// Half the size carries about a third of the bits of full size for the same
// picture: full size fits when half of it sends under a third of the rate.
constexpr int kTamanhoCabe = 3;
}  // namespace

const char* AdaptacaoRede::Estado() const {
  if (!limitada_) return "";
  if (*motivo_) return motivo_;
  if (meioTamanhoPeloExcesso_ && nivel_.kbps >= teto_) return "tamanho";
  return "recuperando";
}

NivelRede AdaptacaoRede::Quadro(int64_t bytes) {
  // bits = kbit/s x ms: a frame is long when it holds more bits than the
  // rate sends in kQuadroLongoSeguidoMs.
  const bool longo = bytes * 8 > static_cast<int64_t>(kQuadroLongoSeguidoMs) * nivel_.kbps;
  quadrosLongos_ = longo ? quadrosLongos_ + 1 : 0;
  if (nivel_.passo < 3 && quadrosLongos_ >= kQuadrosLongos) {
    nivel_.passo = 3;
    meioTamanhoPeloExcesso_ = true;
    folgaMeioTamanho_ = 0;
    limitada_ = true;
  }
  return nivel_;
}

void AdaptacaoRede::Teto(int kbps) {
  // A rate the link holds down stays (under the new ceiling); a rate free of
  // the link follows the preset both ways.
  teto_ = kbps;
  nivel_.kbps = taxaPresa_ ? std::min(nivel_.kbps, teto_) : teto_;
}

NivelRede AdaptacaoRede::Amostrar(const AmostraRede& a) {
  if (a.rttMs >= 0) {
    // The base follows the lowest round trip, and creeps up slowly so that a
    // route that changed for good is learnt again.
    rttBase_ = rttBase_ ? std::min(*rttBase_ * 1.02 + 1, a.rttMs) : a.rttMs;
  }
  filaCrescendo_ = filaAntes_ && a.fila > *filaAntes_ && a.fila > kFilaMinima ? filaCrescendo_ + 1 : 0;
  filaAntes_ = a.fila;

  excesso_ = acima(a.enviadoKbps, nivel_.kbps, 120) ? excesso_ + 1 : 0;
  motivo_ = "";
  if (a.perda > kPerdaMaxima) motivo_ = "perda";
  else if (a.rttMs >= 0 && rttBase_ && a.rttMs > rttLimite(*rttBase_)) motivo_ = "atraso";
  else if (filaCrescendo_ >= 2) motivo_ = "fila";
  desdeQueda_++;

  if (*motivo_) {
    limpas_ = 0;
    folgaMeioTamanho_ = 0;
    // The rate alone brings an encoder that overshoots it down too slowly:
    // the link overflows while it falls. Half the size holds the rate.
    const bool quadroLongo =
        a.quadrosPorSegundo > 0 && static_cast<int64_t>(a.enviadoKbps) * 1000 >
                                       static_cast<int64_t>(kQuadroLongoMs) * nivel_.kbps * a.quadrosPorSegundo;
    if (nivel_.passo < 3 && (quadroLongo || excesso_ >= 2 || acima(a.enviadoKbps, nivel_.kbps, 130))) {
      nivel_.passo = 3;
      meioTamanhoPeloExcesso_ = true;
      limitada_ = true;
    }
    // One fall per period; the next reports still carry the old loss, so a
    // fall waits for one clean period before another.
    if (desdeQueda_ >= 2) {
      desdeQueda_ = 0;
      limitada_ = true;
      // From what was really sent when that was less (a screen that
      // changes little never reaches its target).
      int base = a.enviadoKbps > 0 ? std::min(nivel_.kbps, a.enviadoKbps) : nivel_.kbps;
      int novo = base * 7 / 10;
      // With loss, what got through is about base x (1 - loss): a link far
      // slower than the rate is met at once, not in several halvings.
      if (a.perda > kPerdaMaxima) {
        const int passou = static_cast<int>(base * (1 - std::min(a.perda, 0.9)));
        novo = std::min(novo, passou * 85 / 100);
        capacidade_ = passou;
      } else {
        capacidade_ = base;
      }
      nivel_.kbps = std::max(kKbpsMinimo, novo);
      taxaPresa_ = true;
      if (nivel_.kbps < kKbpsMeioTamanho) nivel_.passo = 3;
      else if (nivel_.kbps < kKbpsMeioQuadro) nivel_.passo = std::max(nivel_.passo, 2);
    }
    return nivel_;
  }
  if (meioTamanhoPeloExcesso_) {
    folgaMeioTamanho_ = a.enviadoKbps > 0 && a.enviadoKbps * kTamanhoCabe <= nivel_.kbps
                            ? folgaMeioTamanho_ + 1
                            : 0;
    if (folgaMeioTamanho_ >= kLimpasParaTamanho) {
      folgaMeioTamanho_ = 0;
      meioTamanhoPeloExcesso_ = false;
      // Back to the step the rate alone calls for.
      nivel_.passo = nivel_.kbps < kKbpsMeioTamanho ? 3 : nivel_.kbps < kKbpsMeioQuadro ? 2 : 1;
      limitada_ = nivel_.kbps < teto_ || nivel_.passo > 1;
      return nivel_;
    }
  }
  // Near the rate at which the link last gave way, rises wait five times
  // as long: a link that is just full would otherwise be probed every few
  // seconds, each time with a burst of delay.
  const bool perto = capacidade_ > 0 && nivel_.kbps >= capacidade_ * 9 / 10;
  const int espera = perto ? 5 * kAmostrasParaSubir : kAmostrasParaSubir;
  if (++limpas_ < espera || desdeQueda_ < kEsperaParaSubir) return nivel_;
  limpas_ = 0;
  if (perto) capacidade_ = 0;  // held for long enough: the link may have grown
  if (nivel_.kbps < teto_) nivel_.kbps = std::min(teto_, std::max(nivel_.kbps + 50, nivel_.kbps * 11 / 10));
  if (nivel_.kbps >= teto_) taxaPresa_ = false;
  // The steps come back with a margin over the rate that brought them (a
  // size halved for the encoder's excess only as above).
  if (!meioTamanhoPeloExcesso_) {
    if (nivel_.passo == 3 && nivel_.kbps >= kKbpsMeioTamanho * 3 / 2) nivel_.passo = 2;
    else if (nivel_.passo == 2 && nivel_.kbps >= kKbpsMeioQuadro * 3 / 2) nivel_.passo = 1;
  }
  limitada_ = nivel_.kbps < teto_ || nivel_.passo > 1;
  return nivel_;
}

}  // namespace video
