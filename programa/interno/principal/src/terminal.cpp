/*
 * Turns the events of an estadoNaHora into text on a stream, and typed lines into answers, chat or
 * the end of the session. Events come in through Mostrar, which prints what Texto builds; input
 * comes in through Rodar, which cuts it into lines for Linha. The two paths meet in pedido_, the
 * number of the open question (0 for none), guarded by mu_ like the writes to the stream. mu_ is
 * not held during calls into estado_, because such a call can raise an event that comes back to
 * Mostrar on the same thread.
 */
#include "principal/terminal.h"

#include <chrono>
#include <poll.h>
#include <unistd.h>

#include <ostream>
#include <thread>

namespace principal {
namespace {

std::string agrupar(const std::string& d) {
  std::string r;
  for (size_t i = 0; i < d.size(); ++i) {
    // "123456789" gives "123 456 789"; a length that is no multiple of three leaves the short
    // group last.
    if (i > 0 && i % 3 == 0) r.push_back(' ');
    r.push_back(d[i]);
  }
  return r;
}

}  // namespace

Terminal::Terminal(estadoNaHora& estado, servicoConfig* config, bool distribuivel, std::ostream& saida)
    : estado_(estado), config_(config), distribuivel_(distribuivel), saida_(saida) {}

std::string Terminal::Texto(const eventoNaHora& e) {
  if (e.tipo == "id") {
    std::string t = "ID deste computador: " + agrupar(e.id) + " (Pronto)";
    if (distribuivel_ && config_) t += "\nSenha de uso único: " + config_->senhaUnicaAtual();
    return t;
  }
  if (e.tipo == "fora") return "Não está pronto. Verifique sua conexão";
  if (e.tipo == "pedido") {
    {
      // Stored before the text is printed, so a quick "s" already finds its number. The block ends
      // the lock here because Mostrar takes mu_ again to print.
      std::lock_guard l(mu_);
      pedido_ = e.numero;
    }
    std::string quem = distribuivel_ ? "O computador " + e.quem + " quer acessar este computador."
                                     : e.quem + ", da Zav Sistemas, quer acessar este computador.";
    std::string codigo = e.codigo.size() == 6 ? e.codigo.substr(0, 3) + " " + e.codigo.substr(3) : e.codigo;
    return "Pedido de acesso a este computador: " + quem + "\nCódigo de conferência: " + codigo +
           " (confira com o técnico: o código dele tem de ser o mesmo)\nAceitar? Digite s para aceitar ou n "
           "para recusar. Sem resposta, recusa sozinho em 45 s.";
  }
  if (e.tipo == "pedido_fim") {
    std::lock_guard l(mu_);
    // Only the question that ended is cleared: a late end of 3 must not close 4.
    if (pedido_ == e.numero) pedido_ = 0;
    return "Pedido encerrado.";
  }
  if (e.tipo == "sessao") {
    // The text is on the terminal now: that is this window's banner.
    estado_.confirmarFaixa();
    return "Acesso remoto de " + e.quem + ", código " + e.codigo.substr(0, 3) + " " +
           (e.codigo.size() > 3 ? e.codigo.substr(3) : "") + " (pode " +
           (e.modo == "ver" ? "só ver a tela" : "ver e controlar") +
           "). Digite encerrar para terminar; outra linha vai para o técnico.";
  }
  if (e.tipo == "fim") return "Sem sessão.";
  if (e.tipo == "chat") return "Técnico: " + e.texto;
  if (e.tipo == "aviso") return "Aviso: " + e.texto;
  if (e.tipo == "gravando") return e.sim ? "● Esta sessão está sendo gravada" : "A gravação parou.";
  if (e.tipo == "privacidade")
    return e.sim ? "O técnico ligou o modo privacidade." : "O técnico desligou o modo privacidade.";
  if (e.tipo == "audio")
    return e.sim ? "O técnico está ouvindo o som deste computador" : "O técnico parou de ouvir o som.";
  // An unknown type gives an empty text, which Mostrar does not print.
  return {};
}

void Terminal::Mostrar(const eventoNaHora& e) {
  std::string t = Texto(e);
  if (t.empty()) return;
  // Locked only after Texto, which takes mu_ itself for the question events.
  std::lock_guard l(mu_);
  saida_ << t << std::endl;
}

void Terminal::Linha(const std::string& bruta) {
  std::string linha = bruta;
  while (!linha.empty() && (linha.back() == '\r' || linha.back() == ' ')) linha.pop_back();
  int64_t numero;
  {
    std::lock_guard l(mu_);
    numero = pedido_;
  }
  // With a question open, an empty line refuses just as "n" does. Other text falls through, so
  // "encerrar" and chat still work and the question stays open.
  if (numero != 0 && (linha == "s" || linha == "S" || linha == "n" || linha == "N" || linha.empty())) {
    estado_.responder(numero, linha == "s" || linha == "S");
    return;
  }
  if (linha == "encerrar") {
    estado_.encerrar();
    return;
  }
  if (!linha.empty() && !estado_.mandarChat(linha)) {
    std::lock_guard l(mu_);
    saida_ << "Sem sessão com o técnico: a mensagem não foi." << std::endl;
  }
}

int Terminal::Rodar(int fd, const std::atomic<bool>& parar) {
  std::string pendente;
  bool aberta = fd >= 0;
  while (!parar) {
    // Once the input has ended, or with a negative fd, the loop only waits for parar.
    if (!aberta) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n <= 0) continue;
    char buf[512];
    ssize_t lidos = ::read(fd, buf, sizeof buf);
    if (lidos <= 0) {
      aberta = false;  // no more input: questions refuse themselves
      continue;
    }
    pendente.append(buf, static_cast<size_t>(lidos));
    // One read can hold several lines or part of one: "s\nol" hands on "s" and keeps "ol" for the
    // next read.
    for (size_t q; (q = pendente.find('\n')) != std::string::npos;) {
      Linha(pendente.substr(0, q));
      pendente.erase(0, q + 1);
    }
    // Bounds the memory taken by input that never sends a newline.
    if (pendente.size() > 4096) pendente.clear();
  }
  return 0;
}

}  // namespace principal
