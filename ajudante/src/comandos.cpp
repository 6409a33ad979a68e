#include "comandos.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "video/protocolo.h"

namespace ajudante {

Comandos::Comandos() : acordar_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Comandos::~Comandos() {}

void Comandos::Iniciar(int fd) {
  // Detached: the process ends while this thread may still sit in read().
  std::thread([this, fd] { ler(fd); }).detach();
}

void Comandos::sinalizar() {
  uint64_t um = 1;
  (void)!::write(acordar_, &um, sizeof um);
}

void Comandos::LimparAcordar() {
  uint64_t v;
  (void)!::read(acordar_, &v, sizeof v);
}

void Comandos::PedirParada() {
  parar_ = true;
  sinalizar();
}

bool Comandos::TomarAjuste(Ajuste* a) {
  std::lock_guard<std::mutex> g(mu_);
  if (!temAjuste_) return false;
  *a = ajuste_;
  temAjuste_ = false;
  return true;
}

void Comandos::ler(int fd) {
  video::LeitorComandos leitor;
  uint8_t buf[256];
  bool avisouLixo = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or error: the agent is gone
    for (ssize_t k = 0; k < n; k++) {
      auto c = leitor.Byte(buf[k]);
      if (!c) {
        continue;
      }
      switch (c->qual) {
        case video::kCmdAjustar: {
          std::lock_guard<std::mutex> g(mu_);
          ajuste_ = {c->codec, c->passo, c->kbps};
          temAjuste_ = true;
          break;
        }
        case video::kCmdKeyframe:
          chave_ = true;
          break;
        case video::kCmdMonitor:
          monitor_ = c->monitor;
          break;
        case video::kCmdParar:
          PedirParada();
          return;
        default:
          if (!avisouLixo) std::fprintf(stderr, "comando desconhecido ignorado\n");
          avisouLixo = true;
      }
      sinalizar();
    }
  }
  PedirParada();
}

}  // namespace ajudante
