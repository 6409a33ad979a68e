#include "vigia/vigia.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace vigia {

using namespace std::chrono_literals;

bool EsperarDeVerdade(std::stop_token parar, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, parar, d, [] { return false; });
  return !parar.stop_requested();
}

std::optional<comum::JsonOrdenado> MensagemMonitores(tela::Tela& t) {
  auto lista = t.Monitores();
  if (!lista.Ok()) return std::nullopt;
  if (lista->size() > kMaxMonitores) lista->resize(kMaxMonitores);
  comum::JsonOrdenado monitores = comum::JsonOrdenado::array();
  for (const auto& m : *lista) monitores.push_back(tela::MonitorParaJSON(m));
  return comum::JsonOrdenado{{"tipo", "monitores"},
                             {"monitores", monitores},
                             {"monitor", t.MonitorMostradoNome(*lista)},
                             {"todos", true}};
}

void Monitores(std::stop_token parar, Controle& c, tela::Tela& t, const Esperar& esperar) {
  std::string ultimo;
  do {
    if (auto m = MensagemMonitores(t)) {
      std::string texto = comum::EscreverJSON(*m);
      if (texto != ultimo) {
        ultimo = texto;
        c.EnviarControle(*m);
      }
    }
  } while (esperar(parar, 5000ms));
}

void Area(std::stop_token parar, Controle& c, plataforma::AreaTexto& area, area::Detector& det,
          const Esperar& esperar) {
  uint64_t seq = area.Sequencia();
  if (auto t = area.Ler(kMaxTextoArea); t.Ok()) det.Marcar(*t);  // what was there before the session
  while (esperar(parar, 1000ms)) {
    uint64_t agora = area.Sequencia();
    if (agora != 0 && agora == seq) continue;
    // Copied files go as files (announced on the file channel), not as the
    // text of their addresses.
    if (auto f = area.LerArquivos(); f.Ok() && !f->empty()) {
      seq = agora;
      continue;
    }
    auto t = area.Ler(kMaxTextoArea);
    if (!t.Ok()) continue;  // keep the old number: try again next second
    seq = agora;
    if (!t->empty() && t->size() <= kMaxTextoArea && det.Mudou(*t)) {
      c.EnviarControle({{"tipo", "area"}, {"texto", *t}});
    }
  }
}

std::optional<PosicaoCursor> LerPosicaoCursor(tela::Tela& t) {
  auto p = t.So().PosicaoDoPonteiro();
  if (!p.Ok()) return std::nullopt;
  tela::Retangulo r;
  if (auto m = t.MonitorMostrado(); m && m->l > 1 && m->a > 1) {
    r = *m;
  } else {
    r = t.So().TelaVirtual();
  }
  if (r.l <= 1 || r.a <= 1) return std::nullopt;
  auto fracao = [](double v) { return std::clamp(v, 0.0, 1.0); };
  PosicaoCursor pos;
  pos.nx = fracao(static_cast<double>(p->x - r.x) / (r.l - 1));
  pos.ny = fracao(static_cast<double>(p->y - r.y) / (r.a - 1));
  bool dentro = p->x >= r.x && p->x < r.x + r.l && p->y >= r.y && p->y < r.y + r.a;
  pos.visivel = dentro && p->mostrando;
  return pos;
}

void Cursor(std::stop_token parar, Controle& c, tela::Tela& t, const Esperar& esperar) {
  std::optional<PosicaoCursor> ultimo;
  do {
    auto p = LerPosicaoCursor(t);
    if (!p) continue;
    auto passo = [](double v) { return static_cast<int64_t>(std::trunc(v * 10000)); };
    bool mudou = !ultimo || passo(p->nx) != passo(ultimo->nx) || passo(p->ny) != passo(ultimo->ny) ||
                 p->visivel != ultimo->visivel;
    if (!mudou) continue;
    ultimo = p;
    c.EnviarControle({{"tipo", "cursor"}, {"nx", p->nx}, {"ny", p->ny}, {"visivel", p->visivel}});
  } while (esperar(parar, 100ms));
}

}  // namespace vigia
