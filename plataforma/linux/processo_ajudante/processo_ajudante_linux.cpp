// Linux: the executable's bytes go into a sealed memfd, and the child runs it
// with execveat(AT_EMPTY_PATH). Pipes are O_CLOEXEC; the child keeps only
// descriptors 0, 1 and 2.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "comum/formatar.h"
#include "plataforma/processo_ajudante.h"

extern char** environ;

namespace plataforma {
namespace {

comum::Erro errnoErro(const char* oque, int e) {
  return comum::Errof("%s: %s", oque, std::strerror(e));
}

class Descritor {
 public:
  explicit Descritor(int fd = -1) : fd_(fd) {}
  ~Descritor() { Fechar(); }
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  int fd() const { return fd_; }
  int Soltar() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LeitorPipe : public Leitor {
 public:
  explicit LeitorPipe(int fd) : fd_(fd) {}
  ~LeitorPipe() override { ::close(fd_); }

  comum::Resultado<size_t> Ler(std::span<uint8_t> destino, PrazoFluxo prazo) override {
    if (destino.empty()) return size_t{0};
    for (;;) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(
          prazo - std::chrono::steady_clock::now());
      if (prazo == PrazoFluxo::max()) falta = std::chrono::milliseconds(-1);
      else if (falta.count() < 0) return ErrPrazo;
      pollfd p{fd_, POLLIN, 0};
      int espera = falta.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(falta.count() + 1, 1 << 30));
      int r = ::poll(&p, 1, espera);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errnoErro("poll", errno);
      }
      if (r == 0) {
        if (std::chrono::steady_clock::now() >= prazo) return ErrPrazo;
        continue;
      }
      ssize_t n = ::read(fd_, destino.data(), destino.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errnoErro("read", errno);
      }
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class EscritorPipe : public Escritor {
 public:
  explicit EscritorPipe(int fd) : fd_(fd) {}
  ~EscritorPipe() override { Fechar(); }

  comum::Erro Escrever(std::span<const uint8_t> dados) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) return comum::Erro("io: read/write on closed pipe");
    size_t feito = 0;
    while (feito < dados.size()) {
      // MSG_NOSIGNAL does not exist for pipes; SIGPIPE is ignored process-wide
      // by LancarDaMemoria.
      ssize_t n = ::write(fd_, dados.data() + feito, dados.size() - feito);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoErro("write", errno);
      }
      feito += static_cast<size_t>(n);
    }
    return {};
  }
  void Fechar() override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

class ProcessoLinux : public ProcessoFilho {
 public:
  ProcessoLinux(pid_t pid, std::shared_ptr<Escritor> ent, std::shared_ptr<Leitor> sai,
                std::shared_ptr<Leitor> err)
      : pid_(pid), ent_(std::move(ent)), sai_(std::move(sai)), err_(std::move(err)) {}
  ~ProcessoLinux() override { Matar(); }
  std::shared_ptr<Escritor> Entrada() override { return ent_; }
  std::shared_ptr<Leitor> Saida() override { return sai_; }
  std::shared_ptr<Leitor> Erros() override { return err_; }
  int Pid() const override { return pid_; }
  void Matar() override {
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    pid_t p = pid_;
    pid_ = -1;
    std::thread([p] {
      int st;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

 private:
  std::mutex mu_;
  pid_t pid_;
  std::shared_ptr<Escritor> ent_;
  std::shared_ptr<Leitor> sai_;
  std::shared_ptr<Leitor> err_;
};

}  // namespace

comum::Resultado<std::unique_ptr<ProcessoFilho>> LancarDaMemoria(
    std::span<const uint8_t> executavel, const std::string& nome,
    const std::vector<std::string>& args) {
  static std::once_flag semSigpipe;
  std::call_once(semSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (executavel.empty()) return comum::Erro("executável vazio");

  Descritor mem(::memfd_create(nome.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (mem.fd() < 0) return errnoErro("memfd_create", errno);
  size_t feito = 0;
  while (feito < executavel.size()) {
    ssize_t n = ::write(mem.fd(), executavel.data() + feito, executavel.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoErro("write memfd", errno);
    }
    feito += static_cast<size_t>(n);
  }
  if (::fcntl(mem.fd(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) < 0)
    return errnoErro("selar memfd", errno);

  int pe[2], ps[2], pr[2];
  if (::pipe2(pe, O_CLOEXEC) < 0) return errnoErro("pipe", errno);
  Descritor peL(pe[0]), peE(pe[1]);
  if (::pipe2(ps, O_CLOEXEC) < 0) return errnoErro("pipe", errno);
  Descritor psL(ps[0]), psE(ps[1]);
  if (::pipe2(pr, O_CLOEXEC) < 0) return errnoErro("pipe", errno);
  Descritor prL(pr[0]), prE(pr[1]);

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> todos;
  todos.push_back(nome);
  todos.insert(todos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A close-on-exec pipe tells the parent whether exec failed (errno) or
  // succeeded (end of stream).
  int pf[2];
  if (::pipe2(pf, O_CLOEXEC) < 0) return errnoErro("pipe", errno);
  Descritor pfL(pf[0]), pfE(pf[1]);
  int fdMem = mem.fd(), fdE = peL.fd(), fdS = psE.fd(), fdR = prE.fd(), fdF = pfE.fd();

  pid_t pid = ::fork();
  if (pid < 0) return errnoErro("fork", errno);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    // Lift the four descriptors above 2 first so that dup2 cannot clobber one
    // of them, then mark everything above 2 close-on-exec.
    int f = ::fcntl(fdF, F_DUPFD_CLOEXEC, 10);
    int m = ::fcntl(fdMem, F_DUPFD_CLOEXEC, 10), e = ::fcntl(fdE, F_DUPFD_CLOEXEC, 10),
        s = ::fcntl(fdS, F_DUPFD_CLOEXEC, 10), r = ::fcntl(fdR, F_DUPFD_CLOEXEC, 10);
    int erro = 0;
    if (f < 0 || m < 0 || e < 0 || s < 0 || r < 0) {
      erro = errno;
    } else if (::dup2(e, 0) < 0 || ::dup2(s, 1) < 0 || ::dup2(r, 2) < 0) {
      erro = errno;
    } else {
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::syscall(SYS_execveat, m, "", argv.data(), environ, AT_EMPTY_PATH);
      erro = errno;
    }
    if (f >= 0) (void)!::write(f, &erro, sizeof erro);
    ::_exit(127);
  }
  mem.Fechar();
  pfE.Fechar();
  int erroFilho = 0;
  ssize_t lidos;
  while ((lidos = ::read(pfL.fd(), &erroFilho, sizeof erroFilho)) < 0 && errno == EINTR) {
  }
  if (lidos > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return errnoErro("não consegui executar o ajudante", erroFilho);
  }
  peL.Fechar();
  psE.Fechar();
  prE.Fechar();
  auto ent = std::make_shared<EscritorPipe>(peE.Soltar());
  auto sai = std::make_shared<LeitorPipe>(psL.Soltar());
  auto err = std::make_shared<LeitorPipe>(prL.Soltar());
  return std::unique_ptr<ProcessoFilho>(new ProcessoLinux(pid, ent, sai, err));
}

comum::Erro IniciarSemEsperar(const std::filesystem::path& caminho, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::string prog = caminho.string();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> copia(args);
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);
  int aviso[2];  // the grandchild's exec error, or EOF on success
  if (pipe2(aviso, O_CLOEXEC) != 0) return errnoErro("pipe", errno);
  pid_t filho = fork();
  if (filho < 0) {
    int e = errno;
    close(aviso[0]);
    close(aviso[1]);
    return errnoErro("fork", e);
  }
  if (filho == 0) {
    setsid();
    pid_t neto = fork();
    if (neto != 0) _exit(neto < 0 ? 1 : 0);
    int nulo = open("/dev/null", O_RDWR);
    if (nulo >= 0) {
      dup2(nulo, 0);
      dup2(nulo, 1);
      dup2(nulo, 2);
    }
    for (int fd = 3; fd < 1024; fd++)
      if (fd != aviso[1]) close(fd);
    execve(prog.c_str(), argv.data(), environ);
    int e = errno;
    (void)!write(aviso[1], &e, sizeof e);
    _exit(127);
  }
  close(aviso[1]);
  int st = 0;
  while (waitpid(filho, &st, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do n = read(aviso[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(aviso[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return errnoErro("não consegui abrir o programa", e);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return comum::Erro("não consegui abrir o programa");
  return {};
}

comum::Resultado<std::filesystem::path> CaminhoDoExecutavel() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return comum::Errof("caminho do executável: %s", ec.message());
  return p;
}

}  // namespace plataforma
