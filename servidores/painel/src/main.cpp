// telvo-painel: the technicians' panel.
//   telvo-painel AJUSTES              serves until SIGINT or SIGTERM
//   telvo-painel AJUSTES GRUPO AÇÃO …  admin commands (see --help)
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "comum/log.h"
#include "servidor_painel/admin.h"
#include "servidor_painel/ajustes.h"
#include "servidor_painel/rede.h"

namespace {

constexpr std::string_view kLog = "telvo-painel: ";

constexpr const char* kAjuda =
    "telvo-painel: o painel dos técnicos (login, máquinas, sessões, registro de computadores).\n"
    "\n"
    "uso: telvo-painel AJUSTES                    serve até SIGINT ou SIGTERM\n"
    "     telvo-painel AJUSTES usuario novo USUARIO [NOME]   cria um técnico; a senha vem da entrada;\n"
    "                                                        mostra o segredo do autenticador\n"
    "     telvo-painel AJUSTES usuario codigo USUARIO        o código do autenticador agora\n"
    "     telvo-painel AJUSTES dispositivo listar [USUARIO]\n"
    "     telvo-painel AJUSTES dispositivo aprovar USUARIO IMPRESSAO\n"
    "     telvo-painel AJUSTES dispositivo desafio USUARIO   um link zav://registro/ de uso único\n"
    "     telvo-painel AJUSTES maquina nova ID NOME [CLIENTE]\n"
    "     telvo-painel AJUSTES maquina listar\n"
    "\n"
    "AJUSTES é um arquivo JSON; veja servidores/painel/README.md.\n";

}  // namespace

// Exits with 2 when the arguments are missing and 1 when the settings, the database or the server
// can't be started. An admin command decides its own exit code through RodarAdmin.
int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kAjuda, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kAjuda, stderr);
    return 2;
  }
  // A settings path alone means serve; anything after it is an admin command. The flag also goes
  // to LerAjustes, which then demands less of the file.
  bool servir = argc == 2;
  auto aj = servidor_painel::LerAjustes(argv[1], servir);
  if (!aj) {
    comum::Log(kLog, aj.Falha().Texto());
    return 1;
  }
  auto banco = servidor_painel::Banco::Abrir(aj->banco);
  if (!banco) {
    comum::Log(kLog, banco.Falha().Texto());
    return 1;
  }
  // Admin commands work straight on the database and return before signals are blocked, so Ctrl-C
  // still ends them in the usual way. They start neither the ID client nor the listener.
  if (!servir) {
    std::vector<std::string> args(argv + 2, argv + argc);
    return servidor_painel::RodarAdmin(*aj, **banco, args, stdin, stdout, stderr, comum::RelogioDoSistema());
  }

  // The signals have to be blocked before any thread is started. A thread that left SIGTERM
  // unblocked could receive it, and the default action would end the process without an orderly
  // stop.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);  // threads started below inherit it
  // Writing to a connection that the other side has closed then returns an error and does not kill
  // the process.
  signal(SIGPIPE, SIG_IGN);

  auto id = servidor_painel::NovoClienteID(*aj);
  if (!id) {
    comum::Log(kLog, id.Falha().Texto());
    return 1;
  }
  // Ownership of the database and the ID client passes to the service here; banco and id must not
  // be used afterwards.
  auto servico = std::make_shared<servidor_painel::Servico>(*aj, std::move(banco.Valor()), std::move(id.Valor()),
                                                            comum::RelogioDoSistema());
  auto painel = servidor_painel::Painel::Iniciar(*aj, servico);
  if (!painel) {
    comum::Log(kLog, painel.Falha().Texto());
    return 1;
  }
  comum::Logf(kLog, "escutando em %s:%d", aj->endereco, static_cast<int>((*painel)->Porta()));
  // Gives the port on standard output, apart from the log. The flush is needed because output to a
  // pipe is buffered and a reader would otherwise wait while the process sits in sigwait.
  std::printf("porta %d\n", static_cast<int>((*painel)->Porta()));
  std::fflush(stdout);
  int sinal = 0;
  // The main thread sleeps here while the others do the work. sigwait consumes the signal, so no
  // handler is needed and the shutdown runs as ordinary code.
  sigwait(&sinais, &sinal);
  comum::Log(kLog, "encerrando");
  (*painel)->Parar();
  // Leaving main destroys painel, whose destructor calls Parar again; that second call does
  // nothing.
  return 0;
}
