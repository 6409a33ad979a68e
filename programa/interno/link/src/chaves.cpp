// The strict key check of a ticket body: a small streaming JSON tokenizer that
// walks the top-level object, checks each key and skips each value whole.
// Nested values are checked for syntax only.
#include <set>
#include <string>

#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/padrao.h"
#include "link/bilhete.h"

namespace telvo::link {
namespace {


enum class Tipo { Fim, AbreObjeto, FechaObjeto, AbreLista, FechaLista, DoisPontos, Virgula, Texto, Outro };

class Leitor {
 public:
  explicit Leitor(std::string_view s) : s_(s) {}

  // The kind of the next token without consuming it; an error when the next
  // character cannot start any token.
  comum::Resultado<Tipo> Espiar() {
    pularEspacos();
    if (i_ >= s_.size()) return Tipo::Fim;
    switch (s_[i_]) {
      case '{': return Tipo::AbreObjeto;
      case '}': return Tipo::FechaObjeto;
      case '[': return Tipo::AbreLista;
      case ']': return Tipo::FechaLista;
      case ':': return Tipo::DoisPontos;
      case ',': return Tipo::Virgula;
      case '"': return Tipo::Texto;
      default: break;
    }
    char c = s_[i_];
    if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') return Tipo::Outro;
    return erroAqui("caractere inesperado");
  }

  void Avancar() { i_++; }

  // Reads a string token (the cursor is on its opening quote) and gives its
  // decoded text.
  comum::Resultado<std::string> LerTexto() {
    std::string saida;
    i_++;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return erroAqui("texto sem as aspas finais");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        if (!comum::Utf8Valido(saida)) return erroAqui("texto com UTF-8 inválido");
        return saida;
      }
      if (c < 0x20) return erroAqui("caractere de controle dentro de um texto");
      if (c != '\\') {
        saida += static_cast<char>(c);
        i_++;
        continue;
      }
      if (++i_ >= s_.size()) return erroAqui("texto sem as aspas finais");
      char e = s_[i_++];
      switch (e) {
        case '"': saida += '"'; break;
        case '\\': saida += '\\'; break;
        case '/': saida += '/'; break;
        case 'b': saida += '\b'; break;
        case 'f': saida += '\f'; break;
        case 'n': saida += '\n'; break;
        case 'r': saida += '\r'; break;
        case 't': saida += '\t'; break;
        case 'u': {
          auto cp = lerHex4();
          if (!cp) return cp.Falha();
          char32_t u = *cp;
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              auto baixo = lerHex4();
              if (!baixo) return baixo.Falha();
              if (*baixo < 0xDC00 || *baixo > 0xDFFF) return erroAqui("par de substitutos inválido");
              u = 0x10000 + ((u - 0xD800) << 10) + (*baixo - 0xDC00);
            } else {
              return erroAqui("par de substitutos inválido");
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return erroAqui("par de substitutos inválido");
          }
          anexarUtf8(saida, u);
          break;
        }
        default: return erroAqui("escape inválido");
      }
    }
  }

  // Consumes one whole JSON value of any kind. `profundidade` counts the
  // arrays and objects around the value below the top-level object; nesting
  // is limited as in the JSON reader (comum::kProfundidadeMaximaJSON levels,
  // the top-level object included), so both accept the same texts.
  comum::Erro PularValor(int profundidade = 0) {
    auto t = Espiar();
    if (!t) return t.Falha();
    switch (*t) {
      case Tipo::Texto: return LerTexto().Falha();
      case Tipo::Outro: return pularEscalar();
      case Tipo::AbreObjeto:
      case Tipo::AbreLista: {
        if (profundidade + 2 > comum::kProfundidadeMaximaJSON) return erroAqui("aninhamento fundo demais");
        bool objeto = *t == Tipo::AbreObjeto;
        Tipo fecha = objeto ? Tipo::FechaObjeto : Tipo::FechaLista;
        Avancar();
        auto prox = Espiar();
        if (!prox) return prox.Falha();
        if (*prox == fecha) {
          Avancar();
          return {};
        }
        while (true) {
          if (objeto) {
            auto k = Espiar();
            if (!k) return k.Falha();
            if (*k != Tipo::Texto) return erroAqui("esperava o nome de um membro");
            if (auto r = LerTexto(); !r) return r.Falha();
            auto dp = Espiar();
            if (!dp) return dp.Falha();
            if (*dp != Tipo::DoisPontos) return erroAqui("esperava \":\" depois do nome");
            Avancar();
          }
          if (auto e = PularValor(profundidade + 1)) return e;
          auto s = Espiar();
          if (!s) return s.Falha();
          if (*s == fecha) {
            Avancar();
            return {};
          }
          if (*s != Tipo::Virgula) return erroAqui("esperava \",\" ou o fim");
          Avancar();
        }
      }
      case Tipo::Fim: return erroAqui("fim inesperado");
      default: return erroAqui("esperava um valor");
    }
  }

 private:
  void pularEspacos() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }

  comum::Erro erroAqui(std::string_view oque) const {
    if (i_ >= s_.size()) return comum::Errof("%s no fim do texto", oque);
    return comum::Errof("%s na posição %d", oque, static_cast<int64_t>(i_));
  }

  comum::Resultado<char32_t> lerHex4() {
    if (i_ + 4 > s_.size()) return erroAqui("escape \\u incompleto");
    char32_t v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return erroAqui("escape \\u inválido");
    }
    return v;
  }

  static void anexarUtf8(std::string& s, char32_t u) {
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else if (u < 0x800) {
      s += static_cast<char>(0xC0 | (u >> 6));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      s += static_cast<char>(0xE0 | (u >> 12));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (u >> 18));
      s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  static bool digito(char c) { return c >= '0' && c <= '9'; }

  // A number or true, false, null.
  comum::Erro pularEscalar() {
    size_t inicio = i_;
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return terminouToken();
      }
    }
    if (s_[i_] == 't' || s_[i_] == 'f' || s_[i_] == 'n') return erroAqui("literal inválido");
    if (s_[i_] == '-') i_++;
    if (i_ >= s_.size() || !digito(s_[i_])) return erroAqui("número inválido");
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (i_ < s_.size() && digito(s_[i_])) i_++;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (i_ >= s_.size() || !digito(s_[i_])) return erroAqui("número inválido");
      while (i_ < s_.size() && digito(s_[i_])) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (i_ >= s_.size() || !digito(s_[i_])) return erroAqui("número inválido");
      while (i_ < s_.size() && digito(s_[i_])) i_++;
    }
    // A number beyond a double ("1e999") is refused by the JSON reader: the
    // same reader decides here, so the two never disagree.
    if (!comum::LerJSON(s_.substr(inicio, i_ - inicio))) return erroAqui("número fora do alcance");
    return terminouToken();
  }

  // A scalar must end at white space, a delimiter or the end ("1x", "nullx"
  // are broken).
  comum::Erro terminouToken() const {
    if (i_ >= s_.size()) return {};
    char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']' || c == ':') return {};
    return erroAqui("caractere inesperado");
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

