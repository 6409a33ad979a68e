#include "vigia_cortina.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comum/formatar.h"
#include "dispositivos_xi.h"

extern char** environ;

namespace plataforma::linux_x11 {
namespace {

constexpr const char* kVariavel = "TELVO_VIGIA_CORTINA";

// The watchdog's whole life: wait for the pipe to close, restore, leave. The
// state file is found as the curtain found it (same display, same folders,
// inherited), never taken from the environment.
[[noreturn]] void vigiar() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (Display* dpy = XOpenDisplay(nullptr)) {
    if (auto estado = CaminhoEstadoCortina(NomeDaTela(dpy))) (void)RestaurarDeEstado(dpy, *estado);
    XCloseDisplay(dpy);
  }
  std::_Exit(0);
}

__attribute__((constructor)) void talvezVigia() {
  if (const char* v = std::getenv(kVariavel); v && std::string(v) == "1") vigiar();
}

}  // namespace

comum::Resultado<Vigia> IniciarVigiaCortina() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return comum::Errof("pipe da vigia: %s", std::strerror(errno));
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, kVariavel, std::strlen(kVariavel)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kVariavel) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char nome[] = "telvo-vigia-cortina";
  char* argv[] = {nome, nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], STDIN_FILENO);
  // Nothing of ours is held open by it: a reader of our output sees its end
  // when we end.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t vazio;
  sigemptyset(&vazio);
  posix_spawnattr_setsigmask(&at, &vazio);
  pid_t pid = 0;
  int e = posix_spawn(&pid, "/proc/self/exe", &fa, &at, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(p[0]);
  if (e != 0) {
    ::close(p[1]);
    return comum::Errof("a vigia da cortina não iniciou: %s", std::strerror(e));
  }
  return Vigia{p[1], pid};
}

void PararVigiaCortina(Vigia& v) {
  if (v.fd >= 0) ::close(v.fd);
  v.fd = -1;
  if (v.pid <= 0) return;
  for (int i = 0; i < 200; i++) {
    if (::waitpid(v.pid, nullptr, WNOHANG) != 0) break;
    ::usleep(10'000);
  }
  v.pid = 0;
}

}  // namespace plataforma::linux_x11
