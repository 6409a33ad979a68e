// Known answers of the TOTP codes (RFC 6238 appendix B, SHA-1) and the
// password hashes.
#include <gtest/gtest.h>
#include <sodium.h>

#include "servidor_painel/credenciais.h"

namespace servidor_painel {
namespace {

// Checks the credential functions on their own, with no database or service: codes from a known
// key, the tolerance of one step, the authenticator link and the password hash. The tolerance test
// also pins down which step PassoDoCodigo returns, because the login spends that step to make a
// code work once.
TEST(Totp, VetoresDaRFC6238) {
  auto segredo = comum::BytesDe("12345678901234567890");
  struct {
    int64_t t;
    const char* codigo;
  } casos[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : casos) {
    // Asks for 8 digits to match the published values; the panel's login takes 6.
    auto r = CodigoTotp(segredo, c.t, 8);
    ASSERT_TRUE(r) << r.Falha().Texto();
    EXPECT_EQ(*r, c.codigo) << c.t;
  }
}

TEST(Totp, AceitaUmPassoParaCadaLadoEDizQual) {
  auto segredo = NovoSegredoTotp();
  // This is 5 seconds into the step, as 56666667 * 30 = 1700000010, so adding or taking 30 moves
  // exactly one step.
  int64_t t = 1'700'000'015;  // step 56666667
  auto agora = *CodigoTotp(segredo, t);
  EXPECT_EQ(PassoDoCodigo(segredo, t, agora), t / 30);
  // The clock is in step 56666668 here, yet the answer is 56666667: the step of the code, not of
  // the clock.
  EXPECT_EQ(PassoDoCodigo(segredo, t + 30, agora), t / 30);  // one step late
  EXPECT_EQ(PassoDoCodigo(segredo, t - 30, agora), t / 30);  // one step early
  // Three steps late, outside the tolerance.
  EXPECT_FALSE(PassoDoCodigo(segredo, t + 90, agora));
  EXPECT_FALSE(PassoDoCodigo(segredo, t, "12345"));
  EXPECT_FALSE(PassoDoCodigo(segredo, t, "abcdef"));
  // Picks a code that differs from the real one even when that is "000000".
  std::string outro = agora == "000000" ? "000001" : "000000";
  EXPECT_FALSE(PassoDoCodigo(segredo, t, outro));
}

TEST(Totp, LinkDoAutenticador) {
  // The space in the name must be written as %20. The 20-byte secret makes 32 base32 characters,
  // so no padding appears.
  EXPECT_EQ(LinkDoAutenticador("ana maria", comum::BytesDe("12345678901234567890")),
            "otpauth://totp/Telvo:ana%20maria?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Telvo&algorithm=SHA1&digits=6&period=30");
}

TEST(Senha, Argon2idConfereSoASenhaCerta) {
  // The lowest costs libsodium allows, to keep the test quick.
  auto h = HashDaSenha("senha boa demais", crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$"));
  EXPECT_NE(*h, *HashDaSenha("senha boa demais", crypto_pwhash_argon2id_OPSLIMIT_MIN,
                             crypto_pwhash_argon2id_MEMLIMIT_MIN));  // salted
  auto ops = crypto_pwhash_argon2id_OPSLIMIT_MIN;
  auto mem = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  EXPECT_TRUE(ConferirSenha("senha boa demais", *h, ops, mem));
  EXPECT_FALSE(ConferirSenha("senha boa demaiS", *h, ops, mem));
  EXPECT_FALSE(ConferirSenha("senha boa demais", std::nullopt, ops, mem));  // unknown user
}

}  // namespace
}  // namespace servidor_painel
