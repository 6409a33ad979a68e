// The injection layer: turns input events into records for the desktop
// (plataforma::Tela), mapping coordinates onto the primary monitor and the
// virtual desktop, and lists the monitors.
//
// Coordinates: absolute records carry 0..65535 across the virtual desktop;
// "nx"/"ny" are fractions of the monitor shown to the technician (the
// primary one unless another, or all of them, was chosen). Values from the network are
// untrusted: non-finite or out-of-range positions are clamped onto the
// desktop before any arithmetic.
//
// Threads: every method may be called from any thread. The shown-monitor
// cache (refreshed at most every 3 s) and the monitor list each have a mutex.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "comum/json.h"
#include "comum/relogio.h"
#include "plataforma/tela.h"

namespace tela {

using plataforma::Retangulo;

struct Monitor {
  int N = 0;
  int X = 0, Y = 0, L = 0, A = 0;
  bool Principal = false;
  bool operator==(const Monitor&) const = default;
};
comum::JsonOrdenado MonitorParaJSON(const Monitor& m);

inline constexpr size_t kMaxTexto = 2000;
// The choice that shows every monitor (the whole virtual desktop).
inline constexpr int kTodosMonitores = 255;

class Tela {
 public:
  // `so` and `relogio` must outlive this object.
  explicit Tela(plataforma::Tela& so, comum::Relogio& relogio = comum::RelogioDoSistema());

  // Decodes one event and applies it.
  comum::Erro Aplicar(std::string_view tipo, std::string_view corpo);

  comum::Erro MoverMouse(int64_t x, int64_t y);
  comum::Erro MoverMouseNorm(double nx, double ny);
  comum::Erro ClicarMouse(std::string_view botao, bool aperta);
  comum::Erro RolarMouse(int quanto);
  comum::Erro Digitar(std::string_view texto);
  comum::Erro Tecla(uint16_t vk, bool aperta, bool estendida);
  comum::Erro Travar();

  // Virtual desktop rectangle, or the primary screen at the origin.
  Retangulo Tamanho();
  // Maps a point of the shown monitor (0..1) to virtual-desktop fractions.
  std::pair<double, double> ParaVirtual(double nx, double ny);
  comum::Resultado<std::vector<Monitor>> Monitores();
  // The primary monitor's region, cached for 3 seconds; none when unknown.
  std::optional<Retangulo> MonitorPrincipal();
  // Chooses the monitor shown: a number of the list, or kTodosMonitores.
  // Anything else (or a number that no longer exists) shows the primary one.
  void EscolherMonitor(int n);
  // The choice as the technician's map names it: the monitor's number as
  // text, "todos", or the primary's number ("" when none is primary).
  std::string MonitorMostradoNome(const std::vector<Monitor>& lista) const;
  // The region shown, cached for 3 seconds like the primary's.
  std::optional<Retangulo> MonitorMostrado();

  plataforma::Tela& So() { return so_; }

 private:
  comum::Erro enviar(const std::vector<plataforma::Entrada>& itens);

  plataforma::Tela& so_;
  comum::Relogio& relogio_;
  std::mutex muMonitores_;
  std::mutex muPrincipal_;
  std::optional<Retangulo> principal_;
  std::optional<comum::Instante> atualizado_;
  std::atomic<int> escolha_{-1};
  std::optional<Retangulo> mostrado_;
  std::optional<comum::Instante> mostradoEm_;
};

}  // namespace tela
