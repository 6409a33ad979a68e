#include "comum/cripto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace comum {
namespace {

void iniciarSodium() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    if (sodium_init() < 0) std::abort();
  });
}

template <class T, void (*F)(T*)>
struct Liberar {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Liberar<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Liberar<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Liberar<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Liberar<ECDSA_SIG, ECDSA_SIG_free>>;
using Num = std::unique_ptr<BIGNUM, Liberar<BIGNUM, BN_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Liberar<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

template <size_t N>
std::array<uint8_t, N> resumir(const EVP_MD* md, std::span<const uint8_t> d) {
  std::array<uint8_t, N> r{};
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), r.data(), &n, md, nullptr);
  return r;
}

PKey lerSPKI(std::span<const uint8_t> spki) {
  const unsigned char* p = spki.data();
  PKey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (k && p != spki.data() + spki.size()) k.reset();  // trailing bytes
  return k;
}

Bytes spkiDe(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(k, &buf);
  if (n <= 0) return {};
  Bytes r(buf, buf + n);
  OPENSSL_free(buf);
  return r;
}

// A P-256 key from its public point and, when `privada` is given, its
// private scalar; empty on failure.
PKey chaveP256DeParametros(std::span<const uint8_t> ponto65, const BIGNUM* privada) {
  std::unique_ptr<OSSL_PARAM_BLD, Liberar<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> b(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  if (privada) OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, privada);
  OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, ponto65.data(), ponto65.size());
  OSSL_PARAM* ps = OSSL_PARAM_BLD_to_param(b.get());
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &k, privada ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, ps) == 1;
  OSSL_PARAM_free(ps);
  return ok ? PKey(k) : PKey();
}

}  // namespace

Resumo Sha256(std::span<const uint8_t> d) { return resumir<32>(EVP_sha256(), d); }
std::array<uint8_t, 64> Sha512(std::span<const uint8_t> d) { return resumir<64>(EVP_sha512(), d); }
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> d) { return resumir<20>(EVP_sha1(), d); }

Resumo HmacSha256(std::span<const uint8_t> chave, std::span<const uint8_t> dados) {
  Resumo r{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), chave.data(), static_cast<int>(chave.size()), dados.data(), dados.size(),
       r.data(), &n);
  return r;
}

Bytes BytesAleatorios(size_t n) {
  Bytes r(n);
  if (n && RAND_bytes(r.data(), static_cast<int>(n)) != 1) std::abort();
  return r;
}

bool IguaisTempoConstante(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Apagar(std::span<uint8_t> d) {
  if (!d.empty()) OPENSSL_cleanse(d.data(), d.size());
}

std::string ImpressaoCurta(std::span<const uint8_t> spki) {
  auto r = Sha256(spki);
  return Base32(r).substr(0, 20);
}

// --- ECDSA P-256 -------------------------------------------------------------

struct ChaveP256::Impl {
  PKey k;
};

ChaveP256::ChaveP256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChaveP256::ChaveP256(ChaveP256&&) noexcept = default;
ChaveP256& ChaveP256::operator=(ChaveP256&&) noexcept = default;
ChaveP256::~ChaveP256() = default;

ChaveP256 ChaveP256::Gerar() {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) std::abort();
  return ChaveP256(std::make_unique<Impl>(Impl{std::move(k)}));
}

Resultado<ChaveP256> ChaveP256::DePKCS8(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  PKey k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!k || p != der.data() + der.size()) return Erro("chave P-256 ilegível");
  char grupo[32] = {};
  size_t n = 0;
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, grupo, sizeof grupo, &n) ||
      std::string_view(grupo) != "prime256v1") {
    return Erro("a chave não é P-256");
  }
  return ChaveP256(std::make_unique<Impl>(Impl{std::move(k)}));
}

Resultado<ChaveP256> ChaveP256::DeEscalar(std::span<const uint8_t> escalar) {
  if (escalar.size() != 32) return Erro("escalar P-256 deve ter 32 bytes");
  std::unique_ptr<EC_GROUP, Liberar<EC_GROUP, EC_GROUP_free>> g(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Num d(BN_bin2bn(escalar.data(), 32, nullptr));
  std::unique_ptr<EC_POINT, Liberar<EC_POINT, EC_POINT_free>> q(EC_POINT_new(g.get()));
  if (!EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) {
    return Erro("escalar P-256 inválido");
  }
  unsigned char pub[65];
  EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, 65, nullptr);
  PKey k = chaveP256DeParametros(std::span<const uint8_t>(pub, 65), d.get());
  if (!k) return Erro("escalar P-256 inválido");
  return ChaveP256(std::make_unique<Impl>(Impl{std::move(k)}));
}

