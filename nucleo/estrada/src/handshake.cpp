#include "estrada/handshake.h"

#include <cstdio>

#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/padrao.h"

namespace estrada {
namespace {

constexpr std::string_view kPrefixoProva = "zav-prova-v1\n";
constexpr std::string_view kPrefixoSAS = "zav-sas-v2\n";

const comum::Padrao& padraoImpressao() {
  static const comum::Padrao p("^sha-256 ([0-9A-F]{2}:)+[0-9A-F]{2}$");
  return p;
}
const comum::Padrao& padraoNonce() {
  static const comum::Padrao p("^[0-9a-f]{32}$");
  return p;
}
// One "a=fingerprint:" line: algorithm, white space, value, optional
// trailing white space; letter case ignored.
const comum::Padrao& padraoLinhaImpressao() {
  static const comum::Padrao p("(?i)^a=fingerprint:([a-z0-9-]+)[ \\t]+([0-9a-f:]+)[ \\t]*$");
  return p;
}

std::string minusculas(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
std::string maiusculas(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Standard base64 of exactly 32 bytes.
std::optional<comum::Bytes> base64De32(std::string_view texto) {
  auto b = comum::DeBase64(texto);
  if (!b.Ok() || b->size() != 32) return std::nullopt;
  return std::move(b).Valor();
}

}  // namespace

bool ImpressaoDTLSValida(std::string_view imp) { return padraoImpressao().Casa(imp); }
bool NonceValido(std::string_view nonce) { return padraoNonce().Casa(nonce); }

comum::Resultado<std::string> GerarNonce() { return comum::Hex(comum::BytesAleatorios(16)); }

comum::Resultado<std::string> NormalizarImpressaoDTLS(std::string_view sdp) {
  std::string primeira;
  bool achou = false;
  std::vector<std::string> grupos;
  while (!sdp.empty()) {
    size_t fim = sdp.find('\n');
    std::string_view linha = sdp.substr(0, fim);
    sdp = fim == std::string_view::npos ? std::string_view() : sdp.substr(fim + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (!padraoLinhaImpressao().Grupos(linha, grupos)) continue;
    std::string algoritmo = minusculas(grupos[0]);
    if (algoritmo != "sha-256") return comum::Errof("impressão DTLS não é sha-256: %s", algoritmo);
    std::string texto = "sha-256 " + maiusculas(grupos[1]);
    if (!ImpressaoDTLSValida(texto)) return comum::Erro("impressão DTLS mal formada");
    if (!achou) {
      primeira = std::move(texto);
      achou = true;
    } else if (texto != primeira) {
      return comum::Erro("SDP com mais de uma impressão DTLS diferente");
    }
  }
  if (!achou) return comum::Erro("SDP sem a=fingerprint");
  return primeira;
}

std::string MensagemProva(std::string_view sessao, std::string_view impAssinante,
                          std::string_view nonceOutro) {
  std::string m(kPrefixoProva);
  m.append(sessao).append("\n").append(impAssinante).append("\n").append(nonceOutro);
  return m;
}

comum::Resultado<comum::Bytes> FazerProvaDoAgente(const AssinadorMaquina& assinador,
                                                  std::string_view sessao,
                                                  std::string_view impAgente,
                                                  std::string_view nonceTecnico) {
  if (!NonceValido(nonceTecnico)) return comum::Erro("nonce do técnico inválido");
  if (!ImpressaoDTLSValida(impAgente)) return comum::Erro("impressão DTLS do agente mal formada");
  comum::Resumo resumo = comum::Sha256(MensagemProva(sessao, impAgente, nonceTecnico));
  auto assinatura = assinador.AssinarResumo(resumo);
  if (!assinatura.Ok()) return assinatura.Falha();
  if (assinatura->size() != 64) {
    return comum::Errof("assinatura da máquina não é r||s de 64 bytes (%d)",
                        assinatura->size());
  }
  return std::move(assinatura).Valor();
}

comum::Erro VerificarProvaDoTecnico(const ChavePublica* chave, std::string_view sessao,
                                    std::string_view impTecnico, std::string_view nonceAgente,
                                    std::span<const uint8_t> assinatura) {
  if (!chave) return comum::Erro("sem chave do técnico");
  if (!ImpressaoDTLSValida(impTecnico)) return comum::Erro("impressão DTLS do técnico mal formada");
  if (!NonceValido(nonceAgente)) return comum::Erro("nonce do agente inválido");
  if (assinatura.size() != 64) return comum::Erro("assinatura do técnico não é r||s de 64 bytes");
  comum::Resumo resumo = comum::Sha256(MensagemProva(sessao, impTecnico, nonceAgente));
  if (!comum::VerificarP256(chave->spki, resumo, assinatura)) {
    return comum::Erro("a prova do técnico não confere");
  }
  return {};
}

comum::Resultado<comum::Bytes> DecodificarR(std::string_view texto) {
  if (texto.size() != 44) return comum::Erro("r com tamanho errado");
  auto r = base64De32(texto);
  if (!r) return comum::Erro("r inválido");
  return std::move(*r);
}

std::string Compromisso(std::span<const uint8_t> rT) {
  comum::Bytes m(kPrefixoSAS.begin(), kPrefixoSAS.end());
  m.insert(m.end(), rT.begin(), rT.end());
  return comum::Base64(comum::Sha256(m));
}

bool CompromissoConfere(std::string_view texto, std::span<const uint8_t> rT) {
  if (rT.size() != 32) return false;
  auto recebido = base64De32(texto);
  if (!recebido) return false;
  comum::Bytes m(kPrefixoSAS.begin(), kPrefixoSAS.end());
  m.insert(m.end(), rT.begin(), rT.end());
  return comum::IguaisTempoConstante(*recebido, comum::Sha256(m));
}

std::string CodigoDeBytes(uint8_t b0, uint8_t b1, uint8_t b2) {
  uint32_t v = ((uint32_t{b0} << 16) | (uint32_t{b1} << 8) | b2) >> 4;
  char texto[8];
  std::snprintf(texto, sizeof texto, "%06u", v % 1000000u);
  return texto;
}

std::string CodigoSAS(std::string_view impTecnico, std::string_view impAgente,
                      std::string_view sessao, std::span<const uint8_t> rT,
                      std::span<const uint8_t> rA) {
  std::string_view a = impTecnico, b = impAgente;
  if (b < a) std::swap(a, b);
  std::string m(kPrefixoSAS);
  m.append(a).append("\n").append(b).append("\n").append(sessao).append("\n");
  m.append(comum::Base64(rT)).append("\n").append(comum::Base64(rA));
  comum::Resumo h = comum::Sha256(m);
  return CodigoDeBytes(h[0], h[1], h[2]);
}

// --- Handshake --------------------------------------------------------------

Handshake::~Handshake() {
  comum::Apagar(rA_);
  comum::Apagar(rT_);
}

comum::Resultado<std::unique_ptr<Handshake>> Handshake::NovoHandshake(
    std::string sessao, std::string impAgente, std::shared_ptr<const AssinadorMaquina> assinador,
    std::vector<ChavePublica> chavesTecnico) {
  if (!ImpressaoDTLSValida(impAgente)) return comum::Erro("impressão DTLS do agente mal formada");
  std::unique_ptr<Handshake> h(new Handshake());
  h->sessao_ = std::move(sessao);
  h->impAgente_ = std::move(impAgente);
  h->assinador_ = std::move(assinador);
  h->chavesTecnico_ = std::move(chavesTecnico);
  auto nonce = GerarNonce();
  if (!nonce.Ok()) return nonce.Falha();
  h->nonceAgente_ = std::move(nonce).Valor();
  h->rA_ = comum::BytesAleatorios(32);
  return h;
}

comum::Resultado<std::unique_ptr<Handshake>> Handshake::NovoHandshakeDistribuivel(
    std::string sessao, std::string impAgente, std::shared_ptr<const AssinadorMaquina> assinadorID) {
  auto h = NovoHandshake(std::move(sessao), std::move(impAgente), std::move(assinadorID), {});
  if (h.Ok()) (*h)->distribuivel_ = true;
  return h;
}

comum::Erro Handshake::ReceberOferta(std::string_view impTecnico, const Sinal& oferta) {
  if (oferta.sinal != "oferta") return comum::Erro("não é uma oferta");
  if (!NonceValido(oferta.nonce)) return comum::Erro("nonce da oferta inválido");
  if (!ImpressaoDTLSValida(impTecnico)) return comum::Erro("impressão DTLS do técnico mal formada");
  if (!base64De32(oferta.compromisso)) return comum::Erro("compromisso inválido");
  std::lock_guard trava(mu_);
  impTecnico_ = impTecnico;
  nonceTecnico_ = oferta.nonce;
  compromisso_ = oferta.compromisso;
  return {};
}

comum::Resultado<Sinal> Handshake::MinhaProva() const {
  std::shared_ptr<const AssinadorMaquina> assinador;
  std::string sessao, imp, nonce;
  {
    std::lock_guard trava(mu_);
    assinador = assinador_;
    sessao = sessao_;
    imp = impAgente_;
    nonce = nonceTecnico_;
  }
  if (!assinador) return comum::Erro("sem o assinador da máquina");
  // Signing may be slow (a hardware key): done without the lock.
  auto assinatura = FazerProvaDoAgente(*assinador, sessao, imp, nonce);
  if (!assinatura.Ok()) return assinatura.Falha();
  Sinal s;
  s.sinal = "prova";
  s.assin = comum::Base64(*assinatura);
  return s;
}

comum::Erro Handshake::ReceberProva(const Sinal& prova) {
  if (prova.sinal != "prova") return comum::Erro("não é uma prova");
  auto assinatura = comum::DeBase64(prova.assin);
  if (!assinatura.Ok()) return comum::Erro("assinatura da prova não é base64");
  std::lock_guard trava(mu_);
  if (chavesTecnico_.empty()) {
    return comum::Erro("nenhuma chave de técnico válida (tec_disps ∩ lista do dono)");
  }
  for (const auto& chave : chavesTecnico_) {
    if (!VerificarProvaDoTecnico(&chave, sessao_, impTecnico_, nonceAgente_, *assinatura)) {
      if (!provaOK_) tecnicoConfere_ = chave;  // the first key that proved stays
      provaOK_ = true;
      return {};
    }
  }
  return comum::Erro("a prova do técnico não confere com nenhuma chave autorizada");
}

comum::Erro Handshake::ReceberRevela(const Sinal& revela) {
  if (revela.sinal != "revela") return comum::Erro("não é um revela");
  std::lock_guard trava(mu_);
  if (compromisso_.empty()) return comum::Erro("revela sem oferta antes");
  if (revelado_) return comum::Erro("revela repetido");
  auto rT = DecodificarR(revela.r);
  if (!rT.Ok()) return rT.Falha();
  if (!CompromissoConfere(compromisso_, *rT)) {
    return comum::Erro("o revela não bate com o compromisso");
  }
  codigo_ = CodigoSAS(impTecnico_, impAgente_, sessao_, *rT, rA_);
  rT_ = std::move(rT).Valor();
  revelado_ = true;
  return {};
}

bool Handshake::Confiavel() const {
  std::lock_guard trava(mu_);
  return distribuivel_ ? revelado_ : (provaOK_ && revelado_);
}

bool Handshake::Revelado() const {
  std::lock_guard trava(mu_);
  return revelado_;
}

std::string Handshake::Codigo() const {
  std::lock_guard trava(mu_);
  return codigo_;
}

std::optional<ChavePublica> Handshake::ChaveDoTecnico() const {
  std::lock_guard trava(mu_);
  return tecnicoConfere_;
}

DadosDoCPace Handshake::DadosCPace() const {
  std::lock_guard trava(mu_);
  return DadosDoCPace{sessao_, impTecnico_, impAgente_, rT_, rA_};
}

std::string Handshake::NonceAgente() const {
  std::lock_guard trava(mu_);
  return nonceAgente_;
}

std::string Handshake::RAgenteBase64() const {
  std::lock_guard trava(mu_);
  return comum::Base64(rA_);
}

std::string Handshake::ImpAgente() const {
  std::lock_guard trava(mu_);
  return impAgente_;
}

}  // namespace estrada
