#include "comum/json.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "comum/formatar.h"
#include "comum/padrao.h"

namespace comum {

Erro ConferirTextoJSON(std::string_view texto) {
  // Brackets count only outside strings; a backslash in a string skips the
  // next byte. Broken text is left for the parser to refuse: for any text
  // it accepts, this walk sees the same structure.
  int profundidade = 0;
  bool emTexto = false;
  for (size_t i = 0; i < texto.size(); i++) {
    char c = texto[i];
    if (c == '\0') return Errof("JSON inválido: byte nulo na posição %d", static_cast<int64_t>(i));
    if (emTexto) {
      if (c == '\\') {
        i++;
        if (i < texto.size() && texto[i] == '\0') {
          return Errof("JSON inválido: byte nulo na posição %d", static_cast<int64_t>(i));
        }
      } else if (c == '"') {
        emTexto = false;
      }
    } else if (c == '"') {
      emTexto = true;
    } else if (c == '[' || c == '{') {
      if (++profundidade > kProfundidadeMaximaJSON) {
        return Errof("JSON inválido: aninhamento além de %d níveis na posição %d",
                     static_cast<int64_t>(kProfundidadeMaximaJSON), static_cast<int64_t>(i));
      }
    } else if (c == ']' || c == '}') {
      profundidade--;
    }
  }
  return {};
}

Resultado<Json> LerJSON(std::string_view texto) {
  if (auto e = ConferirTextoJSON(texto)) return e;
  Json j = Json::parse(texto, nullptr, false);
  if (j.is_discarded()) {
    try {
      (void)Json::parse(texto);
    } catch (const Json::exception& e) {
      return Erro(std::string("JSON inválido: ") + e.what());
    }
    return Erro("JSON inválido");
  }
  return j;
}

const Json* Campo(const Json& obj, std::string_view nome) {
  if (!obj.is_object()) return nullptr;
  auto exato = obj.find(std::string(nome));
  if (exato != obj.end()) return &*exato;
  auto igual = [&](const std::string& k) {
    if (k.size() != nome.size()) return false;
    for (size_t i = 0; i < k.size(); i++) {
      auto a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(nome[i]);
      if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
  };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (igual(it.key())) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> CampoTexto(const Json& obj, std::string_view nome) {
  const Json* c = Campo(obj, nome);
  if (!c || !c->is_string()) return std::nullopt;
  return c->get<std::string>();
}

std::optional<int64_t> CampoInteiro(const Json& obj, std::string_view nome) {
  const Json* c = Campo(obj, nome);
  if (!c || !c->is_number_integer()) return std::nullopt;
  return c->get<int64_t>();
}

std::optional<bool> CampoBool(const Json& obj, std::string_view nome) {
  const Json* c = Campo(obj, nome);
  if (!c || !c->is_boolean()) return std::nullopt;
  return c->get<bool>();
}

namespace {
// Key patterns are constants of the program: compile each once.
const Padrao& padraoDeChave(std::string_view expressao) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Padrao>, std::less<>> cache;
  std::lock_guard l(mu);
  auto it = cache.find(expressao);
  if (it == cache.end()) {
    it = cache.emplace(std::string(expressao), std::make_unique<Padrao>(expressao)).first;
  }
  return *it->second;
}
}  // namespace

Resultado<Json> LerObjetoEstrito(std::string_view texto, std::string_view padraoChave) {
  if (auto e = ConferirTextoJSON(texto)) return e;
  // The parser skips a leading byte order mark; a strict text has none.
  if (texto.starts_with("\xEF\xBB\xBF")) return Erro("JSON inválido: marca de ordem de bytes no início");
  const Padrao& padrao = padraoDeChave(padraoChave);
  std::set<std::string> vistas;
  Erro falha;
  auto cb = [&](int profundidade, Json::parse_event_t evento, Json& valor) {
    if (evento == Json::parse_event_t::key && profundidade == 1 && !falha) {
      const auto& k = valor.get_ref<const std::string&>();
      if (!padrao.Casa(k)) {
        falha = Errof("chave inválida: %q", k);
      } else if (!vistas.insert(k).second) {
        falha = Errof("chave repetida: %q", k);
      }
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(texto, cb);  // strict: nothing but white space may follow
  } catch (const Json::exception& e) {
    return Erro(std::string("JSON inválido: ") + e.what());
  }
  if (falha) return falha;
  if (!j.is_object()) return Erro("não é um objeto JSON");
  return j;
}

namespace {
std::string escaparHTML(std::string s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      r += "\\u003c";
    } else if (c == '>') {
      r += "\\u003e";
    } else if (c == '&') {
      r += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      r += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      r += c;
    }
  }
  return r;
}
}  // namespace

// '<', '>', '&' and the two line separators appear in dump output only
// inside strings, so replacing them after dumping is exact.
std::string EscreverJSON(const JsonOrdenado& v) {
  return escaparHTML(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}
std::string EscreverJSON(const Json& v) {
  return escaparHTML(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace comum
