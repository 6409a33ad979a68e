// Three small loops that tell the technician what changes on the machine,
// over the control channel, each as its own task for the life of a session:
//  - Monitores: the monitor layout, at start and then every 5 s, sent only
//    when its JSON text changes;
//  - Area: the clipboard text, checked every second, sent only when it
//    changed (texts pasted by the technician are marked in the detector);
//    a copy of files is left to the file channel;
//  - Cursor: the local pointer relative to the primary monitor, sampled every
//    100 ms, sent on a change of at least 1/10,000 or of visibility.
// Each returns when `parar` is requested. Errors skip a round silently.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "area/detector.h"
#include "comum/json.h"
#include "plataforma/area.h"
#include "tela/tela.h"

namespace vigia {

inline constexpr size_t kMaxMonitores = 16;
inline constexpr size_t kMaxTextoArea = 262144;

// The control channel (implemented by the peer).
class Controle {
 public:
  virtual ~Controle() = default;
  virtual comum::Erro EnviarControle(const comum::JsonOrdenado& valor) = 0;
};

// Waits `d` or until `parar` is requested; false when stopped. Tests replace
// it to step the loops.
using Esperar = std::function<bool(std::stop_token parar, std::chrono::milliseconds d)>;
bool EsperarDeVerdade(std::stop_token parar, std::chrono::milliseconds d);

void Monitores(std::stop_token parar, Controle& c, tela::Tela& t, const Esperar& esperar = EsperarDeVerdade);
void Area(std::stop_token parar, Controle& c, plataforma::AreaTexto& area, area::Detector& det,
          const Esperar& esperar = EsperarDeVerdade);
void Cursor(std::stop_token parar, Controle& c, tela::Tela& t, const Esperar& esperar = EsperarDeVerdade);

// The monitors message, or none when the list cannot be read.
std::optional<comum::JsonOrdenado> MensagemMonitores(tela::Tela& t);

struct PosicaoCursor {
  double nx = 0, ny = 0;
  bool visivel = false;
};
// The pointer relative to the primary monitor (or the virtual desktop when
// the primary is unknown); none when the position cannot be read.
std::optional<PosicaoCursor> LerPosicaoCursor(tela::Tela& t);

}  // namespace vigia
