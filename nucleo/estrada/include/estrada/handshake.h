// The agent's side of the proofs and the 6-digit short code.
//
// One Handshake per peer connection, made when the technician's offer
// arrives. The exchange over the relay:
//
//   technician                                  agent
//   "oferta"  {sdp, nonce=nT, compromisso=H(rT)} ──►  ReceberOferta
//             ◄── "resposta" {sdp, nonce=nA, r=rA}
//             ◄── "prova"    {assin}  (maker's edition: MinhaProva)
//   "revela"  {r=rT}                           ──►  ReceberRevela
//   "prova"   {assin}  (maker's edition)       ──►  ReceberProva
//
// States (flags only go from false to true):
//
//   offer stored ──(valid proof)──► provaOK ─┐
//        │                                   ├──► Confiavel
//        └──────(valid reveal)────► revelado ┘
//
// The proof may come before or after the reveal; the reveal is accepted
// once. Maker's edition: Confiavel = provaOK && revelado. Distributable
// edition (no proofs; trust rests on the code and the password exchange):
// Confiavel = revelado.
//
// Threads: signals arrive one at a time from the relay reader, while the
// peer's callbacks read Confiavel, Codigo, ChaveDoTecnico and DadosCPace
// from other threads; every method takes the internal mutex.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/assinador.h"
#include "comum/codificacao.h"
#include "comum/erro.h"
#include "estrada/chave.h"
#include "estrada/sinal.h"

