#include "agente/controle.h"

#include "comum/codificacao.h"

namespace agente {

namespace {
const comum::Relogio& relogioDe(const comum::Relogio* r) {
  return r ? *r : comum::RelogioDoSistema();
}
}  // namespace

Controle::Controle(Deps d)
    : d_(std::move(d)), entrada_(relogioDe(d_.relogio)), saida_(relogioDe(d_.relogio)) {}

bool Controle::EnviarChat(const std::string& texto) {
  if (texto.empty()) return false;
  std::string t = texto.size() > kMaxChat ? comum::CortarCodepoints(texto, kMaxChat) : texto;
  if (!saida_.Cabe()) return false;
  comum::JsonOrdenado m;
  m["tipo"] = "chat";
  m["texto"] = t;
  return d_.enviar && !d_.enviar(m);
}

void Controle::Tratar(const std::string& tipo, const std::string& json) {
  auto lido = comum::LerJSON(json);
  if (!lido || !lido->is_object()) return;
  const comum::Json& m = *lido;
  ServicosDesktop* sv = d_.servicos ? d_.servicos() : nullptr;

  if (tipo == "audio") {
    auto ligar = comum::CampoBool(m, "ligar");
    if (!ligar) return;
    auto responder = [&](const char* erro) {
      comum::JsonOrdenado r;
      r["tipo"] = "audio";
      r["ligado"] = false;
      r["erro"] = erro;
      if (d_.enviar) d_.enviar(r);
    };
    if (!*ligar) {
      if (sv) sv->LigarAudio(false);
      return;
    }
    if (!d_.mexer || !d_.pode.Audio) return responder("sem permissao de audio");
    if (!d_.temAudio) return responder("sem audio nesta sessao");
    if (!sv) return responder("sem dispositivo de audio");
    sv->LigarAudio(true);
  } else if (tipo == "chat") {
    if (!d_.aoChat) return;
    auto texto = comum::CampoTexto(m, "texto");
    if (!texto || texto->empty()) return;
    if (!entrada_.Cabe()) return;
    d_.aoChat(texto->size() > kMaxChat ? comum::CortarCodepoints(*texto, kMaxChat) : *texto);
  } else if (tipo == "preset") {
    const comum::Json* v = comum::Campo(m, "valor");
    if (!v || !v->is_number_integer() || !d_.preset) return;
    int64_t n = v->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return;
    d_.preset->store(static_cast<int32_t>(n));
  } else if (tipo == "gravando") {
    auto sim = comum::CampoBool(m, "sim");
    if (sim && d_.aoGravando) d_.aoGravando(*sim);
  } else if (tipo == "area") {
    auto texto = comum::CampoTexto(m, "texto");
    if (!d_.mexer || !d_.pode.Area || !texto || texto->empty() || !sv) return;
    comum::JsonOrdenado corpo;
    corpo["texto"] = *texto;
    sv->Entrada("colar", comum::EscreverJSON(corpo));
  } else if (tipo == "monitor") {
    // Looking at another monitor is not input: view-only sessions may too.
    const comum::Json* v = comum::Campo(m, "valor");
    if (!v || !v->is_number_integer() || !sv) return;
    int64_t n = v->get<int64_t>();
    if (n < 0 || n > 255) return;
    sv->EscolherMonitor(static_cast<int>(n));
  } else if (tipo == "acao") {
    auto nome = comum::CampoTexto(m, "nome");
    if (!d_.mexer || !nome || nome->empty() || !sv) return;
    sv->Entrada("acao_" + *nome, "");
  }
  // "decodifica", "diag", "desenho", "atividade" and unknown types:
  // no action.
}

PortaoAviso::PortaoAviso(std::function<bool()> aviso, std::chrono::milliseconds grace)
    : aviso_(std::move(aviso)), limite_(std::chrono::steady_clock::now() + grace) {}

PortaoAviso::Estado PortaoAviso::Consultar() {
  if (!aviso_) return Estado::Morto;
  if (aviso_()) {
    confirmado_ = true;
    return Estado::Vivo;
  }
  if (!confirmado_ && std::chrono::steady_clock::now() < limite_) return Estado::Esperando;
  return Estado::Morto;
}

}  // namespace agente