Bytes ChaveP256::PKCS8() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Liberar<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(impl_->k.get()));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (n <= 0) return {};
  Bytes r(buf, buf + n);
  OPENSSL_clear_free(buf, n);
  return r;
}

Bytes ChaveP256::PublicaSPKI() const { return spkiDe(impl_->k.get()); }

Bytes ChaveP256::PublicaBruta() const {
  Bytes r(65);
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(impl_->k.get(), OSSL_PKEY_PARAM_PUB_KEY, r.data(), r.size(), &n);
  r.resize(n);
  return r;
}

Resultado<Bytes> ChaveP256::AssinarResumo(std::span<const uint8_t> resumo) const {
  if (resumo.size() != 32) return Erro("o resumo deve ter 32 bytes");
  PKeyCtx ctx(EVP_PKEY_CTX_new(impl_->k.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, resumo.data(), resumo.size()) != 1) {
    return Erro("assinatura P-256 falhou");
  }
  Bytes der(n);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &n, resumo.data(), resumo.size()) != 1) {
    return Erro("assinatura P-256 falhou");
  }
  der.resize(n);
  return AssinaturaDERParaBruta(der);
}

Resultado<Bytes> PontoDeSPKIP256(std::span<const uint8_t> spki) {
  PKey k = lerSPKI(spki);
  if (!k) return Erro("SPKI inválida");
  char grupo[32] = {};
  size_t n = 0;
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, grupo, sizeof grupo, &n) ||
      std::string_view(grupo) != "prime256v1") {
    return Erro("a chave não é P-256");
  }
  Bytes ponto(65);
  if (!EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, ponto.data(), 65, &n)) {
    return Erro("SPKI inválida");
  }
  ponto.resize(n);
  if (n != 65 || ponto[0] != 4) {  // keep one canonical (uncompressed) form
    std::unique_ptr<EC_GROUP, Liberar<EC_GROUP, EC_GROUP_free>> g(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<EC_POINT, Liberar<EC_POINT, EC_POINT_free>> q(EC_POINT_new(g.get()));
    if (!EC_POINT_oct2point(g.get(), q.get(), ponto.data(), ponto.size(), nullptr)) {
      return Erro("SPKI inválida");
    }
    ponto.resize(65);
    EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, ponto.data(), 65, nullptr);
  }
  return ponto;
}

Resultado<Bytes> SPKIDePontoP256(std::span<const uint8_t> ponto65) {
  if (ponto65.size() != 65 || ponto65[0] != 4) return Erro("ponto P-256 inválido");
  PKey chave = chaveP256DeParametros(ponto65, nullptr);
  if (!chave) return Erro("ponto P-256 inválido");
  PKeyCtx chk(EVP_PKEY_CTX_new(chave.get(), nullptr));
  if (EVP_PKEY_public_check(chk.get()) != 1) return Erro("ponto P-256 fora da curva");
  return spkiDe(chave.get());
}

Resultado<Bytes> AssinaturaBrutaParaDER(std::span<const uint8_t> bruta) {
  if (bruta.size() != 64) return Erro("assinatura deve ter 64 bytes");
  Sig s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bruta.data(), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(bruta.data() + 32, 32, nullptr);
  ECDSA_SIG_set0(s.get(), r, ss);
  unsigned char* buf = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &buf);
  if (n <= 0) return Erro("assinatura inválida");
  Bytes der(buf, buf + n);
  OPENSSL_free(buf);
  return der;
}

Resultado<Bytes> AssinaturaDERParaBruta(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Sig s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!s || p != der.data() + der.size()) return Erro("assinatura DER inválida");
  const BIGNUM *r = nullptr, *ss = nullptr;
  ECDSA_SIG_get0(s.get(), &r, &ss);
  Bytes out(64);
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(ss, out.data() + 32, 32) != 32) {
    return Erro("assinatura DER inválida");
  }
  return out;
}

bool VerificarP256(std::span<const uint8_t> spki, std::span<const uint8_t> resumo,
                   std::span<const uint8_t> assinatura) {
  if (resumo.size() != 32 || assinatura.size() != 64) return false;
  if (!PontoDeSPKIP256(spki).Ok()) return false;
  PKey k = lerSPKI(spki);
  auto der = AssinaturaBrutaParaDER(assinatura);
  if (!k || !der.Ok()) return false;
  PKeyCtx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der->data(), der->size(), resumo.data(), resumo.size()) == 1;
}

// --- Ed25519 -------------------------------------------------------------

