// The agent state the main window shows (`estadoNaHora`): this computer's
// ID, the consent question with its number and answer, the running session
// and its flags, the chat sender; every change is sent to the main page as a
// "nahora" event.
//
//   question: none --pedirAceite--> open ("pedido") --answer / time / withdrawn--> none ("pedido_fim")
//   session:  inactive --aoSessao--> active ("sessao") --confirmarFaixa--> confirmed
//             --encerrar--> ending --aoFim--> inactive ("fim")
//
// Threads: the agent's tasks and the bridge (window thread) call in at the
// same time. Every operation takes `mu_` only for its own fields, never while
// calling `avisar`, the chat sender or `janelaAberta`, so the bridge never
// waits for the 45 s of a question.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "comum/json.h"

namespace principal {

// One "nahora" event; empty/zero/false members are omitted on the wire.
struct eventoNaHora {
  std::string tipo{}, id{};
  int64_t numero = 0;
  std::string quem{}, codigo{}, modo{}, texto{};
  bool sim = false, persistente = false;
  comum::JsonOrdenado Json() const;
};

// Trimmed, without Latin-1 control characters nor U+2028/U+2029, at most 80
// code points; "Um técnico" when nothing is left.
std::string quemMostravel(std::string_view quem);

class estadoNaHora {
 public:
  // 0 accepted, 1 refused, 2 no answer (time ran out or withdrawn).
  enum Resposta : int { Aceito = 0, Recusado = 1, SemResposta = 2 };

  // Set once, before the agent starts.
  std::function<void(const eventoNaHora&)> avisar;
  std::function<bool()> janelaAberta;

  void aoIDFixo(const std::string& id, bool persistente);
  void aoID(const std::string& id) { aoIDFixo(id, false); }
  void foraDoAr();
  // Blocks up to `espera` (or until `retirar` stops).
  int pedirAceite(const std::string& quem, const std::string& codigo, std::chrono::milliseconds espera,
                  std::stop_token retirar = {});
  bool responder(int64_t numero, bool sim);
  void aoSessao(const std::string& quem, const std::string& codigo, const std::string& modo);
  void confirmarFaixa();
  bool avisoVivo();
  void encerrar();
  void aoGravando(bool sim);
  void aoPrivacidade(bool sim);
  void aoEntradaBloqueada(bool sim);
  void aoAudio(bool sim);
  void aoChat(const std::string& texto);
  void aoAviso(const std::string& texto);
  void ligarChat(std::function<bool(const std::string&)> enviar);
  bool mandarChat(const std::string& texto);
  void aoFim();
  comum::JsonOrdenado retrato();
  bool ocupada();

 private:
  struct pedidoDeAceite {
    int64_t numero = 0;
    std::string quem, codigo;
    // One-slot answer: set once, never blocks the one who answers.
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<bool> resposta;
  };
  struct sessao {
    bool ativa = false, faixa = false, encerrada = false;
    bool gravando = false, privacidade = false, entradaBloqueada = false, audio = false;
    std::string quem, codigo, modo;
  };
  void mandar(const eventoNaHora& e);
  void bandeira(bool sessao::*campo, const char* tipo, bool sim);

  std::mutex mu_;
  std::string id_;
  bool idFixo_ = false;
  std::shared_ptr<pedidoDeAceite> pedido_;
  int64_t proximo_ = 0;
  sessao sessao_;
  std::function<bool(const std::string&)> enviarChat_;
};

}  // namespace principal
