// telvo-id: the ID server.
//   telvo-id <settings.json>
// Runs until SIGINT or SIGTERM. See README.md for the settings and routes.
#include <signal.h>

#include <cstdio>

#include "comum/log.h"
#include "servidor_id/ajustes.h"
#include "servidor_id/servico.h"
#include "servidor_id/servidor.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: telvo-id <ajustes.json>\n");
    return 2;
  }
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);  // threads started below inherit it
  signal(SIGPIPE, SIG_IGN);

  constexpr std::string_view kLog = "telvo-id: ";
  auto aj = servidor_id::LerAjustes(argv[1]);
  if (!aj) {
    comum::Log(kLog, aj.Falha().Texto());
    return 1;
  }
  std::shared_ptr<servidor_id::Armazem> armazem;
  std::shared_ptr<servidor_id::Estado> estado;
  if (aj->postgres) {
    auto b = servidor_id::AbrirPostgres(aj->conexaoPostgres, static_cast<size_t>(aj->conexoesBanco));
    if (!b) {
      comum::Log(kLog, b.Falha().Texto());
      return 1;
    }
    armazem = std::move(b->armazem);
    estado = std::move(b->estado);
  } else {
    auto a = servidor_id::AbrirArmazemSQLite(aj->banco.string());
    if (!a) {
      comum::Log(kLog, a.Falha().Texto());
      return 1;
    }
    armazem = std::move(a.Valor());
    estado = servidor_id::NovoEstadoEmMemoria();
  }
  servidor_id::OpcoesServidor o;
  o.endereco = aj->endereco;
  o.porta = aj->porta;
  o.certificado = aj->certificado;
  o.chaveTLS = aj->chaveTLS;
  o.maxConexoes = aj->maxConexoes;
  o.linhas = aj->linhas;
  auto servico = std::make_shared<servidor_id::Servico>(std::move(aj.Valor()), armazem, estado,
                                                         comum::RelogioDoSistema());
  auto srv = servidor_id::Servidor::Iniciar(o, servidor_id::ManipuladorDoServico(servico));
  if (!srv) {
    comum::Log(kLog, srv.Falha().Texto());
    return 1;
  }
  comum::Logf(kLog, "escutando em %s:%d", o.endereco, static_cast<int>((*srv)->Porta()));
  // A line on stdout for whoever started us (tests read the port from it).
  std::printf("porta %d\n", static_cast<int>((*srv)->Porta()));
  std::fflush(stdout);
  int sinal = 0;
  sigwait(&sinais, &sinal);
  comum::Log(kLog, "encerrando");
  (*srv)->Parar();
  return 0;
}
