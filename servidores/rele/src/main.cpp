// telvo-rele: the relay server.
//   telvo-rele --ouvir 127.0.0.1:47443 --cert servidor.pem --chave servidor.key
//   telvo-rele --config rele.json
// Prints "ouvindo em <endereço>:<porta>" on standard output once it listens.
#include <csignal>
#include <cstdio>
#include <thread>

#include "comum/codificacao.h"
#include "comum/log.h"
#include "config/config.h"
#include "servidor_rele/ajustes.h"
#include "servidor_rele/conferidor.h"
#include "servidor_rele/servidor.h"

namespace {

servidor_rele::Servidor* gServidor = nullptr;

comum::Resultado<comum::Bytes> chave(const std::string& ajustada, std::string_view compilada,
                                     const char* nome) {
  std::string texto = ajustada.empty() ? std::string(compilada) : ajustada;
  auto b = comum::DeBase64(texto);
  if (!b || b->size() != 32) return comum::Errof("%s não é uma chave Ed25519 em base64", nome);
  return *b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto aj = servidor_rele::LerLinhaDeComando(args);
  if (!aj) {
    std::fprintf(stderr, "telvo-rele: %s\n", aj.Falha().Texto().c_str());
    return 2;
  }
  auto zav = chave(aj->chaveZav, config::ChaveEdicaoZav(), "chave_zav");
  auto dist = chave(aj->chaveDistribuivel, config::ChaveEdicaoDistribuivel(), "chave_distribuivel");
  if (!zav || !dist) {
    std::fprintf(stderr, "telvo-rele: %s\n", (zav ? dist.Falha() : zav.Falha()).Texto().c_str());
    return 2;
  }
  std::shared_ptr<const servidor_rele::Conferidor> conferidor =
      servidor_rele::NovoConferidorDasEdicoes(*zav, *dist, aj->aceitarBilheteV1);
  std::string ouvir = aj->ouvir;
  const long maxConexoes = aj->maxConexoes;
  // Each connection is a descriptor: take all the system allows.
  const long arquivos = servidor_rele::ElevarLimiteDeArquivos();
  auto srv = servidor_rele::NovoServidor(std::move(*aj), conferidor);
  if (!srv) {
    std::fprintf(stderr, "telvo-rele: %s\n", srv.Falha().Texto().c_str());
    return 1;
  }
  gServidor = srv->get();
  // SIGINT/SIGTERM stop the server cleanly (waited for on a thread of its
  // own so that the handler does nothing unsafe).
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread vigia([&] {
    int s = 0;
    sigwait(&sinais, &s);
    gServidor->Parar();
  });
  vigia.detach();
  std::string host = ouvir.substr(0, ouvir.rfind(':'));
  if (arquivos < 0) {
    comum::Logf("relé: ", "limite de arquivos abertos: sem limite");
  } else {
    comum::Logf("relé: ", "limite de arquivos abertos: %d%s", arquivos,
                arquivos < maxConexoes + 16 ? " (abaixo de max_conexoes: o aceite pausa quando faltarem descritores)" : "");
  }
  std::printf("ouvindo em %s:%u\n", host.c_str(), static_cast<unsigned>((*srv)->Porta()));
  std::fflush(stdout);
  comum::Logf("relé: ", "ouvindo em %s:%d", host, static_cast<int>((*srv)->Porta()));
  (*srv)->Rodar();
  return 0;
}
