// Technician credentials: Argon2id password hashes (libsodium) and TOTP
// codes (RFC 6238: HMAC-SHA-1, 30-second steps, 6 digits; liboath).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comum/codificacao.h"
#include "comum/erro.h"

namespace servidor_painel {

// A salted Argon2id hash in libsodium's text form (costs inside it).
comum::Resultado<std::string> HashDaSenha(std::string_view senha, unsigned long long ops, size_t mem);
// Checks `senha` against `hash`. With no hash (an unknown user) it checks a
// dummy hash of the cost `ops`/`mem` (the cost new hashes get), so the
// answer takes as long either way.
bool ConferirSenha(std::string_view senha, const std::optional<std::string>& hash, unsigned long long ops,
                   size_t mem);

// 20 random bytes, the authenticator's shared secret.
comum::Bytes NovoSegredoTotp();
// The code of `unix` seconds; `digitos` 6 to 8.
comum::Resultado<std::string> CodigoTotp(std::span<const uint8_t> segredo, int64_t unix, int digitos = 6);
// The 30-second step a 6-digit code belongs to, within one step either side
// of `unix`; nullopt when it matches none.
std::optional<int64_t> PassoDoCodigo(std::span<const uint8_t> segredo, int64_t unix,
                                     std::string_view codigo);
// The otpauth:// link that authenticator apps read (as a QR code or typed).
std::string LinkDoAutenticador(std::string_view usuario, std::span<const uint8_t> segredo);

}  // namespace servidor_painel
