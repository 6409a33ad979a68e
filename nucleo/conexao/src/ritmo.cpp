#include "ritmo.h"

#include <algorithm>

namespace conexao::interno {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Ritmador::Tempo Ritmador::Reservar(size_t bytes, Tempo agora) {
  if (kbps_ <= 0) return agora;
  if (!fila_.empty() && agora - fila_.front() > kEsperaMaxima) {
    fichas_ = 0;  // what leaves now is not owed later
    ultimo_ = agora;
    return agora;
  }
  const double porSegundo = kbps_ * 1000.0 / 8 * kFator;
  const double rajada = std::max<double>(kRajadaMinima, porSegundo * duration<double>(kRajada).count());
  // Tokens are counted in bytes, so a new rate applies from now on to what
  // is owed. A packet leaves once the bucket holds its size (a full bucket
  // for one larger than the bucket, which then leaves it in debt).
  const Tempo t = std::max(agora, ultimo_);
  fichas_ = std::min(rajada, fichas_ + duration<double>(t - ultimo_).count() * porSegundo);
  const double precisa = std::min(rajada, static_cast<double>(bytes));
  Tempo saida = t;
  if (fichas_ < precisa) {
    saida += duration_cast<nanoseconds>(duration<double>((precisa - fichas_) / porSegundo));
    fichas_ = precisa;
  }
  fichas_ -= static_cast<double>(bytes);
  ultimo_ = saida;
  return saida;
}

void Ritmador::Saiu(Tempo agora) {
  if (fila_.empty()) return;
  pior_ = std::max(pior_, agora - fila_.front());
  fila_.pop_front();
}

milliseconds Ritmador::TomarEspera(Tempo agora) {
  auto r = pior_;
  pior_ = {};
  if (!fila_.empty()) r = std::max(r, agora - fila_.front());
  return duration_cast<milliseconds>(std::max(r, Tempo::duration{}));
}

}  // namespace conexao::interno