comum::Erro conferirChaves(std::span<const uint8_t> corpo) {
  static const comum::Padrao padraoChave("^[a-z_]{1,32}$");
  Leitor l(comum::Texto(corpo));

  auto primeiro = l.Espiar();
  if (!primeiro) return comum::Errof("não é JSON: %w", primeiro.Falha());
  if (*primeiro == Tipo::Fim) return comum::Errof("não é JSON: %w", comum::Erro("texto vazio"));
  if (*primeiro != Tipo::AbreObjeto) return comum::Erro("não é um objeto JSON");
  l.Avancar();

  std::set<std::string> vistas;
  bool primeiroMembro = true;
  while (true) {
    auto t = l.Espiar();
    if (!t) return comum::Errof("JSON quebrado: %w", t.Falha());
    if (*t == Tipo::FechaObjeto && primeiroMembro) break;
    if (!primeiroMembro) {
      // After a member: "," and another member, or the end of the object.
      if (*t != Tipo::Virgula) break;
      l.Avancar();
      t = l.Espiar();
      if (!t) return comum::Errof("JSON quebrado: %w", t.Falha());
      if (*t == Tipo::Fim) return comum::Errof("JSON quebrado: %w", comum::Erro("fim inesperado"));
      if (*t == Tipo::FechaObjeto) {
        return comum::Errof("JSON quebrado: %w", comum::Erro("vírgula antes do fim do objeto"));
      }
    }
    if (*t == Tipo::Fim) break;
    if (*t != Tipo::Texto) return comum::Erro("chave que não é texto");
    auto chave = l.LerTexto();
    if (!chave) return comum::Errof("JSON quebrado: %w", chave.Falha());
    if (!padraoChave.Casa(*chave)) return comum::Errof("chave fora do formato: %q", *chave);
    if (!vistas.insert(*chave).second) return comum::Errof("chave repetida: %q", *chave);

    auto dp = l.Espiar();
    if (!dp) return comum::Errof("valor de %q quebrado: %w", *chave, dp.Falha());
    if (*dp != Tipo::DoisPontos) {
      return comum::Errof("valor de %q quebrado: %w", *chave, comum::Erro("faltam os dois-pontos"));
    }
    l.Avancar();
    if (auto e = l.PularValor()) return comum::Errof("valor de %q quebrado: %w", *chave, e);
    primeiroMembro = false;
  }

  auto fecho = l.Espiar();
  if (!fecho) return comum::Errof("JSON quebrado: %w", fecho.Falha());
  if (*fecho == Tipo::Fim) return comum::Errof("JSON quebrado: %w", comum::Erro("fim inesperado"));
  if (*fecho != Tipo::FechaObjeto) return comum::Erro("objeto JSON mal fechado");
  l.Avancar();

  auto fim = l.Espiar();
  if (!fim || *fim != Tipo::Fim) return comum::Erro("sobra texto depois do objeto JSON");
  return {};
}

}  // namespace telvo::link
