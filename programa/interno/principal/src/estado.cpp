/*
 * Holds what the window knows about the agent, namely its ID, the open question and the session,
 * and turns changes into events. Agent calls update the fields under `mu_`, release it and then
 * send the event; the page's calls answer the question, confirm the banner, end the session or
 * send chat. A question blocks the agent's thread on a lock of its own, while the answer arrives
 * from another thread. A session must be opened by `aoSessao` before its flags, banner or chat
 * have any effect, and `aoFim` clears it all.
 */
#include "principal/estado.h"

#include "comum/padrao.h"

namespace principal {

// The receiver must read a missing member as empty, zero or false. Leaving out `numero` at 0 loses
// nothing, because question numbers start at 1.
comum::JsonOrdenado eventoNaHora::Json() const {
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  j["evento"] = "nahora";
  j["tipo"] = tipo;
  if (!id.empty()) j["id"] = id;
  if (numero != 0) j["numero"] = numero;
  if (!quem.empty()) j["quem"] = quem;
  if (!codigo.empty()) j["codigo"] = codigo;
  if (!modo.empty()) j["modo"] = modo;
  if (!texto.empty()) j["texto"] = texto;
  if (sim) j["sim"] = true;
  if (persistente) j["persistente"] = true;
  return j;
}

std::string quemMostravel(std::string_view quem) {
  // Decode leniently: a malformed byte is dropped.
  std::u32string cps;
  for (size_t i = 0; i < quem.size();) {
    unsigned char b = static_cast<unsigned char>(quem[i]);
    // The high bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte gives 0 and is dropped.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= quem.size();
    // The mask keeps the payload bits of the first byte. For C3 A9, 0xC3 & 0x1F is 3, and the loop
    // below makes (3 << 6) | 0x29 = 0xE9, "é".
    char32_t cp = ok ? (n == 1 ? b : b & (0x7F >> n)) : 0;
    for (int k = 1; ok && k < n; ++k) {
      unsigned char x = static_cast<unsigned char>(quem[i + k]);
      ok = (x & 0xC0) == 0x80;
      cp = (cp << 6) | (x & 0x3F);
    }
    if (!ok) {
      // Skipping one byte, not the whole expected sequence, keeps good text after a broken start:
      // C3 41 loses C3 and keeps "A".
      ++i;
      continue;
    }
    cps.push_back(cp);
    i += n;
  }
  auto branco = [](char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  size_t a = 0, z = cps.size();
  while (a < z && branco(cps[a])) ++a;
  while (z > a && branco(cps[z - 1])) --z;
  std::string r;
  size_t n = 0;
  // Characters dropped here do not count towards the 80. The limit is in code points, so the UTF-8
  // result can reach 320 bytes.
  for (size_t i = a; i < z && n < 80; ++i) {
    char32_t c = cps[i];
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) continue;
    ++n;
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (c >> 6)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (c >> 12)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (c >> 18)));
      r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return r.empty() ? "Um técnico" : r;
}

// Runs `avisar` on the caller's thread, so call it without holding `mu_`: a receiver that calls
// back into this object would otherwise deadlock.
void estadoNaHora::mandar(const eventoNaHora& e) {
  if (avisar) avisar(e);
}

void estadoNaHora::aoIDFixo(const std::string& id, bool persistente) {
  {
    std::lock_guard l(mu_);
    id_ = id;
    idFixo_ = persistente;
  }
  mandar({.tipo = "id", .id = id, .persistente = persistente});
}

void estadoNaHora::foraDoAr() {
  {
    std::lock_guard l(mu_);
    id_.clear();
    idFixo_ = false;
  }
  mandar({.tipo = "fora"});
}

int estadoNaHora::pedirAceite(const std::string& quem, const std::string& codigo,
                              std::chrono::milliseconds espera, std::stop_token retirar) {
  static const comum::Padrao seis("^[0-9]{6}$");
  // A code that is not six digits is refused before a number is used or an event sent, so the
  // person sees nothing of it.
  if (!seis.Casa(codigo)) return Recusado;
  // Shared, because `responder` takes the question out of `pedido_` while this call is still
  // waiting on it.
  auto p = std::make_shared<pedidoDeAceite>();
  {
    std::lock_guard l(mu_);
    // One question at a time: a second caller is refused at once instead of queued.
    if (pedido_) return Recusado;
    // Numbers are not reused, so a late answer to question 1 cannot settle question 2.
    p->numero = ++proximo_;
    p->quem = quemMostravel(quem);
    p->codigo = codigo;
    // Stored before the event goes out, so an answer given straight from the "pedido" event
    // already finds it.
    pedido_ = p;
  }
  mandar({.tipo = "pedido", .numero = p->numero, .quem = p->quem, .codigo = p->codigo});
  std::optional<bool> r;
  {
    std::unique_lock l(p->mu);
    // The predicate is tested before sleeping, so an answer that came between the event and this
    // line is not lost. The outcome is read from `resposta`, not from the way the wait ended.
    p->cv.wait_for(l, retirar, espera, [&] { return p->resposta.has_value(); });
    r = p->resposta;
  }
  {
    std::lock_guard l(mu_);
    // `responder` may have cleared the slot already and another question may have taken it;
    // without the comparison this would remove that newer one.
    if (pedido_ == p) pedido_.reset();
  }
  mandar({.tipo = "pedido_fim", .numero = p->numero});
  if (!r) return SemResposta;
  return *r ? Aceito : Recusado;
}

