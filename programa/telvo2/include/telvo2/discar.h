// Dialling by ID (distributable edition): the command line of a dial-mode
// session process and its start.
//
//   telvo2 --sessao-discar <ID of 9 digits> <"1" control | "0" view only> [--abrir-arquivos]
//
// The main window only builds the arguments (ArgsSessao) and starts the
// process; everything after that (ticket, password, exchange) happens in the
// session process, so the password never reaches the main window.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "link/bilhete.h"
#include "telvo2/inicio.h"

namespace telvo2 {

// The three dial arguments, or "digite os 9 números do ID".
comum::Resultado<std::vector<std::string>> ArgsSessao(const std::string& id, bool mexer);

struct AlvoDoDiscar {
  std::string id;
  bool mexer = false;
};
// Checks the two arguments back: "id de discar fora do formato (9 dígitos)",
// "mexer tem de ser 0 ou 1".
comum::Resultado<AlvoDoDiscar> ParsearSessao(const std::string& id, const std::string& mexer);

// A ticket the ID server handed the dialler ("<body>.<signature>"), checked
// like a session link before the page may use it: syntax and fields, the
// relay in the compiled list, the edition's signature (`chave`), the agent
// key against its fingerprint, and the machine being the ID dialled.
comum::Resultado<telvo::link::Bilhete> ConferirBilheteDoDiscar(const std::string& bilhete, const std::string& alvo,
                                                               std::span<const uint8_t> chave);

// window.__zav of a dial-mode window: {"discar": {"id", "mexer"}, prefs...}.
std::string scriptDoDiscar(const AlvoDoDiscar& alvo, const ajustes::configuracao& c, bool abrirArquivos);

// The dial-mode start: checks `args` (the whole command line after the
// program name, beginning with "--sessao-discar"), calls `aoAlvo` with the
// target (the session routes keep it) and shows index.html with the dial
// configuration. Failures go through `avisar`.
int abrirSessaoDiscar(const std::vector<std::string>& args, const Manipuladores& m,
                      const std::function<void(const AlvoDoDiscar&)>& aoAlvo);

}  // namespace telvo2
