// The relay's credential checks, built on the program's own hello and ticket
// readers so that the relay accepts exactly what the ends accept.
#include "servidor_rele/conferidor.h"

#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "estrada/ola.h"
#include "link/bilhete.h"

namespace servidor_rele {
namespace {

constexpr std::string_view kDistribuivel = "distribuivel";
// The line feed is part of the signed bytes. Any change to this label makes existing v1 signatures
// fail.
constexpr std::string_view kEtiquetaV1 = "zav-bilhete-v1\n";

// The edition and machine a hello claims, read before its signature is
// checked only to choose the key and the expectations; ConferirOlaV2 then
// verifies the signature over these very bytes before trusting any field.
struct Alegado {
  std::string edicao;
  std::string maquina;
};
// Reads the part before the first dot as base64url JSON. A token that can't be read gives empty
// fields instead of an error, and the refusal is left to `ConferirOlaV2`. A field that is missing
// or not a string is likewise empty.
Alegado alegadoDoOla(std::string_view token) {
  Alegado a;
  size_t ponto = token.find('.');
  if (ponto == std::string_view::npos) return a;
  auto corpo = comum::DeBase64Url(token.substr(0, ponto));
  if (!corpo) return a;
  auto json = comum::LerJSON(comum::Texto(*corpo));
  if (!json || !json->is_object()) return a;
  auto texto = [&](const char* k) {
    auto it = json->find(k);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.edicao = texto("edicao");
  a.maquina = texto("maquina");
  return a;
}

std::string resumoHex(std::string_view texto) {
  auto r = comum::Sha256(texto);
  return comum::Hex(r);
}

// Holds the two keys and the v1 switch, set once at construction. Both checks are const and keep
// nothing between calls, so refusing a ticket used twice is left to the caller.
class ConferidorDasEdicoes final : public Conferidor {
 public:
  ConferidorDasEdicoes(comum::Bytes zav, comum::Bytes dist, bool aceitarV1)
      : zav_(std::move(zav)), dist_(std::move(dist)), aceitarV1_(aceitarV1) {}

  comum::Resultado<Credencial> ConferirOla(std::string_view token,
                                           comum::Instante agora) const override {
    Alegado a = alegadoDoOla(token);
    // Only the exact text "distribuivel" picks the second key. A hello that claims the other
    // edition is thus verified with a key that did not sign it.
    const comum::Bytes& chave = a.edicao == kDistribuivel ? dist_ : zav_;
    auto ola = estrada::ConferirOlaV2(token, chave, a.maquina, a.edicao, agora);
    if (!ola) return ola.Falha();
    if (ola->sessao.empty()) return comum::Erro("olá sem a sessão");
    Credencial c;
    c.sessao = ola->sessao;
    c.edicao = ola->edicao;
    // Any mode other than "mexer" becomes "ver", so an unexpected value cannot pass through.
    // `unico` and `rele` stay empty, as only tickets use them.
    c.modo = ola->modo == "mexer" ? "mexer" : "ver";
    return c;
  }

  comum::Resultado<Credencial> ConferirBilhete(std::string_view token,
                                               comum::Instante agora) const override {
    // The reader takes a whole link, so the prefix is put back before the bare token. The fields
    // it gives are still unverified until a signature check below succeeds.
    auto b = telvo::link::Ler(std::string(telvo::link::kPrefixoDoLink) + std::string(token));
    if (!b) return b.Falha();
    std::string edicao;
    auto json = comum::LerJSON(comum::Texto(b->Corpo()));
    if (json) {
      if (auto e = comum::CampoTexto(*json, "edicao")) edicao = *e;
    }
    // Refused before a key is chosen; otherwise an unknown edition would fall to the maker's key.
    // A body without the field leaves `edicao` empty, which means that key.
    if (!edicao.empty() && edicao != kDistribuivel) {
      return comum::Errof("bilhete de edição desconhecida (%q)", edicao);
    }
    const comum::Bytes& chave = edicao == kDistribuivel ? dist_ : zav_;
    if (b->V == 2) {
      if (auto e = telvo::link::ConferirAssinatura(*b, chave)) return e;
    } else {
      if (!aceitarV1_) return comum::Erro("bilhete v1 não é aceito por este relé");
      if (chave.size() != 32) return comum::Erro("o relé não tem a chave do assinador");
      // Rebuilds the signed bytes from the body as received, since writing the JSON out again
      // could change spacing or order. The label takes 15 bytes, so a 200-byte body is verified as
      // 215.
      comum::Bytes assinado = comum::BytesDe(kEtiquetaV1);
      assinado.insert(assinado.end(), b->Corpo().begin(), b->Corpo().end());
      if (!comum::VerificarEd25519(chave, assinado, b->Assinatura())) {
        return comum::Erro("o bilhete v1 não foi assinado pela Zav");
      }
    }
    Credencial c;
    c.sessao = b->Sessao;
    c.edicao = edicao;
    c.modo = b->Modo;
    // The digest covers the whole token, so two tickets for one session count separately, and the
    // token itself need not be kept.
    c.unico = resumoHex(token);
    // Not compared here: `Ponta::lerCredencial` refuses a ticket whose relay this server does not
    // serve.
    c.rele = b->Rele;
    return c;
  }

 private:
  comum::Bytes zav_;
  comum::Bytes dist_;
  bool aceitarV1_;
};

}  // namespace

std::unique_ptr<Conferidor> NovoConferidorDasEdicoes(comum::Bytes chaveZav,
                                                     comum::Bytes chaveDistribuivel,
                                                     bool aceitarV1) {
  return std::make_unique<ConferidorDasEdicoes>(std::move(chaveZav), std::move(chaveDistribuivel),
                                                aceitarV1);
}

}  // namespace servidor_rele
