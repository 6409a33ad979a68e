// The share of our packets the link lost in a measurement period, from the
// counts the technician's receiver reports carry since the start (packets
// lost) and our own (packets sent). The reports' own "fraction lost" covers
// only the interval since the report before, which may be a few packets
// long: one report right after a burst can say 87% while 7 packets were
// lost, and would bring the video to its floor.
#pragma once
#include <algorithm>
#include <cstdint>

namespace conexao::interno {

struct ContagemEnvio {
  uint64_t enviados = 0;  // RTP packets sent, every stream
  int64_t perdidos = 0;   // lost, as the last reports count them
  bool relatado = false;  // a receiver report came
};

// The fraction lost between two counts; < 0 when nothing was sent or no
// report came.
inline double PerdaEntre(const ContagemEnvio& antes, const ContagemEnvio& agora) {
  if (!agora.relatado || agora.enviados <= antes.enviados) return -1;
  // A repaired packet counted lost before lowers the count (never below 0).
  const int64_t perdidos = std::max<int64_t>(0, agora.perdidos - antes.perdidos);
  return std::min(1.0, static_cast<double>(perdidos) / static_cast<double>(agora.enviados - antes.enviados));
}

}  // namespace conexao::interno
