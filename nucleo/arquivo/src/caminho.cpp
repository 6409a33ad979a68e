// The portable path rules of the file operations.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "arquivo/arquivo.h"

namespace arquivo {

Regras RegrasLocais() { return Regras{}; }

namespace {

// The slash separates under both rule sets, but the backslash only under Windows rules. With '/'
// rules a backslash is an ordinary character here, and NomeValido is what refuses it later.
bool ehSep(char c, const Regras& r) { return c == '/' || (r.separador == '\\' && c == '\\'); }

// "C:" at the start of a Windows path.
bool temUnidade(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// Folds ASCII letters alone, so comparisons do not depend on the locale. Accented letters keep
// their case: "É" and "é" stay different.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// Under Windows rules a drive needs a separator after it, so "C:x" is refused, and so is a path
// with a single leading separator such as "\x".
bool Absoluto(std::string_view c, const Regras& r) {
  if (r.separador == '/') return !c.empty() && c[0] == '/';
  if (temUnidade(c)) return c.size() >= 3 && ehSep(c[2], r);
  return c.size() >= 2 && ehSep(c[0], r) && ehSep(c[1], r);  // UNC
}

// Works on the text alone and does not look at the disk, so ".." removes the part written before
// it even if that part is a link. "C:/a/./b" under Windows rules gives the prefix "C:", the parts
// "a" and "b", and the result "C:\a\b".
std::string Limpar(std::string_view c, const Regras& r) {
  std::string prefixo;
  size_t i = 0;
  if (r.separador == '\\' && temUnidade(c)) {
    prefixo = std::string(c.substr(0, 2));
    i = 2;
  } else if (r.separador == '\\' && c.size() >= 2 && ehSep(c[0], r) && ehSep(c[1], r)) {
    prefixo = "\\";  // UNC: the leading pair survives as one more separator
    i = 1;
  }
  bool absoluto = i < c.size() && ehSep(c[i], r);
  std::vector<std::string_view> partes;
  while (i < c.size()) {
    while (i < c.size() && ehSep(c[i], r)) ++i;
    size_t f = i;
    while (f < c.size() && !ehSep(c[f], r)) ++f;
    auto p = c.substr(i, f - i);
    i = f;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove is dropped at an absolute root ("/a/../../b" becomes
      // "/b") but kept in a relative path, where it still means something.
      if (!partes.empty() && partes.back() != "..") {
        partes.pop_back();
      } else if (!absoluto) {
        partes.push_back(p);
      }
      continue;
    }
    partes.push_back(p);
  }
  std::string s = prefixo;
  if (absoluto) s += r.separador;
  for (size_t k = 0; k < partes.size(); ++k) {
    if (k) s += r.separador;
    s += partes[k];
  }
  // A relative path whose parts cancel out, such as "a/..", becomes "." instead of an empty
  // string.
  if (s.empty() || s == prefixo) s += absoluto ? "" : ".";
  return s;
}

// The limit of 255 counts bytes, not characters. The loop reads unsigned values because UTF-8
// bytes from 0x80 up could be negative as plain char and would then fail the test against 0x20.
bool NomeValido(std::string_view nome) {
  if (nome.empty() || nome.size() > 255 || nome == "." || nome == "..") return false;
  for (unsigned char c : nome)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool RelValido(std::string_view rel) {
  if (rel.empty() || rel.size() > 1024) return false;
  // The explicit length of 8 makes the NUL part of the refused set; without it the view would end
  // before it.
  if (rel.find_first_of(std::string_view(":*?\"<>|\0", 8)) != std::string_view::npos) return false;
  size_t i = 0;
  for (;;) {
    size_t f = rel.find_first_of("/\\", i);
    auto parte = rel.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i);
    // An empty part means a leading, doubled or trailing separator, so "\a", "a//b" and "a/" are
    // all refused here.
    if (parte.empty() || parte == "." || parte == "..") return false;
    if (f == std::string_view::npos) return true;
    i = f + 1;
  }
}

bool EhPastaDeSistema(std::string_view caminho, const std::vector<std::string>& pastas, const Regras& r) {
  std::string c = r.ignorarCaixa ? minusculas(caminho) : std::string(caminho);
  for (const auto& p0 : pastas) {
    if (p0.empty()) continue;
    std::string p = r.ignorarCaixa ? minusculas(p0) : p0;
    if (c == p) return true;
    // The prefix must end at a separator: "/usr" covers "/usr/bin" but not "/usrx". The second
    // test serves folders that already end in one, such as "C:\". Empty entries were skipped
    // above, so back() has a character to read.
    if (c.size() > p.size() && c.compare(0, p.size(), p) == 0 && (ehSep(c[p.size()], r) || ehSep(p.back(), r)))
      return true;
  }
  return false;
}

void Ordenar(std::vector<Item>& itens) {
  std::stable_sort(itens.begin(), itens.end(), [](const Item& a, const Item& b) {
    if (a.Pasta != b.Pasta) return a.Pasta;
    return minusculas(a.Nome) < minusculas(b.Nome);
  });
}

comum::Resultado<Alvo> Separar(std::string_view caminho, const Regras& r) {
  if (!Absoluto(caminho, r)) return comum::Erro("caminho tem de ser absoluto");
  // A path that cleaning would change is refused, not corrected, so callers can compare the
  // resulting parent as plain text.
  if (Limpar(caminho, r) != caminho) return comum::Erro("caminho não canônico (ou tem '..')");
  size_t k = caminho.size();
  while (k > 0 && !ehSep(caminho[k - 1], r)) --k;
  Alvo a;
  a.nome = std::string(caminho.substr(k));
  if (a.nome.empty()) return comum::Erro("caminho sem nome (é uma raiz)");
  if (!NomeValido(a.nome)) return comum::Erro("nome inválido");
  a.pai = std::string(caminho.substr(0, k));
  // Keep the root's separator ("/" or "C:\"); drop any other trailing one.
  if (a.pai.size() > 1 && !(a.pai.size() == 3 && temUnidade(a.pai)) && ehSep(a.pai.back(), r)) a.pai.pop_back();
  return a;
}

std::string HoraRFC3339(int64_t s) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day from 0 to 86399 before 1970 too: -1
  // gives 1969-12-31T23:59:59Z.
  auto dias = floor<days>(sys_seconds(seconds(s)));
  year_month_day ymd(dias);
  hh_mm_ss hms(seconds(s) - dias.time_since_epoch());
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return b;
}

comum::JsonOrdenado ItemJSON(const Item& i) {
  comum::JsonOrdenado j;
  j["nome"] = i.Nome;
  j["pasta"] = i.Pasta;
  if (i.Link) j["link"] = true;
  j["tamanho"] = i.Tamanho;
  j["modificado"] = HoraRFC3339(i.Modificado);
  return j;
}

// Adds to an object the caller may already have started, and leaves "truncado" out when the
// listing is whole.
void ListagemJSON(const Listagem& l, comum::JsonOrdenado& j) {
  j["caminho"] = l.Caminho;
  auto itens = comum::JsonOrdenado::array();
  for (const auto& i : l.Itens) itens.push_back(ItemJSON(i));
  j["itens"] = std::move(itens);
  if (l.Truncado) j["truncado"] = true;
}

}  // namespace arquivo
