// The agent's peer: Peer's calls (signals, trust, gates and closing). Its
// state and the work behind the calls are in peer_impl.h; the WebRTC engine
// itself lives in motor_gst.cpp.
//
// Work that may block or that reads the engine's transports (deciding trust,
// the deadline, closing) runs on the peer's own worker thread, never on a
// thread of the stack: the stack's threads only count, queue and hand over
// channel messages.
#include "peer_impl.h"

namespace conexao {

Peer::Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// fechar can return without waiting, either because the peer was already closing or because the
// thread is marked by EmPilha, so the wait for terminou is repeated here before the thread is
// joined.
Peer::~Peer() {
  impl_->fechar();
  // Never destroyed from a stack thread (see the header): the worker has
  // finished or is finishing; wait for it.
  {
    std::unique_lock l(impl_->filaMu);
    impl_->cvTerminou.wait(l, [&] { return impl_->terminou; });
  }
  if (impl_->trabalhador.joinable()) {
    if (impl_->trabalhador.get_id() == std::this_thread::get_id())
      impl_->trabalhador.detach();
    else
      impl_->trabalhador.join();
  }
}

// The order matters: the engine, the password exchange and the deadline must be in place before
// the worker starts, because rodar uses them without checking.
Resultado<std::unique_ptr<Peer>> Peer::NovoPeer(ConfigPeer cfg) {
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(cfg);
  Impl* eu = impl.get();
  interno::ConfigMotor cm;
  cm.stunTurn = eu->cfg.StunTurn;
  cm.turnUsuario = eu->cfg.TurnUsuario;
  cm.turnSenha = eu->cfg.TurnSenha;
  cm.portaMin = eu->cfg.PortaMin;
  cm.portaMax = eu->cfg.PortaMax;
  cm.interfacesVPN = eu->cfg.InterfacesVPN;
  // Impl owns the engine and the engine holds these handlers. A strong pointer in them would form
  // a cycle that keeps both alive.
  std::weak_ptr<Impl> fraco = impl;
  interno::EventosMotor ev;
  ev.candidato = [fraco](unsigned m, const std::string& c) {
    // Marks the thread for the length of the call, so a fechar reached from here returns instead
    // of waiting for the worker.
    EmPilha marca;
    if (auto p = fraco.lock()) p->candidatoLocal(m, c);
  };
  ev.estado = [fraco](const std::string& e) {
    EmPilha marca;
    if (auto p = fraco.lock()) p->estado(e);
  };
  ev.canal = [fraco](std::shared_ptr<interno::CanalDados> c) {
    EmPilha marca;
    if (auto p = fraco.lock()) p->canal(c);
  };
  ev.pedidoQuadroChave = [fraco] {
    if (auto p = fraco.lock()) {
      {
        std::lock_guard l(p->mu);
        // A counter rather than a flag, so that EscutarPLI can tell how many requests came since
        // it last looked.
        p->pedidosPLI++;
      }
      p->cvPLI.notify_all();
    }
  };
  auto motor = interno::Motor::Novo(cm, std::move(ev));
  // Returning here leaves no thread behind: the worker has not been started yet.
  if (!motor) return motor.Falha();
  eu->motor = std::move(motor).Valor();
  if (eu->cfg.Distribuivel) {
    estrada::CPaceDoAgente::Ligacoes lig;
    // These handlers keep the bare pointer because cpace is itself a member of the Impl they point
    // to.
    lig.SenhaCPace = [eu](std::string_view tipo) -> std::string {
      return eu->cfg.SenhaCPace ? eu->cfg.SenhaCPace(tipo) : std::string();
    };
    lig.Enviar = [eu](const std::string& json) { return eu->enviarNoControle(json); };
    lig.AoSenha = [eu](bool ok) {
      if (eu->cfg.AoSenha) eu->cfg.AoSenha(ok);
    };
    if (eu->cfg.AoSemSenha) lig.AoSemSenha = [eu] { eu->cfg.AoSemSenha(); };
    eu->cpace = std::make_unique<estrada::CPaceDoAgente>(std::move(lig));
  }
  // Set before the thread exists, since rodar reads it without a lock.
  eu->prazo = std::chrono::steady_clock::now() + eu->cfg.PrazoConfianca;
  // The worker holds no reference to Impl; the wait in the destructor of Peer is what keeps the
  // pointer valid for it and for the jobs it runs.
  eu->trabalhador = std::thread([eu] { eu->rodar(); });
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

// An offer or candidate is handled on the caller's thread. Proofs are checked here too, but the
// decision to trust is posted to the worker. A signal of another kind is ignored without an error.
Erro Peer::ProcessarSinal(std::string_view bruto) {
  auto s = estrada::LerSinal(bruto);
  if (!s) return s.Falha();
  const std::string& tipo = s->sinal;
  if (tipo == "oferta") return impl_->aoOferta(*s);
  if (tipo == "candidato") return impl_->aoCandidato(*s);
  if (tipo == "prova" || tipo == "revela") {
    std::shared_ptr<estrada::Handshake> h;
    {
      // Only the pointer is copied under the lock; the handshake then does its work without
      // holding up the threads that need mu.
      std::lock_guard l(impl_->mu);
      h = impl_->hs;
    }
    if (!h) return Erro("prova/revela antes da oferta");
    Erro e = tipo == "prova" ? h->ReceberProva(*s) : h->ReceberRevela(*s);
    if (e) return e;
    // The password exchange can start as soon as the reveal is accepted, without waiting for the
    // connection. talvezConfiar may try the same again, and darRevelado lets only one through.
    if (tipo == "revela" && impl_->cfg.Distribuivel) impl_->darRevelado(h);
    impl_->postar([eu = impl_.get()] { eu->talvezConfiar(); });
  }
  return {};
}

// Opens the gates for input, files and media on the caller's decision. It also sets confiavel,
// which in the distributable edition talvezConfiar leaves alone. The code is empty if there is no
// handshake yet.
Peer::Liberacao Peer::Liberar() {
  std::lock_guard l(impl_->mu);
  impl_->confiavel = true;
  impl_->liberado = true;
  return {impl_->hs ? impl_->hs->Codigo() : std::string(), impl_->codec};
}

bool Peer::EsperarControle(std::chrono::milliseconds prazo) {
  std::unique_lock l(impl_->mu);
  // Closing also ends the wait, and controleAberto stays true after it, so both flags are tested
  // again. A timeout or a closed peer gives false.
  return impl_->cvControle.wait_for(l, prazo, [&] { return impl_->controleAberto || impl_->fechado; }) &&
         impl_->controleAberto && !impl_->fechado;
}

Erro Peer::EnviarControle(const Json& valor) { return impl_->enviarNoControle(comum::EscreverJSON(valor)); }

Erro Peer::EnviarAceite(const std::string& estado, const std::string& motivo) {
  comum::JsonOrdenado j;
  j["tipo"] = "aceite";
  j["estado"] = estado;
  if (!motivo.empty()) j["motivo"] = motivo;
  return impl_->enviarNoControle(comum::EscreverJSON(j));
}

Erro Peer::EnviarAudioEstado(bool ligado, const std::string& erro) {
  comum::JsonOrdenado j;
  j["tipo"] = "audio";
  j["ligado"] = ligado;
  if (!erro.empty()) j["erro"] = erro;
  return impl_->enviarNoControle(comum::EscreverJSON(j));
}

// Media waits for the release, not only for trust: in the maker's edition
// the local user's consent comes after trust.
void Peer::EnviarQuadro(std::span<const uint8_t> quadro) {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->liberado || !impl_->temVideo || impl_->fechado) return;
  }
  // The first frame has no predecessor, so it gets the length of one frame at 30 per second.
  std::chrono::nanoseconds dur(33'333'333);
  {
    std::lock_guard l(impl_->candMu);
    auto agora = std::chrono::steady_clock::now();
    if (impl_->ultimoQuadro) {
      // Later frames last as long as the time since the previous one, held between 1 ms and 1 s:
      // after a pause of 5 s the frame is given 1 s, and two frames at the same instant give 1 ms,
      // not zero.
      dur = std::clamp<std::chrono::nanoseconds>(agora - *impl_->ultimoQuadro, std::chrono::milliseconds(1),
                                                 std::chrono::seconds(1));
    }
    impl_->ultimoQuadro = agora;
  }
  impl_->motor->EnviarVideo(quadro, dur);
}

