/*
 * Builds an `Ajustes` from a JSON settings file, field by field, and stops at the first value it
 * refuses. A key that is absent mostly leaves the struct's own default, while the certificate, TLS
 * key, store, secrets file and relay must be given. Secrets are named by path and read from files
 * of their own, so the JSON holds only their location. Reading has one side effect: a missing
 * secrets file is created, even if a later field is then refused.
 */
#include "servidor_id/ajustes.h"

#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "servidores_comum/ajustes_arquivo.h"

namespace servidor_id {
namespace {

using comum::Erro;
using comum::Errof;
using comum::Resultado;

std::string aparar(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  return std::string(s);
}

// Spaces and newlines around the secret are cut, so a file saved with a final newline gives the
// same text. A blank file yields an empty text rather than a failure; a minimum length is for the
// caller to check.
Resultado<std::string> lerSegredo(const std::filesystem::path& p) {
  auto b = comum::LerArquivo(p, 4096);
  if (!b) return comum::Envolver(comum::Formatar("não li %q", p.string()), b.Falha());
  return aparar(comum::Texto(*b));
}

Resultado<comum::ParEd25519> lerSemente(const std::filesystem::path& p) {
  auto t = lerSegredo(p);
  if (!t) return t.Falha();
  auto s = comum::DeBase64(*t);
  if (!s || s->size() != 32) return Errof("%q não tem uma semente Ed25519 (base64 de 32 bytes)", p.string());
  return comum::Ed25519DeSemente(*s);
}

}  // namespace

Resultado<Ajustes> LerAjustes(const std::filesystem::path& arquivo) {
  auto arq = servidores_comum::LerArquivoDeAjustes(arquivo, "ajustes do servidor do ID");
  if (!arq) return arq.Falha();
  const comum::Json* j = &arq->json;
  auto caminho = [&](std::string_view nome) { return arq->Caminho(nome); };
  Ajustes a;
  if (auto v = comum::CampoTexto(*j, "endereco")) a.endereco = *v;
  if (auto v = comum::CampoInteiro(*j, "porta")) {
    // Checked before narrowing: 65536 cast to 16 bits would become 0, which the network layer
    // takes as any free port.
    if (*v < 0 || *v > 65535) return Erro("ajustes do servidor do ID: porta fora de 0-65535");
    a.porta = static_cast<uint16_t>(*v);
  }
  a.certificado = caminho("certificado");
  a.chaveTLS = caminho("chave_tls");
  a.banco = caminho("banco");
  if (a.certificado.empty() || a.chaveTLS.empty())
    return Erro("ajustes do servidor do ID: faltam certificado ou chave_tls");
  std::string armazem = comum::CampoTexto(*j, "armazem").value_or("sqlite");
  if (armazem == "postgres") {
    a.postgres = true;
    a.conexaoPostgres = comum::CampoTexto(*j, "postgres").value_or("");
    // The file wins over the inline `postgres` text when both are given.
    if (auto p = caminho("arquivo_postgres"); !p.empty()) {
      auto t = lerSegredo(p);
      if (!t) return t.Falha();
      a.conexaoPostgres = std::move(t.Valor());
    }
    if (a.conexaoPostgres.empty())
      return Erro("ajustes do servidor do ID: armazem postgres sem postgres nem arquivo_postgres");
  } else if (armazem != "sqlite") {
    return Errof("ajustes do servidor do ID: armazem %q desconhecido (sqlite ou postgres)", armazem);
  } else if (a.banco.empty()) {
    return Erro("ajustes do servidor do ID: falta o banco");
  }

  std::filesystem::path segredos = caminho("arquivo_segredos");
  if (segredos.empty()) return Erro("ajustes do servidor do ID: falta arquivo_segredos");
  // Read raw, not through `lerSegredo`: these are random bytes, and trimming would drop one that
  // happens to equal a space or newline.
  auto s = comum::LerArquivo(segredos, 4096);
  // Only a file that does not exist is created. Any other read failure is reported, so an existing
  // secret is never replaced by a new one.
  if (!s && s.Falha().Eh(comum::ErrNaoExiste)) {
    comum::Bytes novo = comum::BytesAleatorios(32);
    if (Erro e = comum::EscreverAtomico(segredos, std::span<const uint8_t>(novo), 0600))
      return comum::Envolver("não criei o arquivo de segredos", e);
    // Read back from disk, so the checks below cover a new file and an old one alike.
    s = comum::LerArquivo(segredos, 4096);
  }
  if (!s) return comum::Envolver("não li o arquivo de segredos", s.Falha());
  if (s->size() < 32) return Erro("o arquivo de segredos tem menos de 32 bytes");
  a.segredos = std::move(s.Valor());

  if (auto p = caminho("arquivo_semente_zav"); !p.empty()) {
    auto par = lerSemente(p);
    if (!par) return par.Falha();
    a.chaveZav = std::move(par.Valor());
  }
  if (auto p = caminho("arquivo_semente_distribuivel"); !p.empty()) {
    auto par = lerSemente(p);
    if (!par) return par.Falha();
    a.chaveDistribuivel = std::move(par.Valor());
  }
  if (auto p = caminho("arquivo_token_admin"); !p.empty()) {
    auto t = lerSegredo(p);
    if (!t) return t.Falha();
    if (t->size() < 16) return Erro("o token de administração tem de ter ao menos 16 caracteres");
    a.tokenAdmin = std::move(t.Valor());
  }
  if (auto p = caminho("arquivo_segredo_turn"); !p.empty()) {
    auto t = lerSegredo(p);
    if (!t) return t.Falha();
    a.segredoTurn = comum::BytesDe(*t);
  }
  if (auto v = comum::CampoTexto(*j, "rele")) a.rele = *v;
  if (a.rele.empty()) return Erro("ajustes do servidor do ID: falta o rele");
  if (const comum::Json* l = comum::Campo(*j, "stun_turn"); l && l->is_array()) {
    for (const auto& u : *l) {
      if (!u.is_string()) return Erro("ajustes do servidor do ID: stun_turn tem de ser uma lista de textos");
      a.stunTurn.push_back(u.get<std::string>());
    }
  }
  // A value below its minimum is refused, not raised: `parado_na_hora` 59 fails and 60 passes.
  // Zero is accepted only for `espera_maxima`.
  struct Num {
    const char* nome;
    int64_t* destino;
    int64_t minimo;
  } nums[] = {
      {"janela_ts", &a.janelaTs, 1},          {"espera_maxima", &a.esperaMaxima, 0},
      {"validade_vivo", &a.validadeVivo, 1},  {"validade_ola", &a.validadeOla, 1},
      {"duracao_sessao", &a.duracaoSessao, 1}, {"discagens_por_minuto", &a.discagensPorMinuto, 1},
      {"parado_na_hora", &a.paradoNaHora, 60}, {"max_conexoes", &a.maxConexoes, 1},
  };
  for (const auto& n : nums) {
    if (auto v = comum::CampoInteiro(*j, n.nome)) {
      if (*v < n.minimo) return Errof("ajustes do servidor do ID: %s abaixo de %d", n.nome, n.minimo);
      *n.destino = *v;
    }
  }
  if (a.esperaMaxima > 30) a.esperaMaxima = 30;  // the clients give up at 35 s
  // Clamped as 64 bits before the cast, so a huge number ends as 64 instead of wrapping; 0 becomes
  // 1.
  if (auto v = comum::CampoInteiro(*j, "linhas")) a.linhas = static_cast<int>(std::clamp<int64_t>(*v, 1, 64));
  if (auto v = comum::CampoInteiro(*j, "conexoes_banco"))
    a.conexoesBanco = static_cast<int>(std::clamp<int64_t>(*v, 1, 64));
  return a;
}

}  // namespace servidor_id