bool estadoNaHora::responder(int64_t numero, bool sim) {
  std::shared_ptr<pedidoDeAceite> p;
  {
    std::lock_guard l(mu_);
    if (!pedido_ || pedido_->numero != numero) return false;
    // Taking the question out means the first matching answer wins; a second click with the same
    // number returns false.
    p = std::move(pedido_);
  }
  {
    // The answer is set under the waiter's own lock, so it cannot slip in between the waiter's
    // test and its sleep.
    std::lock_guard l(p->mu);
    if (!p->resposta) p->resposta = sim;
  }
  p->cv.notify_all();
  return true;
}

void estadoNaHora::aoSessao(const std::string& quem, const std::string& codigo, const std::string& modo) {
  eventoNaHora e{.tipo = "sessao", .quem = quemMostravel(quem), .codigo = codigo, .modo = modo};
  {
    std::lock_guard l(mu_);
    // Starting from a blank session drops the old flags, so the banner has to be confirmed again
    // for each session.
    sessao_ = {};
    sessao_.ativa = true;
    sessao_.quem = e.quem;
    sessao_.codigo = codigo;
    sessao_.modo = modo;
  }
  mandar(e);
}

void estadoNaHora::confirmarFaixa() {
  std::lock_guard l(mu_);
  if (sessao_.ativa && !sessao_.encerrada) sessao_.faixa = true;
}

bool estadoNaHora::avisoVivo() {
  {
    std::lock_guard l(mu_);
    if (!sessao_.ativa || !sessao_.faixa || sessao_.encerrada) return false;
  }
  // Asked after `mu_` is released, since it is outside code. When no `janelaAberta` is set, the
  // confirmed banner alone is enough.
  return !janelaAberta || janelaAberta();
}

// Marks the session as ending and sends no event. From here `avisoVivo` returns false and chat
// stops both ways, but the session stays active until `aoFim`.
void estadoNaHora::encerrar() {
  std::lock_guard l(mu_);
  if (sessao_.ativa) sessao_.encerrada = true;
}

// Shared body of the four session flags; `campo` selects the member to set. Outside a session the
// change is dropped and no event is sent.
void estadoNaHora::bandeira(bool sessao::*campo, const char* tipo, bool sim) {
  {
    std::lock_guard l(mu_);
    if (!sessao_.ativa) return;
    sessao_.*campo = sim;
  }
  mandar({.tipo = tipo, .sim = sim});
}

void estadoNaHora::aoGravando(bool sim) { bandeira(&sessao::gravando, "gravando", sim); }
void estadoNaHora::aoPrivacidade(bool sim) { bandeira(&sessao::privacidade, "privacidade", sim); }
void estadoNaHora::aoEntradaBloqueada(bool sim) {
  bandeira(&sessao::entradaBloqueada, "entrada_bloqueada", sim);
}
void estadoNaHora::aoAudio(bool sim) { bandeira(&sessao::audio, "audio", sim); }

void estadoNaHora::aoChat(const std::string& texto) {
  if (texto.empty()) return;
  {
    std::lock_guard l(mu_);
    if (!sessao_.ativa || sessao_.encerrada) return;
  }
  mandar({.tipo = "chat", .texto = texto});
}

void estadoNaHora::aoAviso(const std::string& texto) { mandar({.tipo = "aviso", .texto = texto}); }

void estadoNaHora::ligarChat(std::function<bool(const std::string&)> enviar) {
  std::lock_guard l(mu_);
  enviarChat_ = std::move(enviar);
}

bool estadoNaHora::mandarChat(const std::string& texto) {
  std::function<bool(const std::string&)> f;
  {
    std::lock_guard l(mu_);
    if (!sessao_.ativa || sessao_.encerrada || texto.empty()) return false;
    // The sender is copied so it can run without `mu_`; `aoFim` may clear the member meanwhile
    // without affecting this call.
    f = enviarChat_;
  }
  return f && f(texto);
}

void estadoNaHora::aoFim() {
  {
    std::lock_guard l(mu_);
    sessao_ = {};
    enviarChat_ = nullptr;
  }
  mandar({.tipo = "fim"});
}

// Lets a page that loads late rebuild its view without having seen the earlier events. An ending
// session is left out here, although `ocupada` still returns true for it.
comum::JsonOrdenado estadoNaHora::retrato() {
  std::lock_guard l(mu_);
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  if (!id_.empty()) j["id"] = id_;
  if (idFixo_) j["persistente"] = true;
  if (pedido_) {
    eventoNaHora p{.tipo = "pedido", .numero = pedido_->numero, .quem = pedido_->quem, .codigo = pedido_->codigo};
    j["pedido"] = p.Json();
  }
  if (sessao_.ativa && !sessao_.encerrada) {
    eventoNaHora s{.tipo = "sessao", .quem = sessao_.quem, .codigo = sessao_.codigo, .modo = sessao_.modo};
    j["sessao"] = s.Json();
    if (sessao_.gravando) j["gravando"] = true;
    if (sessao_.privacidade) j["privacidade"] = true;
    if (sessao_.entradaBloqueada) j["entrada_bloqueada"] = true;
    if (sessao_.audio) j["audio"] = true;
  }
  return j;
}

bool estadoNaHora::ocupada() {
  std::lock_guard l(mu_);
  return sessao_.ativa || pedido_ != nullptr;
}

}  // namespace principal