void Peer::EnviarAudio(std::span<const uint8_t> pacote) {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->liberado || !impl_->temAudio || impl_->fechado) return;
  }
  impl_->motor->EnviarAudio(pacote);
}

bool Peer::TemAudio() const {
  std::lock_guard l(impl_->mu);
  return impl_->temAudio;
}

std::string Peer::CodecEscolhido() const {
  std::lock_guard l(impl_->mu);
  return impl_->codec;
}

// Empty before the offer and for as long as the handshake has no key of the technician to give.
std::string Peer::ImpDoTecnico() const {
  std::shared_ptr<estrada::Handshake> h;
  {
    std::lock_guard l(impl_->mu);
    h = impl_->hs;
  }
  if (!h) return "";
  auto k = h->ChaveDoTecnico();
  return k ? estrada::Imp20(k->spki) : "";
}

// Blocks its caller until a stop or the closing of the peer. It starts from the current count, so
// requests made before the call are not reported.
void Peer::EscutarPLI(std::stop_token parar, const std::function<void()>& aoPedido) {
  std::unique_lock l(impl_->mu);
  uint64_t vistos = impl_->pedidosPLI;
  while (!parar.stop_requested() && !impl_->fechado) {
    // Waiting with a stop token needs condition_variable_any, hence the type of cvPLI. A stop
    // request wakes it without a notify.
    impl_->cvPLI.wait(l, parar, [&] { return impl_->fechado || impl_->pedidosPLI != vistos; });
    if (parar.stop_requested() || impl_->fechado) break;
    uint64_t novos = impl_->pedidosPLI - vistos;
    vistos = impl_->pedidosPLI;
    // The callback runs unlocked, so it may call back into the peer. Requests that come meanwhile
    // raise the counter and are found on the next turn. With vistos at 3 and the counter at 5,
    // aoPedido runs twice.
    l.unlock();
    for (uint64_t i = 0; i < novos; ++i) aoPedido();
    l.lock();
  }
}

