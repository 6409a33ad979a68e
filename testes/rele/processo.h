// Runs the real relay (telvo-rele) as a child process on a free loopback
// port, with the development CA's server certificate and a settings file.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The relay address the test tickets name (emissor.h), which a test relay
// serves unless its settings say otherwise.
inline constexpr const char* kReleDosBilhetes = "wss://127.0.0.1:47443/v1";

struct OpcoesRele {
  // Open-files limit of the child (soft, hard); 0: inherited.
  rlim_t arquivos = 0;
  rlim_t arquivosMax = 0;
};

class ReleFilho {
 public:
  // `ajustes`: members of the settings JSON, without braces (may be empty).
  explicit ReleFilho(const std::string& pasta, const std::string& ajustes = "", OpcoesRele op = {}) {
    static int n = 0;
    std::string base = pasta + "/rele-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    config_ = base + ".json";
    log_ = base + ".log";
    std::string extra = ajustes;
    if (ajustes.find("\"enderecos\"") == std::string::npos) {
      extra += std::string(extra.empty() ? "" : ",") + "\"enderecos\":[\"" + kReleDosBilhetes + "\"]";
    }
    std::ofstream(config_) << "{\"ouvir\":\"127.0.0.1:0\",\"cert\":\"" TELVO_CA_DEV_DIR
                              "/servidor.pem\",\"chave\":\"" TELVO_CA_DEV_DIR "/servidor.key\","
                           << extra << "}";
    int saida[2];
    if (::pipe2(saida, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* argv[] = {TELVO_RELE_EXE, "--config", config_.c_str(), nullptr};
    const char* log = log_.c_str();
    rlimit limite{op.arquivos, op.arquivosMax ? op.arquivosMax : op.arquivos};
    // Between fork and exec only async-signal-safe calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(saida[1], 1);
      int l = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (l >= 0) ::dup2(l, 2);
      ::close_range(3, ~0U, 0);  // nothing of the test's (its sockets would stay open)
      if (op.arquivos > 0) ::setrlimit(RLIMIT_NOFILE, &limite);
      ::execv(TELVO_RELE_EXE, const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(saida[1]);
    if (pid_ < 0) {
      ::close(saida[0]);
      throw std::runtime_error("fork telvo-rele");
    }
    // First line: "ouvindo em 127.0.0.1:PORT".
    std::string linha;
    char c;
    while (::read(saida[0], &c, 1) == 1 && c != '\n') linha += c;
    ::close(saida[0]);
    auto dois = linha.rfind(':');
    if (linha.rfind("ouvindo em ", 0) != 0 || dois == std::string::npos) {
      Parar();
      throw std::runtime_error("telvo-rele não subiu: " + linha + " / " + Log());
    }
    porta_ = std::stoi(linha.substr(dois + 1));
  }
  ~ReleFilho() {
    Parar();
    std::remove(config_.c_str());
    std::remove(log_.c_str());
  }
  // Stops the relay (SIGTERM) and gives its exit status.
  int Parar() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  int Porta() const { return porta_; }
  pid_t Pid() const { return pid_; }
  std::string Base() const { return "wss://127.0.0.1:" + std::to_string(porta_) + "/v1"; }
  // The relay's resident memory (KiB) and CPU time used so far (seconds).
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string linha;
    while (std::getline(f, linha)) {
      if (linha.rfind("VmRSS:", 0) == 0) return std::strtol(linha.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
  double CpuSeg() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto fim = s.rfind(')');
    if (fim == std::string::npos) return -1;
    std::istringstream campos(s.substr(fim + 2));
    std::string x;
    long tempo = 0;
    for (int i = 3; i <= 15; i++) {
      campos >> x;
      if (i >= 14) tempo += std::atol(x.c_str());  // utime, stime
    }
    return double(tempo) / ::sysconf(_SC_CLK_TCK);
  }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string config_;
  std::string log_;
  pid_t pid_ = -1;
  int status_ = 0;
  int porta_ = 0;
};
