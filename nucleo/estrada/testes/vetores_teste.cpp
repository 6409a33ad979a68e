// Known-answer tests of the primitives the road relies on, through the
// functions it calls: the ristretto255 one-way map and group (CPace),
// Ed25519 (hellos), ECDSA P-256 verification (proofs).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "comum/cripto.h"
#include "estrada/cpace.h"
#include "estrada/ola.h"

namespace estrada {
namespace {

std::vector<std::string> linhas(const std::string& nome) {
  std::ifstream f(std::string(TELVO_VETORES_DIR) + "/" + nome);
  EXPECT_TRUE(f.good()) << nome;
  std::vector<std::string> r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

comum::Bytes hex(std::string_view t) {
  auto b = comum::DeHex(t);
  EXPECT_TRUE(b.Ok()) << t;
  return b.Ok() ? *b : comum::Bytes();
}

std::string depois(const std::string& l, std::string_view marca) {
  auto p = l.find(marca);
  if (p == std::string::npos) return "";
  std::string r = l.substr(p + marca.size());
  auto fim = r.find_first_of(" \t");
  return fim == std::string::npos ? r : r.substr(0, fim);
}

TEST(VetoresTeste, RistrettoMapaRFC9496) {
  auto ls = linhas("ristretto255-rfc9496.txt");
  int pares = 0, iguais = 0;
  comum::Bytes entrada;
  std::vector<comum::Bytes> grupo;
  for (const auto& l : ls) {
    if (l.starts_with("I: ")) {
      entrada = hex(l.substr(3));
    } else if (l.starts_with("O: ")) {
      EXPECT_EQ(comum::Hex(*comum::RistrettoDeHash(entrada)), l.substr(3));
      pares++;
    } else if (l.size() == 128 && l.find_first_not_of("0123456789abcdef") == std::string::npos) {
      grupo.push_back(hex(l));
    } else if (l.starts_with("-> O: ")) {
      for (const auto& g : grupo) {
        EXPECT_EQ(comum::Hex(*comum::RistrettoDeHash(g)), l.substr(6));
        iguais++;
      }
    }
  }
  EXPECT_EQ(pares, 7);
  EXPECT_EQ(iguais, 4);
}

TEST(VetoresTeste, RistrettoGrupo) {
  // The ristretto255 encoding of the Ed25519 base point (RFC 9496, A.1).
  comum::Bytes b = hex("e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  ASSERT_TRUE(comum::RistrettoValido(b));
  // The group order l: l·B is the identity, which multiplication refuses.
  comum::Bytes l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(comum::RistrettoMultiplicar(l, b).Ok());
  // (l+1)·B = B, (a·b)·B = a·(b·B) = b·(a·B).
  comum::Bytes l1 = l;
  l1[0]++;
  EXPECT_EQ(*comum::RistrettoMultiplicar(l1, b), b);
  comum::Bytes a(32, 0), c(32, 0), ac(32, 0);
  a[0] = 7;
  c[0] = 11;
  ac[0] = 77;
  auto aB = *comum::RistrettoMultiplicar(a, b), cB = *comum::RistrettoMultiplicar(c, b);
  EXPECT_EQ(*comum::RistrettoMultiplicar(c, aB), *comum::RistrettoMultiplicar(ac, b));
  EXPECT_EQ(*comum::RistrettoMultiplicar(a, cB), *comum::RistrettoMultiplicar(ac, b));
  // Invalid encodings (RFC 9496, A.2 kinds): a non-canonical field element,
  // a negative one, an all-ones string, and the base point above with bit 255
  // set (the same element, but not its canonical encoding; older libsodium
  // accepts it).
  for (const char* t : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2df6",
                        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    EXPECT_FALSE(comum::RistrettoValido(hex(t))) << t;
    EXPECT_FALSE(CPaceParte().Chave(hex(t), true).Ok()) << t;
  }
}

TEST(VetoresTeste, Ed25519RFC8032) {
  auto ls = linhas("ed25519-rfc8032.txt");
  comum::Bytes sk, pk, msg;
  int n = 0;
  for (const auto& l : ls) {
    if (l.starts_with("TEST")) {
      sk = hex(depois(l, "SK "));
    } else if (l.starts_with(" PK ")) {
      pk = hex(l.substr(4));
    } else if (l.starts_with(" MSG ")) {
      msg = l.find("(0 bytes)") != std::string::npos ? comum::Bytes() : hex(l.substr(5));
    } else if (l.starts_with(" SIG ")) {
      comum::Bytes sig = hex(l.substr(5));
      auto par = comum::Ed25519DeSemente(sk);
      ASSERT_TRUE(par.Ok());
      EXPECT_EQ(par->publica, pk);
      EXPECT_EQ(*comum::AssinarEd25519(*par, msg), sig);
      EXPECT_TRUE(comum::VerificarEd25519(pk, msg, sig));
      sig[63] ^= 1;
      EXPECT_FALSE(comum::VerificarEd25519(pk, msg, sig));
      n++;

      // A hello signed with this key verifies with the vector's public key.
      OlaV2 o;
      o.v = 2;
      o.maquina = "nh-1";
      o.exp = o.fim = 2'000'000'000;
      auto token = EmitirOlaV2(o, *par);
      ASSERT_TRUE(token.Ok());
      EXPECT_TRUE(ConferirOlaV2(*token, pk, "nh-1", "", comum::Instante()).Ok());
    }
  }
  EXPECT_EQ(n, 4);
}

TEST(VetoresTeste, EcdsaP256RFC6979) {
  auto ls = linhas("ecdsa-p256-rfc6979.txt");
  std::string x, ux, uy, mensagem, r;
  int n = 0;
  for (const auto& l : ls) {
    if (l.starts_with("x = ")) x = l.substr(4);
    if (l.starts_with("Ux = ")) ux = l.substr(5);
    if (l.starts_with("Uy = ")) uy = l.substr(5);
    if (l.starts_with("SHA-256, \"")) mensagem = l.substr(10, l.find('"', 10) - 10);
    if (l.starts_with(" r = ")) r = l.substr(5);
    if (l.starts_with(" s = ")) {
      std::string s = depois(l, " s = ");
      auto spki = comum::SPKIDePontoP256(hex("04" + ux + uy));
      ASSERT_TRUE(spki.Ok());
      EXPECT_TRUE(PublicaP256(*spki).Ok());
      EXPECT_EQ(comum::ChaveP256::DeEscalar(hex(x))->PublicaBruta(), hex("04" + ux + uy));
      comum::Bytes assin = hex(r + s);
      auto resumo = comum::Sha256(mensagem);
      EXPECT_TRUE(comum::VerificarP256(*spki, resumo, assin)) << mensagem;
      assin[10] ^= 1;
      EXPECT_FALSE(comum::VerificarP256(*spki, resumo, assin)) << mensagem;
      n++;
    }
  }
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace estrada