comum::Erro Peer::EnviarArquivoBinario(std::span<const uint8_t> dados) {
  std::shared_ptr<interno::CanalDados> c;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->liberado) return Erro("sessão ainda não liberada");
    // The copy keeps the channel alive for the send even if the worker drops its own reference
    // while closing.
    c = impl_->arquivos;
  }
  if (!c) return Erro("canal de arquivos não aberto");
  return c->EnviarBinario(dados);
}

comum::Erro Peer::EnviarArquivoTexto(const std::string& texto) {
  std::shared_ptr<interno::CanalDados> c;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->liberado) return Erro("sessão ainda não liberada");
    c = impl_->arquivos;
  }
  if (!c) return Erro("canal de arquivos não aberto");
  return c->EnviarTexto(texto);
}

EstadoEnvio Peer::Envio() const {
  {
    std::lock_guard l(impl_->mu);
    // After closing the engine is no longer asked; the caller gets a default state.
    if (impl_->fechado) return {};
  }
  return impl_->motor->Envio();
}

void Peer::RitmoVideo(int kbps) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->fechado) return;
  }
  impl_->motor->RitmoVideo(kbps);
}

uint64_t Peer::AcumuladoArquivos() const {
  std::shared_ptr<interno::CanalDados> c;
  {
    std::lock_guard l(impl_->mu);
    c = impl_->arquivos;
  }
  return c ? c->Acumulado() : 0;
}

// Without the selected pair at hand, the path is the best the candidates
// allow: direct when both ends have host candidates, through a relay when
// either end offered only relayed ones.
std::string Peer::Caminho() const {
  std::lock_guard l(impl_->candMu);
  auto tem = [](const std::map<std::string, int>& m, const char* t) {
    auto it = m.find(t);
    return it != m.end() && it->second > 0;
  };
  // Unknown until each side has at least one counted candidate.
  if (impl_->candLocal.empty() || impl_->candRemoto.empty()) return "";
  if (tem(impl_->candLocal, "host") && tem(impl_->candRemoto, "host")) return "direto";
  // With host and srflx here and only srflx at the other end, the host test fails and this one
  // gives "stun". If one side has only relay candidates, both tests fail and the result is "rele".
  if ((tem(impl_->candLocal, "srflx") || tem(impl_->candLocal, "host")) &&
      (tem(impl_->candRemoto, "srflx") || tem(impl_->candRemoto, "prflx") || tem(impl_->candRemoto, "host")))
    return "stun";
  return "rele";
}

std::string Peer::DescreverCaminho() const {
  std::string c = Caminho();
  if (c == "direto") return "conexão direta na rede local";
  if (c == "stun") return "conexão direta pela internet";
  if (c == "rele") return "conexão por um servidor TURN";
  return "caminho ainda desconhecido";
}

// Waits until the worker has ended, except on a marked thread. A repeated call returns at once,
// even while the first is still waiting.
void Peer::Fechar() { impl_->fechar(); }

}  // namespace conexao
