// The privacy curtain as the session sees it, and the portable parts of the
// curtain's bookkeeping.
//
//   acao_privacidade {"sim":b} --> InterruptorPrivacidade::Ligar(b)
//        first "on": fabrica() builds the curtain (off), then Ligar(true)
//        "off" with no curtain: nothing, success
//        Fechar (session end): the curtain, if any, is closed and restores
//
// Which local input devices a curtain turns off (EscolherParaDesligar): every
// enabled slave device that is not one of the server's XTest devices, so the
// technician's injected input keeps working while the local keyboard and
// pointer go quiet. What was turned off is written down first
// (EstadoCortina), so that a watchdog or the next start can turn back on
// exactly those devices after a crash.
//
// Threads: InterruptorPrivacidade's methods may be called from any thread;
// a mutex serialises building, switching and closing.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "plataforma/privacidade.h"

namespace tela {

// The notice the curtain shows on the machine.
inline constexpr std::string_view kAvisoPrivacidade =
    "Suporte remoto em andamento: o técnico ligou o modo privacidade. Para encerrar, use a "
    "janela do Telvo.";

class InterruptorPrivacidade {
 public:
  using Fabrica = std::function<comum::Resultado<std::unique_ptr<plataforma::Privacidade>>()>;
  // `aoMudar` (optional) hears every switch that succeeded.
  explicit InterruptorPrivacidade(Fabrica fabrica, std::function<void(bool)> aoMudar = {});
  ~InterruptorPrivacidade();

  comum::Erro Ligar(bool sim);
  // Closes the curtain, if any (restoring screen and devices); later calls
  // to Ligar(true) build a new one.
  void Fechar();

 private:
  Fabrica fabrica_;
  std::function<void(bool)> aoMudar_;
  std::mutex mu_;
  std::unique_ptr<plataforma::Privacidade> cortina_;
};

// One input device as the curtain sees it.
struct DispositivoEntrada {
  int id = 0;
  std::string nome;
  bool escravo = false;  // a physical (slave or floating) device, not a master
  bool xtest = false;    // one of the server's injection devices
  bool ligado = true;
  bool operator==(const DispositivoEntrada&) const = default;
};

std::vector<DispositivoEntrada> EscolherParaDesligar(const std::vector<DispositivoEntrada>& todos);

// What a curtain that is on has changed on a display: written before the
// change, removed after the restore.
struct EstadoCortina {
  std::string tela;  // the display's name
  int pid = 0;       // the process that owns the curtain
  struct Desligado {
    int id = 0;
    std::string nome;
    bool operator==(const Desligado&) const = default;
  };
  std::vector<Desligado> desligados;
  bool operator==(const EstadoCortina&) const = default;
};

std::string EscreverEstadoCortina(const EstadoCortina& e);
// A damaged file is an error (the caller then restores nothing by guess).
comum::Resultado<EstadoCortina> LerEstadoCortina(std::string_view texto);
// The state file's name for a display (":0" -> "cortina-0.json").
std::string NomeEstadoCortina(std::string_view tela);

}  // namespace tela