bool VerificarEd25519(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                      std::span<const uint8_t> sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  PKey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
  if (!k) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), 64, msg.data(), msg.size()) == 1;
}

Resultado<ParEd25519> Ed25519DeSemente(std::span<const uint8_t> semente) {
  if (semente.size() != 32) return Erro("semente Ed25519 deve ter 32 bytes");
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, semente.data(), 32));
  if (!k) return Erro("semente Ed25519 inválida");
  ParEd25519 par{Bytes(semente.begin(), semente.end()), Bytes(32)};
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k.get(), par.publica.data(), &n);
  return par;
}

Resultado<Bytes> AssinarEd25519(const ParEd25519& par, std::span<const uint8_t> msg) {
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, par.semente.data(),
                                      par.semente.size()));
  if (!k) return Erro("chave Ed25519 inválida");
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t n = 64;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1) {
    return Erro("assinatura Ed25519 falhou");
  }
  return sig;
}

// --- ristretto255 ----------------------------------------------------------

Resultado<Bytes> RistrettoDeHash(std::span<const uint8_t> h) {
  iniciarSodium();
  if (h.size() != crypto_core_ristretto255_HASHBYTES) return Erro("entrada do mapa deve ter 64 bytes");
  Bytes p(crypto_core_ristretto255_BYTES);
  crypto_core_ristretto255_from_hash(p.data(), h.data());
  return p;
}

bool RistrettoValido(std::span<const uint8_t> p) {
  iniciarSodium();
  // A canonical encoding is a field element below 2^255 - 19, so its top bit
  // is clear; libsodium before 1.0.19 ignores that bit, so check it here.
  return p.size() == crypto_core_ristretto255_BYTES && (p[31] & 0x80) == 0 &&
         crypto_core_ristretto255_is_valid_point(p.data());
}

Bytes RistrettoEscalarAleatorio() {
  iniciarSodium();
  Bytes s(crypto_core_ristretto255_SCALARBYTES);
  crypto_core_ristretto255_scalar_random(s.data());  // never zero
  return s;
}

Bytes RistrettoReduzir(std::span<const uint8_t> b64) {
  iniciarSodium();
  Bytes s(crypto_core_ristretto255_SCALARBYTES);
  if (b64.size() != crypto_core_ristretto255_NONREDUCEDSCALARBYTES) return {};
  crypto_core_ristretto255_scalar_reduce(s.data(), b64.data());
  return s;
}

Resultado<Bytes> RistrettoMultiplicar(std::span<const uint8_t> escalar, std::span<const uint8_t> ponto) {
  iniciarSodium();
  if (escalar.size() != crypto_scalarmult_ristretto255_SCALARBYTES) return Erro("escalar inválido");
  if (!RistrettoValido(ponto)) return Erro("ponto ristretto255 inválido");
  Bytes r(crypto_scalarmult_ristretto255_BYTES);
  if (crypto_scalarmult_ristretto255(r.data(), escalar.data(), ponto.data()) != 0) {
    return Erro("resultado ristretto255 é a identidade");
  }
  return r;
}

// --- AES-256-GCM -------------------------------------------------------------

Resultado<Bytes> CifrarAesGcm(std::span<const uint8_t> chave, std::span<const uint8_t> claro,
                              std::span<const uint8_t> associado) {
  if (chave.size() != 32) return Erro("chave AES deve ter 32 bytes");
  Bytes out = BytesAleatorios(12);
  out.resize(12 + claro.size() + 16);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, chave.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, associado.data(), static_cast<int>(associado.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), out.data() + 12, &n, claro.data(), static_cast<int>(claro.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), out.data() + 12 + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + claro.size()) == 1;
  if (!ok) return Erro("cifragem falhou");
  return out;
}

Resultado<Bytes> DecifrarAesGcm(std::span<const uint8_t> chave, std::span<const uint8_t> cif,
                                std::span<const uint8_t> associado) {
  if (chave.size() != 32) return Erro("chave AES deve ter 32 bytes");
  if (cif.size() < 28) return Erro("dados cifrados curtos demais");
  size_t n_claro = cif.size() - 28;
  Bytes out(n_claro);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  Bytes tag(cif.end() - 16, cif.end());
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, chave.data(), cif.data()) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, associado.data(), static_cast<int>(associado.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), out.data(), &n, cif.data() + 12, static_cast<int>(n_claro)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out.data() + n, &n) == 1;
  if (!ok) {
    Apagar(out);
    return Erro("dados cifrados adulterados ou chave errada");
  }
  return out;
}

}  // namespace comum
