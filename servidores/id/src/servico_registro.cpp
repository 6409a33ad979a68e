// Registrations (both editions) and keep-alives.
#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_id {

using comum::Erro;
using comum::JsonOrdenado;
using namespace interno;

namespace {
// A P-256 SPKI in standard base64 (at most 512 characters), or none.
std::optional<comum::Bytes> publicaP256(const std::string& b64) {
  if (b64.size() > 512) return std::nullopt;
  auto publica = comum::DeBase64(b64);
  if (!publica || !comum::PontoDeSPKIP256(*publica)) return std::nullopt;
  return std::move(*publica);
}
}  // namespace

comum::Resultado<Registro> Servico::registrarChave(Tipo tipo, const comum::Bytes& publica) {
  for (int tentativa = 0; tentativa < 32; tentativa++) {
    auto existente = armazem_->PorChave(tipo, publica);
    if (!existente) return existente.Falha();
    if (*existente) return **existente;
    Registro r;
    uint64_t n = 0;
    comum::Bytes b = comum::BytesAleatorios(8);
    for (uint8_t x : b) n = (n << 8) | x;
    r.id = std::to_string(100000000 + n % 900000000);
    r.tipo = tipo;
    r.publica = publica;
    r.criado = r.visto = agora();
    Erro e = armazem_->Inserir(r);
    if (!e) return r;
    if (!e.Eh(ErrJaExiste)) return e;
    // Taken ID (pick another) or the same key registered meanwhile (found above).
  }
  return Erro("não achei um ID livre");
}

// The registrations' answer: a fresh ID and its secret, or 500.
RespostaHTTP Servico::registrado(Tipo tipo, const comum::Bytes& publica) {
  auto r = registrarChave(tipo, publica);
  if (!r) {
    comum::Log(kLog, std::string(tipo == Tipo::NaHora ? "registrar na hora: " : "registrar id: ") +
                         r.Falha().Texto());
    return recusa(500, "não consegui registrar");
  }
  marcarPresenca(r->id, agora());
  JsonOrdenado resp;
  resp["id"] = r->id;
  resp["segredo"] = segredoDe(*r);
  return ok(resp);
}

RespostaHTTP Servico::registrarNaHora(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string publicaB64 = texto(*j, "publica");
  auto publica = publicaP256(publicaB64);
  if (!publica) return recusa(400, "publica não é uma chave P-256 em base64");
  // The registration is not signed, so it cannot prove that the caller owns
  // the key: a key already registered is refused instead of handing its
  // secret to whoever learned the public key.
  auto existente = armazem_->PorChave(Tipo::NaHora, *publica);
  if (!existente) return recusa(500, "falha no banco");
  if (*existente) return recusa(409, "esta chave já foi registrada; gere uma chave nova");
  return registrado(Tipo::NaHora, *publica);
}

RespostaHTTP Servico::registrarIDFixo(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string publicaB64 = texto(*j, "publica"), ts = texto(*j, "ts"), assinB64 = texto(*j, "assin");
  auto publica = publicaP256(publicaB64);
  if (!publica) return recusa(400, "publica não é uma chave P-256 em base64");
  if (!padraoTs().Casa(ts) || !padraoAssin().Casa(assinB64))
    return recusa(400, "ts ou assin fora do formato");
  if (std::llabs(std::stoll(ts) - agora()) > aj_.janelaTs)
    return recusa(401, "hora da assinatura fora da janela");
  auto assin = comum::DeBase64(assinB64);
  auto resumo = comum::Sha256("zav-id-v1\nregistrar\n" + publicaB64 + "\n" + ts);
  if (!assin || !comum::VerificarP256(*publica, resumo, *assin))
    return recusa(401, "assinatura não confere");
  return registrado(Tipo::IDFixo, *publica);
}

RespostaHTTP Servico::vivo(const PedidoHTTP& p, Tipo tipo) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  Campos c{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
  auto a = autenticar(tipo, c, "vivo", c.id);
  if (!a.reg) return a.recusa;
  marcarPresenca(c.id, agora());
  return ok(JsonOrdenado::object());
}

}  // namespace servidor_id
