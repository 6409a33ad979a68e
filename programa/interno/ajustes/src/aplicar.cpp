#include "ajustes/aplicar.h"

#include <set>

#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/padrao.h"

namespace ajustes {
namespace {

using comum::Erro;
using comum::Errof;
using comum::Json;

const char* const kDoPainel = "nesta edição quem pode entrar é decidido pelo painel";

struct Escolhas {
  const char* chave;
  std::initializer_list<std::string_view> valores;
  std::string configuracao::*campo;
  bool soDistribuivel;
};

const Escolhas kEscolhas[] = {
    {"tema", {"sistema", "claro", "escuro"}, &configuracao::tema, false},
    {"idioma", {"sistema", "pt", "en"}, &configuracao::idioma, false},
    {"caminho", {"auto", "rele"}, &configuracao::caminho, false},
    {"qualidade", {"otima", "equilibrada", "velocidade"}, &configuracao::qualidade, false},
    {"aceite", {"aceite", "senha", "os_dois"}, &configuracao::aceite, true},
    {"atualizacao", {"auto", "manual"}, &configuracao::atualizacao, false},
};

struct Chaves {
  const char* chave;
  bool configuracao::*campo;
  bool soDistribuivel;
};

const Chaves kChaves[] = {
    {"cursor", &configuracao::cursor, false},
    {"descoberta", &configuracao::descoberta, true},
    {"iniciar_com_windows", &configuracao::iniciar_com_windows, false},
    {"so_ver", &configuracao::so_ver, true},
    {"so_da_lista", &configuracao::so_da_lista, true},
    {"bloquear_area", &configuracao::bloquear_area, true},
    {"bloquear_audio", &configuracao::bloquear_audio, true},
    {"bloquear_arquivos", &configuracao::bloquear_arquivos, true},
    {"bloquear_reiniciar", &configuracao::bloquear_reiniciar, true},
};

Erro soNaDistribuivel(std::string_view chave) {
  if (chave == "descoberta") return Erro("a descoberta na rede local só existe na edição distribuível");
  return Erro(kDoPainel);
}

Erro aplicarUma(configuracao& c, const std::string& chave, const Json& v, bool distribuivel) {
  for (const auto& e : kEscolhas) {
    if (chave != e.chave) continue;
    if (!v.is_string()) return Errof("%s: valor torto", chave);
    if (e.soDistribuivel && !distribuivel) return soNaDistribuivel(chave);
    const std::string& s = v.get_ref<const std::string&>();
    bool conhecido = false;
    for (auto x : e.valores) conhecido = conhecido || s == x;
    if (!conhecido) return Errof("%s: valor desconhecido", chave);
    c.*e.campo = s;
    return {};
  }
  for (const auto& b : kChaves) {
    if (chave != b.chave) continue;
    if (!v.is_boolean()) return Errof("%s: valor torto", chave);
    if (b.soDistribuivel && !distribuivel) return soNaDistribuivel(chave);
    c.*b.campo = v.get<bool>();
    return {};
  }
  if (chave == "lista_ids") {
    if (!distribuivel) return Erro(kDoPainel);
    auto lista = conferirListaIDs(v);
    if (!lista) return lista.Falha();
    c.lista_ids = std::move(*lista);
    return {};
  }
  return Errof("configuração desconhecida: %q", chave);
}

// Code points of valid UTF-8; nullopt when it is not.
std::optional<std::u32string> decodificar(std::string_view s) {
  std::u32string r;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      unsigned char x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (x & 0x3F);
    }
    static const char32_t minimo[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimo[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    r.push_back(cp);
    i += n;
  }
  return r;
}

}  // namespace

Erro aplicar(configuracao& c, const Json& dados, bool distribuivel, bool temSenha) {
  configuracao copia = c;
  if (dados.is_object()) {
    for (const auto& [chave, valor] : dados.items())
      if (Erro e = aplicarUma(copia, chave, valor, distribuivel)) return e;
  }
  if (copia.aceite == "senha" && !temSenha)
    return Erro("defina a senha permanente antes de escolher \"só com senha\"");
  c = std::move(copia);
  return {};
}

comum::Resultado<std::vector<std::string>> conferirListaIDs(const Json& valor) {
  if (!valor.is_array()) return Erro("lista_ids: valor torto");
  if (valor.size() > kMaximoDeIDs) return Errof("a lista aceita até %d IDs", kMaximoDeIDs);
  static const comum::Padrao id("^[1-9][0-9]{8}$");
  std::vector<std::string> lista;
  std::set<std::string> vistos;
  for (const auto& item : valor) {
    if (!item.is_string() || !id.Casa(item.get_ref<const std::string&>()))
      return Erro("cada ID da lista tem 9 números");
    if (vistos.insert(item.get<std::string>()).second) lista.push_back(item.get<std::string>());
  }
  return lista;
}

Erro conferirSenhaPermanente(std::string_view s) {
  auto cps = decodificar(s);
  if (!cps || cps->size() < 8 || cps->size() > 128)
    return Erro("a senha permanente precisa ter de 8 a 128 caracteres");
  if (EhSenhaUnica(s)) return Erro("Esse formato é reservado para a senha de uso único");
  for (char32_t c : *cps)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return Erro("a senha permanente tem um caractere inválido");
  if (cps->find_first_not_of((*cps)[0]) == std::u32string::npos)
    return Erro("a senha permanente não pode ser um caractere só repetido");
  return {};
}

comum::Resultado<std::string> GerarSenhaUnica() {
  std::string s;
  while (s.size() < 9) {
    if (s.size() == 4) {
      s.push_back('-');
      continue;
    }
    comum::Bytes b = comum::BytesAleatorios(1);
    if (b.size() != 1) return Erro("não consegui sortear a senha de uso único");
    if (b[0] > 247) continue;  // 248 = 8 * 31: keeps every character equally likely
    s.push_back(kAlfabetoSenhaUnica[b[0] % kAlfabetoSenhaUnica.size()]);
  }
  return s;
}

bool EhSenhaUnica(std::string_view s) {
  if (s.size() != 9 || s[4] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 4) continue;
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (kAlfabetoSenhaUnica.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace ajustes
