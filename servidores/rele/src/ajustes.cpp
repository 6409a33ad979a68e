/*
 * Turns the command line and an optional JSON file into one `Ajustes` value, and checks the form
 * of a served address. `LerLinhaDeComando` starts from the defaults, hands its current value to
 * `LerAjustesJSON` as the base for each --config, and lays the other flags on top once the
 * arguments are read. A key the JSON leaves out therefore keeps what the base held. The first
 * failure ends the reading with an error, so half-filled settings never reach the caller.
 * `ConferirEndereco` works on its own: reading an address does not check it.
 */
#include "servidor_rele/ajustes.h"

#include <fstream>
#include <sstream>

#include "comum/formatar.h"
#include "comum/json.h"

namespace servidor_rele {
namespace {

// `saida` is written only on success. A fraction or a number in quotes is refused, not converted.
comum::Erro lerNumero(const comum::Json& v, const std::string& k, int64_t minimo, int64_t& saida) {
  if (!v.is_number_integer()) return comum::Errof("ajuste %s: esperava um número inteiro", k);
  int64_t n = v.get<int64_t>();
  if (n < minimo) return comum::Errof("ajuste %s: %d é pequeno demais (mínimo %d)", k, n, minimo);
  saida = n;
  return {};
}

}  // namespace

comum::Resultado<Ajustes> LerAjustesJSON(std::string_view texto, Ajustes a) {
  auto json = comum::LerJSON(texto);
  if (!json) return comum::Envolver("ajustes do relé", json.Falha());
  if (!json->is_object()) return comum::Erro("ajustes do relé: não é um objeto JSON");
  for (auto it = json->begin(); it != json->end(); ++it) {
    const std::string& k = it.key();
    const comum::Json& v = it.value();
    // Shadows the parameter `texto`, which has already been parsed by now.
    auto texto = [&](std::string& s) -> comum::Erro {
      if (!v.is_string()) return comum::Errof("ajuste %s: esperava um texto", k);
      s = v.get<std::string>();
      return {};
    };
    // The callers below pass a minimum of 1 or 1024, so the value is positive before it is cast to
    // the unsigned type.
    auto tamanho = [&](size_t& s, int64_t minimo) -> comum::Erro {
      int64_t n = 0;
      if (auto e = lerNumero(v, k, minimo, n)) return e;
      s = static_cast<size_t>(n);
      return {};
    };
    // The upper bound comes before the narrowing: 3000000000 fits the int64_t but not an int, and
    // is refused here.
    auto inteiro = [&](int& s) -> comum::Erro {
      int64_t n = 0;
      if (auto e = lerNumero(v, k, 1, n)) return e;
      if (n > 10'000'000) return comum::Errof("ajuste %s: grande demais", k);
      s = static_cast<int>(n);
      return {};
    };
    auto ms = [&](Ms& s) -> comum::Erro {
      int64_t n = 0;
      if (auto e = lerNumero(v, k, 1, n)) return e;
      s = Ms(n);
      return {};
    };
    comum::Erro e;
    if (k == "ouvir") e = texto(a.ouvir);
    else if (k == "cert") e = texto(a.cert);
    else if (k == "chave") e = texto(a.chave);
    else if (k == "prefixo") e = texto(a.prefixo);
    else if (k == "enderecos") {
      // The file's list replaces the base's instead of adding to it. A value that is not a list
      // sets `e`, which also keeps the loop below from running.
      a.enderecos.clear();
      if (!v.is_array()) e = comum::Errof("ajuste %s: esperava uma lista de textos", k);
      for (size_t i = 0; !e && i < v.size(); i++) {
        if (!v[i].is_string()) e = comum::Errof("ajuste %s: esperava uma lista de textos", k);
        else a.enderecos.push_back(v[i].get<std::string>());
      }
    }
    else if (k == "max_mensagem") e = tamanho(a.maxMensagem, 1024);
    else if (k == "max_texto_tecnico") e = tamanho(a.maxTextoTecnico, 1024);
    else if (k == "max_credencial") e = tamanho(a.maxCredencial, 1024);
    else if (k == "max_fila") e = tamanho(a.maxFila, 1024);
    else if (k == "max_por_endereco") e = inteiro(a.maxPorEndereco);
    else if (k == "max_conexoes") e = inteiro(a.maxConexoes);
    else if (k == "espera_credencial_ms") e = ms(a.esperaCredencial);
    else if (k == "espera_par_ms") e = ms(a.esperaPar);
    else if (k == "intervalo_ping_ms") e = ms(a.intervaloPing);
    else if (k == "max_bilhetes_lembrados") e = tamanho(a.maxBilhetesLembrados, 1);
    else if (k == "aceitar_bilhete_v1") {
      if (!v.is_boolean()) e = comum::Errof("ajuste %s: esperava true ou false", k);
      else a.aceitarBilheteV1 = v.get<bool>();
    } else if (k == "chave_zav") e = texto(a.chaveZav);
    else if (k == "chave_distribuivel") e = texto(a.chaveDistribuivel);
    else e = comum::Errof("ajuste desconhecido: %q", k);
    if (e) return e;
  }
  return a;
}

comum::Resultado<Ajustes> LerLinhaDeComando(const std::vector<std::string>& args) {
  Ajustes a;
  // The flags are held aside until the loop ends, so they win wherever --config stands among the
  // arguments.
  std::string ouvir, cert, chave;
  std::vector<std::string> enderecos;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& k = args[i];
    if (k != "--config" && k != "--ouvir" && k != "--cert" && k != "--chave" && k != "--endereco") {
      return comum::Errof("opção desconhecida: %q (use --ouvir, --cert, --chave, --endereco, --config)", k);
    }
    // Each accepted option takes a value, so the next argument is consumed as it is and the loop
    // then steps over it.
    if (i + 1 >= args.size()) return comum::Errof("%s pede um valor", k);
    const std::string& v = args[++i];
    if (k == "--config") {
      std::ifstream f(v, std::ios::binary);
      if (!f) return comum::Errof("não abri os ajustes %q", v);
      std::stringstream ss;
      ss << f.rdbuf();
      // `a` is the base, so with two --config options the second file changes only the keys it
      // names.
      auto lidos = LerAjustesJSON(ss.str(), a);
      if (!lidos) return comum::Envolver(v, lidos.Falha());
      a = *lidos;
    } else if (k == "--ouvir") {
      ouvir = v;
    } else if (k == "--endereco") {
      enderecos.push_back(v);
    } else if (k == "--cert") {
      cert = v;
    } else {
      chave = v;
    }
  }
  // An empty flag value counts as not given and leaves the file's value or the default. The
  // --endereco values replace the file's whole list.
  if (!ouvir.empty()) a.ouvir = ouvir;
  if (!cert.empty()) a.cert = cert;
  if (!chave.empty()) a.chave = chave;
  if (!enderecos.empty()) a.enderecos = enderecos;
  // Checked after the merge, because the certificate and the key may each come from either the
  // file or a flag.
  if (a.cert.empty() || a.chave.empty()) return comum::Erro("faltam --cert e --chave");
  return a;
}

comum::Erro ConferirEndereco(std::string_view url, std::string_view prefixo) {
  constexpr std::string_view kEsquema = "wss://";
  auto ruim = [&](const char* porque) {
    return comum::Errof("endereço servido %q: %s (esperava wss://host[:porta]%s)", url, porque, prefixo);
  };
  if (url.substr(0, kEsquema.size()) != kEsquema) return ruim("não começa com wss://");
  std::string_view resto = url.substr(kEsquema.size());
  size_t barra = resto.find('/');
  std::string_view host = resto.substr(0, barra);
  if (host.empty()) return ruim("sem o host");
  for (unsigned char c : resto) {
    if (c <= ' ' || c >= 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') return ruim("caractere inválido");
  }
  // The path is compared whole, from the first slash to the end: with the prefix "/v1", both
  // "/v1/" and "/v1/x" are refused.
  if (barra == std::string_view::npos || resto.substr(barra) != prefixo) return ruim("caminho diferente");
  return {};
}

}  // namespace servidor_rele