namespace estrada {

// Signs the agent's proof: AssinarResumo(32-byte SHA-256 digest) gives the
// raw 64-byte r||s. The maker's-edition agent passes its session key.
using AssinadorMaquina = comum::Assinador;

// "^sha-256 ([0-9A-F]{2}:)+[0-9A-F]{2}$"
bool ImpressaoDTLSValida(std::string_view imp);
// "^[0-9a-f]{32}$"
bool NonceValido(std::string_view nonce);

// 16 random bytes as 32 lower-case hex characters.
comum::Resultado<std::string> GerarNonce();

// The one DTLS fingerprint of an SDP as "sha-256 AA:BB:...". Errors:
// "SDP sem a=fingerprint", "impressão DTLS não é sha-256: %s",
// "impressão DTLS mal formada", "SDP com mais de uma impressão DTLS diferente".
comum::Resultado<std::string> NormalizarImpressaoDTLS(std::string_view sdp);

// The text a proof signs: "zav-prova-v1\n" + sessao + "\n" + the signer's
// own fingerprint + "\n" + the other end's nonce.
std::string MensagemProva(std::string_view sessao, std::string_view impAssinante,
                          std::string_view nonceOutro);

// The agent's proof: ECDSA P-256 over SHA-256 of MensagemProva(sessao,
// impAgente, nonceTecnico). Errors: "nonce do técnico inválido",
// "impressão DTLS do agente mal formada", the signer's own error,
// "assinatura da máquina não é r||s de 64 bytes (%d)".
comum::Resultado<comum::Bytes> FazerProvaDoAgente(const AssinadorMaquina& assinador,
                                                  std::string_view sessao,
                                                  std::string_view impAgente,
                                                  std::string_view nonceTecnico);

// Verifies a technician's proof over MensagemProva(sessao, impTecnico,
// nonceAgente). Errors, in order: "sem chave do técnico",
// "impressão DTLS do técnico mal formada", "nonce do agente inválido",
// "assinatura do técnico não é r||s de 64 bytes", "a prova do técnico não confere".
comum::Erro VerificarProvaDoTecnico(const ChavePublica* chave, std::string_view sessao,
                                    std::string_view impTecnico, std::string_view nonceAgente,
                                    std::span<const uint8_t> assinatura);

// A code secret from its text: exactly 44 characters ("r com tamanho
// errado") of strict standard base64 of 32 bytes ("r inválido").
comum::Resultado<comum::Bytes> DecodificarR(std::string_view texto);

// The technician's commitment: base64(SHA-256("zav-sas-v2\n" + rT)).
std::string Compromisso(std::span<const uint8_t> rT);
// Whether `texto` is strict base64 of 32 bytes equal (constant time) to the
// commitment of `rT` (which must have 32 bytes).
bool CompromissoConfere(std::string_view texto, std::span<const uint8_t> rT);

// The 6-digit code: SHA-256 of "zav-sas-v2\n" + A + "\n" + B + "\n" + sessao
// + "\n" + base64(rT) + "\n" + base64(rA), A the lesser fingerprint in byte
// order; the first three bytes big-endian, shifted right by 4, modulo
// 1,000,000, as six digits.
std::string CodigoSAS(std::string_view impTecnico, std::string_view impAgente,
                      std::string_view sessao, std::span<const uint8_t> rT,
                      std::span<const uint8_t> rA);
// The last step alone: three digest bytes to the six digits.
std::string CodigoDeBytes(uint8_t b0, uint8_t b1, uint8_t b2);

// Inputs of the password exchange (cpace.h), copied out of the handshake.
struct DadosDoCPace {
  std::string sessao;
  std::string impTecnico;
  std::string impAgente;
  comum::Bytes rT;  // empty before the reveal
  comum::Bytes rA;
};

class Handshake {
 public:
  // Maker's edition. `assinador` signs the agent's proof; `chavesTecnico`
  // are the keys allowed to prove themselves, tried in order. Errors:
  // "impressão DTLS do agente mal formada", or the random source's.
  static comum::Resultado<std::unique_ptr<Handshake>> NovoHandshake(
      std::string sessao, std::string impAgente, std::shared_ptr<const AssinadorMaquina> assinador,
      std::vector<ChavePublica> chavesTecnico);
  // Distributable edition: no signer, no technician keys, no proofs.
  // With `assinadorID` (this computer's fixed ID key), MinhaProva proves the
  // agent's fingerprint to a technician who has no password to type: the
  // ticket the ID server signed names that key.
  static comum::Resultado<std::unique_ptr<Handshake>> NovoHandshakeDistribuivel(
      std::string sessao, std::string impAgente,
      std::shared_ptr<const AssinadorMaquina> assinadorID = nullptr);

  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // The technician's offer. Errors: "não é uma oferta",
  // "nonce da oferta inválido", "impressão DTLS do técnico mal formada",
  // "compromisso inválido". Calling it twice replaces the stored offer; the
  // peer refuses a second offer before it gets here.
  comum::Erro ReceberOferta(std::string_view impTecnico, const Sinal& oferta);
  // The agent's "prova" signal (maker's edition), after ReceberOferta.
  comum::Resultado<Sinal> MinhaProva() const;
  // The technician's proof. Errors: "não é uma prova",
  // "assinatura da prova não é base64",
  // "nenhuma chave de técnico válida (tec_disps ∩ lista do dono)",
  // "a prova do técnico não confere com nenhuma chave autorizada".
  comum::Erro ReceberProva(const Sinal& prova);
  // The technician's reveal. Errors: "não é um revela",
  // "revela sem oferta antes", "revela repetido", "r com tamanho errado",
  // "r inválido", "o revela não bate com o compromisso".
  comum::Erro ReceberRevela(const Sinal& revela);

  bool Confiavel() const;
  bool Revelado() const;
  // The 6-digit code; empty before the reveal.
  std::string Codigo() const;
  // The technician key whose proof verified.
  std::optional<ChavePublica> ChaveDoTecnico() const;
  DadosDoCPace DadosCPace() const;

  // What the answer carries.
  std::string NonceAgente() const;
  std::string RAgenteBase64() const;
  std::string ImpAgente() const;
  bool Distribuivel() const { return distribuivel_; }

  ~Handshake();

 private:
  Handshake() = default;

  mutable std::mutex mu_;
  std::string sessao_;
  std::string impAgente_;
  std::shared_ptr<const AssinadorMaquina> assinador_;
  std::vector<ChavePublica> chavesTecnico_;
  std::string nonceAgente_;
  comum::Bytes rA_;
  std::string impTecnico_;
  std::string nonceTecnico_;
  std::string compromisso_;
  bool provaOK_ = false;
  std::optional<ChavePublica> tecnicoConfere_;
  bool revelado_ = false;
  std::string codigo_;
  comum::Bytes rT_;
  bool distribuivel_ = false;
};

}  // namespace estrada
