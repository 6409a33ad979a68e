// Argon2id hashes (libsodium) and TOTP codes (liboath).
#include "servidor_painel/credenciais.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "comum/cripto.h"
#include "comum/formatar.h"

namespace servidor_painel {
namespace {

// Seconds per TOTP step. The autenticador link states the same period, and the two must stay equal
// or the codes won't match.
constexpr unsigned kPassoTotp = 30;

// Prepares both libraries once per process, whichever thread comes first. sodium_init returns 1
// when already initialised, so only a negative value is fatal.
void iniciar() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    if (sodium_init() < 0) std::abort();
    oath_init();
  });
}

// What an unknown user's password is checked against: a hash of the given
// cost, made once per cost, of a password nobody knows.
std::string hashFalso(unsigned long long ops, size_t mem) {
  static std::mutex mu;
  static std::map<std::pair<unsigned long long, size_t>, std::string> feitos;
  // Held while hashing, so threads that need the same cost wait for one result and don't each
  // compute it.
  std::lock_guard trava(mu);
  auto& h = feitos[{ops, mem}];
  // A failed hash leaves the entry empty, and the next call tries again.
  if (h.empty()) {
    auto r = HashDaSenha(comum::Base64(comum::BytesAleatorios(32)), ops, mem);
    if (r) h = *r;
  }
  return h;
}

}  // namespace

// The resulting string carries its own random salt and cost, so hashing one password twice gives
// different strings and checking needs no other data.
comum::Resultado<std::string> HashDaSenha(std::string_view senha, unsigned long long ops, size_t mem) {
  iniciar();
  char saida[crypto_pwhash_argon2id_STRBYTES];
  if (crypto_pwhash_argon2id_str(saida, senha.data(), senha.size(), ops, mem) != 0)
    return comum::Erro("não consegui calcular o hash da senha (falta memória?)");
  return std::string(saida);
}

// An unknown user costs about as much time as a wrong password, because a decoy hash is verified
// in place of the missing one. The final has_value() test keeps the decoy from ever letting anyone
// in. ops and mem affect only the decoy, since a real hash holds its own cost.
bool ConferirSenha(std::string_view senha, const std::optional<std::string>& hash, unsigned long long ops,
                   size_t mem) {
  iniciar();
  const std::string h = hash ? *hash : hashFalso(ops, mem);
  bool certo = !h.empty() && crypto_pwhash_argon2id_str_verify(h.c_str(), senha.data(), senha.size()) == 0;
  return certo && hash.has_value();
}

comum::Bytes NovoSegredoTotp() { return comum::BytesAleatorios(20); }

comum::Resultado<std::string> CodigoTotp(std::span<const uint8_t> segredo, int64_t unix, int digitos) {
  iniciar();
  if (digitos < 6 || digitos > 8) return comum::Erro("o código tem de ter de 6 a 8 dígitos");
  // Room for the longest code, 8 digits, and its terminating zero.
  char saida[16] = {};
  int r = oath_totp_generate(reinterpret_cast<const char*>(segredo.data()), segredo.size(),
                             static_cast<time_t>(unix), kPassoTotp, 0, static_cast<unsigned>(digitos), saida);
  if (r != OATH_OK) return comum::Errof("código do autenticador: %s", oath_strerror(r));
  return std::string(saida);
}

// Accepts the code of the current step or of one step to either side and returns the step it
// belongs to, the kind of number UsarPasso compares. At unix 100 the current step is 100 / 30 = 3;
// a code from the step before gives pos -1, so the result is 2.
std::optional<int64_t> PassoDoCodigo(std::span<const uint8_t> segredo, int64_t unix,
                                     std::string_view codigo) {
  iniciar();
  // liboath takes the number of digits from the length of the code, so the length is fixed here
  // first.
  if (codigo.size() != 6) return std::nullopt;
  for (char c : codigo)
    if (c < '0' || c > '9') return std::nullopt;
  std::string otp(codigo);
  int pos = 0;
  int r = oath_totp_validate2(reinterpret_cast<const char*>(segredo.data()), segredo.size(),
                              static_cast<time_t>(unix), kPassoTotp, 0, 1, &pos, otp.c_str());
  if (r < 0) return std::nullopt;
  return unix / kPassoTotp + pos;
}

std::string LinkDoAutenticador(std::string_view usuario, std::span<const uint8_t> segredo) {
  std::string u;
  // Escapes byte by byte: a space becomes %20 and a UTF-8 é becomes %C3%A9. The unsigned type
  // keeps bytes above 127 from turning negative, which std::isalnum and %02X would mishandle.
  for (unsigned char c : usuario) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') u += static_cast<char>(c);
    else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      u += esc;
    }
  }
  return "otpauth://totp/Telvo:" + u + "?secret=" + comum::Base32(segredo) +
         "&issuer=Telvo&algorithm=SHA1&digits=6&period=30";
}

}  // namespace servidor_painel
