// A private PostgreSQL cluster for tests and benchmarks: initdb and pg_ctl
// in a temporary folder, reached only through a Unix socket in that folder
// (no TCP port), stopped and removed at the end. PostgreSQL refuses to run
// as root, so under root (CI) it runs as the "postgres" user of Debian's
// package (or "nobody"), through setpriv.
#pragma once
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace teste_id {

class PostgresPrivado {
 public:
  PostgresPrivado() = default;
  ~PostgresPrivado() { Parar(); }
  PostgresPrivado(const PostgresPrivado&) = delete;

  // Empty when it came up; otherwise why not.
  std::string Iniciar() {
    std::string bin = pastaBin();
    if (bin.empty()) return "PostgreSQL não instalado (/usr/lib/postgresql/*/bin)";
    char modelo[] = "/tmp/telvo-pg-XXXXXX";
    if (!mkdtemp(modelo)) return "mkdtemp falhou";
    pasta_ = modelo;
    if (geteuid() == 0) {
      const passwd* u = getpwnam("postgres");
      if (!u) u = getpwnam("nobody");
      if (!u) return "sem usuário sem privilégios (postgres ou nobody)";
      if (chown(pasta_.c_str(), u->pw_uid, u->pw_gid) != 0) return "chown da pasta falhou";
      como_ = "setpriv --reuid=" + std::to_string(u->pw_uid) + " --regid=" +
              std::to_string(u->pw_gid) + " --clear-groups -- ";
    }
    std::string dados = pasta_ + "/dados";
    std::string initdb = como_ + bin + "/initdb -D " + dados +
                         " -A trust -U telvo -E UTF8 --no-locale --no-sync >" + pasta_ +
                         "/initdb.log 2>&1";
    if (std::system(initdb.c_str()) != 0) return "initdb falhou: " + ler(pasta_ + "/initdb.log");
    // Only the socket in our folder; enough connections for a few servers.
    std::string opcoes = "-k " + pasta_ + " -c listen_addresses='' -c max_connections=100";
    std::string start = como_ + bin + "/pg_ctl -D " + dados + " -l " + pasta_ +
                        "/servidor.log -w -t 60 -o \"" + opcoes + "\" start >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) return "pg_ctl start falhou: " + ler(pasta_ + "/servidor.log");
    pgctl_ = bin + "/pg_ctl";
    return "";
  }

  // The libpq connection string of database `banco`.
  std::string Conexao(const std::string& banco = "postgres") const {
    return "host=" + pasta_ + " user=telvo dbname=" + banco;
  }

  // A new empty database (one per test keeps them apart).
  bool CriarBanco(const std::string& nome) {
    std::string c = "psql -q -h " + pasta_ + " -U telvo -d postgres -c 'CREATE DATABASE " + nome +
                    "' >/dev/null 2>&1";
    return std::system(c.c_str()) == 0;
  }

  void Parar() {
    if (pasta_.empty()) return;
    if (!pgctl_.empty()) {
      std::string stop = como_ + pgctl_ + " -D " + pasta_ + "/dados -m fast -w stop >/dev/null 2>&1";
      (void)std::system(stop.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
    pasta_.clear();
  }

 private:
  static std::string pastaBin() {
    std::vector<std::string> achadas;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
      if (std::filesystem::exists(d.path() / "bin" / "initdb")) achadas.push_back((d.path() / "bin").string());
    std::sort(achadas.begin(), achadas.end());
    return achadas.empty() ? "" : achadas.back();
  }
  static std::string ler(const std::string& arquivo) {
    std::string s;
    if (FILE* f = std::fopen(arquivo.c_str(), "r")) {
      char b[512];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0 && s.size() < 4000) s.append(b, n);
      std::fclose(f);
    }
    return s;
  }

  std::string pasta_;
  std::string como_;
  std::string pgctl_;
};

}  // namespace teste_id
