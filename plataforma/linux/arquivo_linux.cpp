// The file operations on Linux. The top level is "/" and the home folder; the
// system folders are the machine's own (/usr, /etc, /boot, ...), refused for
// writes unless confirmed, like Windows' system folders.
//
// Writing never follows a symbolic link: the target's parent is resolved with
// realpath once, then opened again one component at a time with O_NOFOLLOW,
// and everything after that (partial file, rename, mkdir, delete) is done
// relative to that folder descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "arquivo/arquivo.h"
#include "comum/fd.h"
#include "comum/formatar.h"

namespace arquivo {
namespace {

using comum::Erro;

Erro doSistema(const char* o, int e = errno) { return Erro(comum::Formatar("%s: %s", o, std::strerror(e))); }

// Opens an absolute, resolved folder path without following any link.
comum::Resultado<int> abrirPastaSemLinks(const std::string& caminho) {
  int atual = ::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (atual < 0) return doSistema("abrir /");
  size_t i = 1;
  while (i < caminho.size()) {
    size_t f = caminho.find('/', i);
    if (f == std::string::npos) f = caminho.size();
    std::string parte = caminho.substr(i, f - i);
    i = f + 1;
    if (parte.empty()) continue;
    int p = ::openat(atual, parte.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(atual);
    if (p < 0) return e == ENOTDIR || e == ELOOP || e == ENOENT ? Erro("a pasta de destino não existe")
                                                                : doSistema("abrir a pasta de destino", e);
    atual = p;
  }
  return atual;
}

struct Resolvido {
  std::string pasta, final, nome;
  int fd = -1;  // the parent folder, opened without links
};

// The safe form of a target path.
comum::Resultado<Resolvido> resolver(const std::string& caminho, bool sistema) {
  auto a = Separar(caminho);
  if (!a) return a.Falha();
  char* real = ::realpath(a->pai.c_str(), nullptr);
  if (!real) return Erro("a pasta de destino não existe");
  std::string pai = real;
  std::free(real);
  Resolvido r;
  r.pasta = pai;
  r.nome = a->nome;
  r.final = pai == "/" ? "/" + a->nome : pai + "/" + a->nome;
  if (!sistema && (EhPastaDeSistema(r.final, PastasDeSistema()) || EhPastaDeSistema(pai, PastasDeSistema())))
    return ErrSistema;
  auto fd = abrirPastaSemLinks(pai);
  if (!fd) return fd.Falha();
  r.fd = *fd;
  return r;
}

int64_t segundos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec); }

// Removes `nome` inside the open folder `pai`, a folder with everything in
// it; links are removed, never followed.
Erro apagarEm(int pai, const std::string& nome) {
  struct stat st {};
  if (::fstatat(pai, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return doSistema("apagar");
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(pai, nome.c_str(), 0) != 0) return doSistema("apagar");
    return {};
  }
  int fd = ::openat(pai, nome.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return doSistema("apagar");
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return doSistema("apagar");
  }
  std::vector<std::string> nomes;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") nomes.push_back(n);
  }
  Erro erro;
  for (const auto& n : nomes)
    if (Erro e = apagarEm(::dirfd(d), n); e && !erro) erro = e;
  ::closedir(d);
  if (erro) return erro;
  if (::unlinkat(pai, nome.c_str(), AT_REMOVEDIR) != 0) return doSistema("apagar");
  return {};
}

class LeituraLinux : public Leitura {
 public:
  LeituraLinux(int fd, int64_t t) : fd_(fd), tamanho_(t) {}
  int64_t Tamanho() const override { return tamanho_; }
  comum::Resultado<size_t> LerEm(int64_t pos, std::span<uint8_t> d) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), d.data(), d.size(), pos);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return doSistema("ler");
    }
  }

 private:
  comum::Fd fd_;
  int64_t tamanho_;
};

class RecebimentoLinux : public Recebimento {
 public:
  RecebimentoLinux(int pasta, std::string dir, std::string nome, std::string parcial, int f, int64_t t,
                   bool sobrescrever)
      : pasta_(pasta),
        dir_(std::move(dir)),
        nome_(std::move(nome)),
        parcial_(std::move(parcial)),
        f_(f),
        tamanho_(t),
        sobrescrever_(sobrescrever) {}
  ~RecebimentoLinux() override { Descartar(); }

  Erro Escrever(std::span<const uint8_t> d) override {
    if (f_ < 0) return Erro("recebimento encerrado");
    if (static_cast<int64_t>(d.size()) > tamanho_ - escrito_)
      return Erro("vieram mais bytes que o tamanho declarado");
    size_t feito = 0;
    while (feito < d.size()) {
      ssize_t n = ::write(f_, d.data() + feito, d.size() - feito);
      if (n < 0) {
        if (errno == EINTR) continue;
        Erro e = doSistema("gravar");
        escrito_ += static_cast<int64_t>(feito);
        return e;
      }
      feito += static_cast<size_t>(n);
    }
    escrito_ += static_cast<int64_t>(feito);
    return {};
  }

  Erro Concluir() override {
    if (f_ < 0) return Erro("recebimento encerrado");
    if (escrito_ != tamanho_) {
      Descartar();
      return Erro("o arquivo chegou incompleto");
    }
    int f = std::exchange(f_, -1);
    if (::close(f) != 0) {
      Erro e = doSistema("gravar");
      remover();
      return e;
    }
    if (sobrescrever_) {
      if (::renameat(pasta_.get(), parcial_.c_str(), pasta_.get(), nome_.c_str()) != 0) {
        Erro e = errno == EISDIR ? Erro("já existe uma pasta com esse nome") : doSistema("concluir");
        remover();
        return e;
      }
      removido_ = true;
      return {};
    }
    // Without the user's word an existing name is never replaced, even one
    // that appeared while the file was coming: the rename fails instead.
    if (::renameat2(pasta_.get(), parcial_.c_str(), pasta_.get(), nome_.c_str(), RENAME_NOREPLACE) == 0) {
      removido_ = true;
      return {};
    }
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {  // file systems without the flag
      if (::linkat(pasta_.get(), parcial_.c_str(), pasta_.get(), nome_.c_str(), 0) == 0) {
        remover();
        return {};
      }
      e = errno;
    }
    remover();
    if (e == EEXIST) return ErrExiste;
    return doSistema("concluir", e);
  }

