#include "painel/registro.h"

#include "chaves/chaves.h"
#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/padrao.h"
#include "config/config.h"
#include "https/cliente.h"
#include "plataforma/armazem_chaves.h"

namespace painel {

comum::Resultado<linkRegistro> lerLinkRegistro(std::string_view link) {
  if (link.size() > 512) return comum::Erro("link grande demais");
  static const comum::Padrao padrao("^zav://registro/([A-Za-z0-9_-]{1,172})/([0-9a-fA-F]{32})$");
  std::vector<std::string> g;
  if (!padrao.Grupos(link, g)) return comum::Erro("o link deve ser exatamente zav://registro/<usuario>/<desafio>");
  auto u = comum::DeBase64Url(g[0]);
  if (!u) return comum::Envolver("usuário não é base64url", u.Falha());
  std::string usuario(comum::Texto(*u));
  bool ok = !usuario.empty() && usuario.size() <= 128 && comum::Utf8Valido(usuario);
  for (size_t i = 0; ok && i < usuario.size(); i++) {
    unsigned char c = static_cast<unsigned char>(usuario[i]);
    if (c < 32 || c == 127) ok = false;
    if (c == 0xC2 && i + 1 < usuario.size() && static_cast<unsigned char>(usuario[i + 1]) < 0xA0) ok = false;
  }
  if (!ok) return comum::Erro("usuário fora do formato");
  return linkRegistro{usuario, g[1]};
}

std::string corpoRegistro(std::string_view usuario, std::string_view desafio, std::string_view nome,
                          std::span<const uint8_t> spki, std::span<const uint8_t> assin) {
  comum::JsonOrdenado j;
  j["usuario"] = usuario;
  j["desafio"] = desafio;
  j["nome"] = nome;
  j["publica"] = comum::Base64(spki);
  j["assin"] = comum::Base64(assin);
  return comum::EscreverJSON(j);
}

std::pair<std::string, bool> lerRespostaRegistro(long status, std::string_view corpo, std::string_view minhaImpressao) {
  std::string estado, imp, erro;
  if (auto j = comum::LerJSON(corpo); j && j->is_object()) {
    estado = comum::CampoTexto(*j, "estado").value_or("");
    imp = comum::CampoTexto(*j, "imp").value_or("");
    erro = comum::CampoTexto(*j, "erro").value_or("").substr(0, 200);
  }
  std::string mi(minhaImpressao);
  if (status == 200 && estado == "pendente" && imp == mi)
    return {"Pedido enviado. Agora confirme no painel: a impressão tem de ser\n\n" + mi +
                "\n\nSe for outra, NÃO confirme.", true};
  if (status == 200 && estado == "ativo" && imp == mi)
    return {"Este computador já estava registrado e ativo (a mesma chave):\n\n" + mi +
                "\n\nNão há nada a confirmar no painel.", true};
  if (status == 200)
    return {"O painel respondeu com uma impressão diferente da deste computador (" + imp +
                "). NÃO confirme no painel e avise o suporte.", false};
  if (status == 400) return {"O painel recusou o registro: " + erro, false};
  if (status == 409) return {"Este desafio já foi usado. Se não foi você, avise o suporte. Peça um novo no painel.", false};
  if (status == 410) return {"O desafio venceu (vale poucos minutos). Peça um novo no painel.", false};
  return {comum::Formatar("O painel respondeu %d. %s", static_cast<int64_t>(status), erro), false};
}

int registrarDispositivo(std::string_view link, const dependenciasRegistro& d) {
  auto l = lerLinkRegistro(link);
  if (!l) return d.avisar("Link de registro inválido: " + l.Falha().Texto());
  auto chave = d.chave();
  if (!chave) return d.avisar("Não consegui abrir a chave deste computador: " + chave.Falha().Texto());
  std::string nome = nomeDoComputador(d.nomeDoHost());
  auto assin = chave->assinar("zav-registro-v1\n" + l->usuario + "\n" + l->desafio + "\n" + nome);
  if (!assin) return d.avisar("Não consegui assinar o registro: " + assin.Falha().Texto());
  auto r = d.postar(corpoRegistro(l->usuario, l->desafio, nome, chave->spki, *assin));
  if (!r) return d.avisar("Não consegui falar com o painel: " + r.Falha().Texto());
  auto [texto, ok] = lerRespostaRegistro(r->status, r->corpo, comum::ImpressaoCurta(chave->spki));
  if (!ok) return d.avisar(texto);
  if (chave->fraca)
    texto += "\n\n(Este computador não tem TPM: a chave ficou no Windows e o painel vai mostrá-la como fraca.)";
  d.informar(texto);
  return 0;
}

dependenciasRegistro DependenciasDoRegistro(std::function<int(std::string_view)> avisar,
                                            std::function<void(std::string_view)> informar) {
  dependenciasRegistro d;
  d.chave = []() -> comum::Resultado<chaveDoPrograma> {
    auto k = chaves::minhaChave();
    if (!k) return k.Falha();
    chaves::chaveDispositivo* c = *k;
    return chaveDoPrograma{[c](std::string_view msg) { return c->assinar(msg); }, c->spki(), c->fraca()};
  };
  d.postar = [](const std::string& corpo) -> comum::Resultado<respostaDoPainel> {
    https::Opcoes o;
    o.limiteTempo = std::chrono::seconds(20);
    o.limiteResposta = 65536;
    auto cliente = https::Cliente::Novo({std::string(config::RaizesPEM()), ""}, o);
    if (!cliente) return comum::Envolver("Não consegui montar o pedido ao painel", cliente.Falha());
    auto r = (*cliente)->Fazer({}, "POST", std::string(config::Painel()) + "/tecnico/dispositivo",
                               {{"Content-Type", "application/json"}, {"X-Requested-With", "telvo2"}}, corpo);
    if (!r) return r.Falha();
    return respostaDoPainel{r->status, std::move(r->corpo)};
  };
  d.nomeDoHost = [] { return plataforma::NomeDoComputador(); };
  d.avisar = std::move(avisar);
  d.informar = std::move(informar);
  return d;
}

}  // namespace painel
