// Where clipboard files from the other side land, and the text/uri-list
// form of local paths.
#include <signal.h>
#include <stdlib.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "plataforma/area.h"

namespace plataforma {

namespace {

// Folders of processes that ended without removing theirs (killed, or
// crashed): "telvo-area-<pid>-..." whose process no longer exists.
void varrerAbandonadas(const std::string& base) {
  // With an error code, a base that is missing or unreadable gives an empty loop, not an
  // exception.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string nome = e.path().filename().string();
    if (nome.rfind("telvo-area-", 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    char* fim = nullptr;
    // The prefix has 11 characters, so "telvo-area-4321-Ab12Cd" gives pid 4321 with fim on the
    // dash.
    long pid = std::strtol(nome.c_str() + 11, &fim, 10);
    // Zero and negative values would make kill address process groups, so they are skipped along
    // with names that have no dash after the number.
    if (pid <= 0 || !fim || *fim != '-') continue;
    struct stat st {};
    // lstat does not follow links, so the owner compared is that of the entry itself.
    if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the process is gone; EPERM means it
    // runs under another user, so the folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace

comum::Resultado<std::string> NovaPastaDaArea() {
  std::string base;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    struct stat st {};
    // The runtime folder must be a directory, ours and writable; failing one of these falls back
    // to the cache folder.
    if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && ::access(r, W_OK) == 0) base = r;
  }
  if (base.empty()) {
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
      base = c;
    } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
      base = std::string(h) + "/.cache";
    } else {
      return comum::Erro("sem pasta para os arquivos da área de transferência");
    }
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return comum::Erro("não consegui criar a pasta " + base + ": " + ec.message());
  }
  varrerAbandonadas(base);
  // The sweep reads the pid back from this name, so the format must match varrerAbandonadas.
  // mkdtemp replaces the X's in place, leaving the final path in modelo.
  std::string modelo = base + "/telvo-area-" + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(modelo.data())) return comum::Erro("não consegui criar a pasta da área de transferência");
  ::chmod(modelo.c_str(), 0700);
  return modelo;
}

void ApagarPastaDaArea(const std::string& pasta) {
  if (pasta.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(pasta, ec);
}

namespace {

// The slash counts as free so that path separators survive. UTF-8 bytes above 127 do not, so they
// are escaped one by one.
bool livre(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ListaDeEnderecos(const std::vector<std::string>& caminhos) {
  std::string r;
  for (const auto& c : caminhos) {
    r += "file://";
    for (unsigned char ch : c) {
      if (livre(ch)) {
        r += static_cast<char>(ch);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", ch);
        r += b;
      }
    }
    r += "\r\n";
  }
  return r;
}

// Undoes ListaDeEnderecos and also accepts lists from other programs. A bad entry is skipped
// alone; the rest of the list still counts.
std::vector<std::string> CaminhosDaLista(std::string_view lista) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < lista.size()) {
    size_t fim = lista.find('\n', i);
    if (fim == std::string_view::npos) fim = lista.size();
    std::string_view linha = lista.substr(i, fim - i);
    i = fim + 1;
    while (!linha.empty() && (linha.back() == '\r' || linha.back() == ' ')) linha.remove_suffix(1);
    if (linha.empty() || linha[0] == '#') continue;
    // file:///path or file://localhost/path; other hosts are not this computer.
    if (linha.substr(0, 7) != "file://") continue;
    linha.remove_prefix(7);
    if (linha.substr(0, 9) == "localhost") linha.remove_prefix(9);
    if (linha.empty() || linha[0] != '/') continue;
    std::string c;
    bool ok = true;
    for (size_t k = 0; k < linha.size(); k++) {
      if (linha[k] == '%') {
        // Both digits must exist: "%41" gives 4 and 1, so 65, the letter A, while a path ending in
        // "%4" is dropped whole.
        int a = k + 2 < linha.size() ? hex(linha[k + 1]) : -1, b = a >= 0 ? hex(linha[k + 2]) : -1;
        if (a < 0 || b < 0) {
          ok = false;
          break;
        }
        c += static_cast<char>(a * 16 + b);
        k += 2;
      } else {
        c += linha[k];
      }
    }
    // An escaped zero byte would cut the path short in C calls, so such an entry is dropped.
    if (ok && c.find('\0') == std::string::npos) r.push_back(std::move(c));
  }
  return r;
}

}  // namespace plataforma
