// Registering this computer's device key with the panel, from a link
// "zav://registro/<user in base64url>/<32 hex challenge>" the panel showed
// the technician. The process signs the challenge, sends key and signature,
// tells the user which fingerprint the panel must show, and ends.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "painel/programa.h"

namespace painel {

struct linkRegistro {
  std::string usuario;
  std::string desafio;  // exactly as written in the link
};
comum::Resultado<linkRegistro> lerLinkRegistro(std::string_view link);
std::string corpoRegistro(std::string_view usuario, std::string_view desafio, std::string_view nome,
                          std::span<const uint8_t> spki, std::span<const uint8_t> assin);
// The sentence to show and whether the registration was taken.
std::pair<std::string, bool> lerRespostaRegistro(long status, std::string_view corpo, std::string_view minhaImpressao);

struct dependenciasRegistro {
  // The device key: its registration signer (`assinar`), SPKI and weakness.
  std::function<comum::Resultado<chaveDoPrograma>()> chave;
  // POST /tecnico/dispositivo (20 s, at most 65,536 bytes of answer).
  std::function<comum::Resultado<respostaDoPainel>(const std::string& corpo)> postar;
  std::function<std::optional<std::string>()> nomeDoHost;
  std::function<int(std::string_view texto)> avisar;     // error box, returns 1
  std::function<void(std::string_view texto)> informar;  // information box
};
dependenciasRegistro DependenciasDoRegistro(std::function<int(std::string_view)> avisar,
                                            std::function<void(std::string_view)> informar);

// The launch mode; the exit code (0 taken, 1 otherwise).
int registrarDispositivo(std::string_view link, const dependenciasRegistro& d);

}  // namespace painel
