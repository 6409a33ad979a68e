// The main window's side of the page bridge: the "nahora", "chat" and
// "config" requests, and the way the agent's events reach the page.
#pragma once
#include <deque>
#include <mutex>
#include <string>

#include "ponte/ponte.h"
#include "principal/estado.h"
#include "principal/servico_config.h"

namespace principal {

// Where the agent's events go. Between `Ligar` and `Desligar` (the life of
// the window's bridge) each event is queued on the bridge; before the window
// opens, the last events wait here (a notice sent at start is not lost).
// Any thread.
class SaidaDaPagina {
 public:
  void Ligar(ponte::Ponte* ponte);
  void Desligar();
  bool Ligada();
  void Mandar(std::string msg);

 private:
  static constexpr size_t kGuardadas = 64;
  std::mutex mu_;
  ponte::Ponte* ponte_ = nullptr;
  std::deque<std::string> guardadas_;
};

// Answers of the "nahora" request.
ponte::Resposta atenderNaHora(estadoNaHora& e, const ponte::Pedido& p);

// Replaces the main window's routes of "nahora", "chat" and "config".
void RegistrarRotas(ponte::Ponte& ponte, estadoNaHora& e, servicoConfig& c);

}  // namespace principal