  void Descartar() override {
    if (f_ >= 0) ::close(std::exchange(f_, -1));
    remover();
  }
  int64_t Tamanho() const override { return tamanho_; }
  int64_t Escrito() const override { return escrito_; }
  std::string Parcial() const override { return dir_ == "/" ? "/" + parcial_ : dir_ + "/" + parcial_; }

 private:
  void remover() {
    if (removido_) return;
    removido_ = true;
    ::unlinkat(pasta_.get(), parcial_.c_str(), 0);
  }
  comum::Fd pasta_;
  std::string dir_, nome_, parcial_;
  int f_;
  int64_t tamanho_;
  int64_t escrito_ = 0;
  bool sobrescrever_;
  bool removido_ = false;
};

}  // namespace

std::string Casa() {
  const char* h = std::getenv("HOME");
  if (h && *h == '/') return Limpar(h);
  return "/";
}

std::vector<Item> Raizes() {
  std::vector<Item> r;
  r.push_back(Item{"/", true, false, 0, kSemData});
  std::string casa = Casa();
  if (casa != "/") r.push_back(Item{casa, true, false, 0, kSemData});
  return r;
}

// Where Windows refuses its own folders and the programs' folders, Linux
// refuses the system's.
std::vector<std::string> PastasDeSistema() {
  return {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/opt",
          "/proc", "/run", "/sbin", "/srv", "/sys", "/usr", "/var"};
}

comum::Resultado<Listagem> Listar(const std::string& caminho, int maximo) {
  if (!Absoluto(caminho)) return Erro("caminho tem de ser absoluto");
  if (caminho.find('\0') != std::string::npos) return Erro("nome inválido");
  Listagem l;
  l.Caminho = Limpar(caminho);
  int fd = ::open(l.Caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return doSistema("listar");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Erro("não é uma pasta");
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return doSistema("listar");
  }
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (static_cast<int>(l.Itens.size()) >= maximo) {
      l.Truncado = true;
      break;
    }
    Item i;
    i.Nome = n;
    i.Modificado = kSemData;
    struct stat s {};
    if (::fstatat(::dirfd(d), n.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) {
      i.Link = S_ISLNK(s.st_mode);
      if (i.Link) {
        struct stat alvo {};
        if (::fstatat(::dirfd(d), n.c_str(), &alvo, 0) == 0) s = alvo;
      }
      i.Pasta = S_ISDIR(s.st_mode);
      if (!i.Pasta) i.Tamanho = s.st_size;
      i.Modificado = segundos(s.st_mtim);
    }
    l.Itens.push_back(std::move(i));
  }
  ::closedir(d);
  Ordenar(l.Itens);
  return l;
}

Erro CriarPasta(const std::string& caminho, bool sistema) {
  auto r = resolver(caminho, sistema);
  if (!r) return r.Falha();
  comum::Fd pasta(r->fd);
  if (::mkdirat(pasta.get(), r->nome.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Erro("já existe uma pasta ou arquivo com esse nome");
    return doSistema("criar pasta");
  }
  return {};
}

Erro Apagar(const std::string& caminho, bool sistema) {
  auto r = resolver(caminho, sistema);
  if (!r) return r.Falha();
  comum::Fd pasta(r->fd);
  return apagarEm(pasta.get(), r->nome);
}

comum::Resultado<std::unique_ptr<Leitura>> Ler(const std::string& caminho) {
  if (!Absoluto(caminho)) return Erro("caminho tem de ser absoluto");
  if (caminho.find('\0') != std::string::npos) return Erro("nome inválido");
  // O_NONBLOCK: a pipe must not hang the open; O_NOFOLLOW: a link is refused.
  int fd = ::open(Limpar(caminho).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Erro("não é um arquivo comum");
    return doSistema("abrir");
  }
  comum::Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return doSistema("abrir");
  if (!S_ISREG(st.st_mode)) return Erro("não é um arquivo comum");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<Leitura>(std::make_unique<LeituraLinux>(f.soltar(), st.st_size));
}

comum::Resultado<std::unique_ptr<Recebimento>> Receber(const std::string& caminho, int64_t tamanho,
                                                       bool sistema, bool sobrescrever) {
  if (tamanho < 0) return Erro("tamanho inválido");
  auto r = resolver(caminho, sistema);
  if (!r) return r.Falha();
  comum::Fd pasta(r->fd);
  struct stat st {};
  if (::fstatat(pasta.get(), r->nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Erro("já existe uma pasta com esse nome");
    if (!sobrescrever) return ErrExiste;
  }
  static thread_local std::mt19937_64 sorteio{std::random_device{}()};
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    std::string parcial = comum::Formatar(".zav-parcial-%d", static_cast<unsigned long long>(sorteio() % 10'000'000'000ULL));
    int f = ::openat(pasta.get(), parcial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f >= 0)
      return std::unique_ptr<Recebimento>(std::make_unique<RecebimentoLinux>(
          pasta.soltar(), r->pasta, r->nome, parcial, f, tamanho, sobrescrever));
    if (errno != EEXIST) return doSistema("criar o arquivo parcial");
  }
  return Erro("criar o arquivo parcial: nomes esgotados");
}

}  // namespace arquivo
