// The main window on a terminal, for a computer without a display: what the
// window would show is printed line by line (this computer's ID, its state,
// the question, the session), and the person answers on the terminal:
//   s / n        accept or refuse the open question
//   encerrar     end the running session
//   any other    a chat line to the technician, while a session runs
// Without a terminal on standard input nobody can answer: questions refuse
// themselves when their time runs out.
#pragma once
#include <atomic>
#include <iosfwd>
#include <mutex>
#include <string>

#include "principal/estado.h"
#include "principal/servico_config.h"

namespace principal {

class Terminal {
 public:
  Terminal(estadoNaHora& estado, servicoConfig* config, bool distribuivel, std::ostream& saida);
  // The text of one event (may be empty); also answers what the window
  // would (the banner is on screen at once).
  std::string Texto(const eventoNaHora& e);
  void Mostrar(const eventoNaHora& e);
  // One line typed by the person.
  void Linha(const std::string& linha);
  // Reads lines from `fd` (standard input) until `parar` turns true; an
  // input that ends just stops being read. Returns 0.
  int Rodar(int fd, const std::atomic<bool>& parar);

 private:
  estadoNaHora& estado_;
  servicoConfig* config_;
  bool distribuivel_;
  std::ostream& saida_;
  std::mutex mu_;
  int64_t pedido_ = 0;
};

}  // namespace principal
