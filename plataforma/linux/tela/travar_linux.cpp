#include "travar_linux.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "comum/formatar.h"
#include "acoes_logind.h"

extern char** environ;

namespace plataforma::linux_x11 {

comum::Erro TravarSessao() {
  // logind first: every desktop's locker listens for its Lock.
  auto l = TravarPeloLogind();
  if (!l.erro || l.recusado) return l.erro;
  static const std::vector<std::vector<const char*>> bloqueadores = {
      {"/usr/bin/xdg-screensaver", "lock"},
      {"/usr/bin/loginctl", "lock-session"},
      {"/usr/bin/gnome-screensaver-command", "--lock"},
      {"/usr/bin/xscreensaver-command", "-lock"},
      {"/usr/bin/light-locker-command", "--lock"},
      {"/usr/bin/dm-tool", "lock"},
  };
  comum::Erro ultimo;
  for (const auto& b : bloqueadores) {
    if (::access(b[0], X_OK) != 0) continue;
    std::vector<char*> argv;
    for (const char* a : b) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
      ultimo = comum::Errof("%s não iniciou", b[0]);
      continue;
    }
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(estado) && WEXITSTATUS(estado) == 0) return {};
    ultimo = comum::Errof("%s falhou", b[0]);
  }
  if (ultimo) return ultimo;
  return comum::Erro("esta área de trabalho não tem bloqueador de tela");
}

}  // namespace plataforma::linux_x11
