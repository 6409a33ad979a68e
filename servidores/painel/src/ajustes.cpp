/*
 * Turns the JSON settings file into an Ajustes that the rest of the panel can use without checking
 * it again. LerAjustes loads the file, resolves paths through the loaded file object, and fills
 * the result field by field; CustoDaSenha supplies the pair of Argon2id limits. The first bad or
 * missing value ends the reading with an error that carries the kOnde prefix. The paraServir flag
 * separates the two uses: the server also needs TLS files and the ID server's roots, while admin
 * commands can do without them.
 */
#include "servidor_painel/ajustes.h"

#include <sodium.h>

#include <algorithm>

#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "servidores_comum/ajustes_arquivo.h"

namespace servidor_painel {
namespace {

using comum::Erro;
using comum::Errof;

constexpr std::string_view kOnde = "ajustes do painel: ";

// Trims both ends, so a file holding "abc" and a final newline yields "abc". Without this the
// newline would end up inside the Authorization header built from the token. The cast matters
// because std::isspace is undefined for negative char values.
std::string semBrancas(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

// Sets both limits together, since they are meant as a pair. An unknown name leaves the Ajustes
// untouched and returns an error.
Erro CustoDaSenha(std::string_view nome, Ajustes& a) {
  if (nome == "interativo") {
    a.opsSenha = crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    a.memSenha = crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
  } else if (nome == "moderado") {
    a.opsSenha = crypto_pwhash_argon2id_OPSLIMIT_MODERATE;
    a.memSenha = crypto_pwhash_argon2id_MEMLIMIT_MODERATE;
  } else if (nome == "minimo") {
    a.opsSenha = crypto_pwhash_argon2id_OPSLIMIT_MIN;
    a.memSenha = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  } else {
    return Errof("%scusto_senha %q desconhecido (interativo, moderado ou minimo)", kOnde, nome);
  }
  return {};
}

comum::Resultado<Ajustes> LerAjustes(const std::filesystem::path& arquivo, bool paraServir) {
  auto arq = servidores_comum::LerArquivoDeAjustes(arquivo, "ajustes do painel");
  if (!arq) return arq.Falha();
  // Points into arq, so arq has to stay alive for as long as j and the caminho lambda are used.
  const comum::Json* j = &arq->json;
  auto caminho = [&](std::string_view nome) { return arq->Caminho(nome); };
  auto lerTexto = [](const std::filesystem::path& p) -> comum::Resultado<std::string> {
    auto b = comum::LerArquivo(p, 1 << 20);
    if (!b) return comum::Envolver(comum::Formatar("não li %q", p.string()), b.Falha());
    return semBrancas(comum::Texto(*b));
  };
  Ajustes a;
  if (Erro e = CustoDaSenha(comum::CampoTexto(*j, "custo_senha").value_or("interativo"), a)) return e;
  if (auto v = comum::CampoTexto(*j, "endereco")) a.endereco = *v;
  if (auto v = comum::CampoInteiro(*j, "porta")) {
    // Checked as a 64-bit number before the cast: 65536 would otherwise wrap to 0 in a uint16_t.
    if (*v < 0 || *v > 65535) return Errof("%sporta fora de 0-65535", kOnde);
    a.porta = static_cast<uint16_t>(*v);
  }
  a.banco = caminho("banco");
  if (a.banco.empty()) return Errof("%sfalta o banco", kOnde);
  a.certificado = caminho("certificado");
  a.chaveTLS = caminho("chave_tls");
  if (paraServir && (a.certificado.empty() || a.chaveTLS.empty()))
    return Errof("%sfaltam certificado ou chave_tls", kOnde);
  if (auto v = comum::CampoTexto(*j, "servidor_id")) a.servidorID = *v;
  if (!a.servidorID.starts_with("https://")) return Errof("%sservidor_id tem de começar com https://", kOnde);
  a.nomeTLSID = comum::CampoTexto(*j, "nome_tls_id").value_or("");
  // A named roots file is read for admin commands too, so an unreadable one stops them as well.
  // Leaving it out is an error only when serving.
  if (auto p = caminho("raizes_id"); !p.empty()) {
    auto t = lerTexto(p);
    if (!t) return t.Falha();
    a.raizesID = std::move(t.Valor());
  } else if (paraServir) {
    return Errof("%sfalta raizes_id (as raízes em que confiar para o servidor do ID)", kOnde);
  }
  // The token is read only when serving. Leaving it out is no error here; ClienteIDHttps then
  // refuses each request that would need it.
  if (auto p = caminho("arquivo_token_admin_id"); !p.empty() && paraServir) {
    auto t = lerTexto(p);
    if (!t) return t.Falha();
    a.tokenAdminID = std::move(t.Valor());
  }
  // Each row ties a JSON name to a field of this local Ajustes and to its inclusive limits. An
  // absent name keeps the field's default, and a value outside the limits is refused, not
  // adjusted: janela_ts accepts 5 and 3600 but fails at 3601.
  struct Num {
    const char* nome;
    int64_t* destino;
    int64_t minimo, maximo;
  } nums[] = {
      {"validade_token", &a.validadeToken, 60, 30 * 86400},
      {"janela_ts", &a.janelaTs, 5, 3600},
      {"validade_desafio", &a.validadeDesafio, 30, 86400},
      {"tentativas_por_usuario", &a.tentativasPorUsuario, 1, 1000},
      {"tentativas_por_endereco", &a.tentativasPorEndereco, 1, 100000},
      {"janela_tentativas", &a.janelaTentativas, 10, 86400},
      {"presenca_cada", &a.presencaCada, 1, 3600},
      {"max_conexoes", &a.maxConexoes, 1, 1000000},
  };
  for (const auto& n : nums) {
    if (auto v = comum::CampoInteiro(*j, n.nome)) {
      if (*v < n.minimo || *v > n.maximo)
        return Errof("%s%s fora de %d-%d", kOnde, n.nome, n.minimo, n.maximo);
      *n.destino = *v;
    }
  }
  // Unlike the table above, thread counts are pulled into range without an error: 0 becomes 1 and
  // 200 becomes 64. Clamping in 64 bits comes before the cast to int, so a huge value can't wrap.
  if (auto v = comum::CampoInteiro(*j, "linhas")) a.linhas = static_cast<int>(std::clamp<int64_t>(*v, 1, 64));
  if (auto v = comum::CampoInteiro(*j, "trabalhadores"))
    a.trabalhadores = static_cast<int>(std::clamp<int64_t>(*v, 1, 64));
  return a;
}

}  // namespace servidor_painel
