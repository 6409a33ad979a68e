#include "sessao.h"

#include <unistd.h>

#include <filesystem>

#include "comum/log.h"
#include "config/config.h"

namespace agente {

std::string caminhoHelperPadrao() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "zav-video";
  return (exe.parent_path() / "zav-video").string();
}

std::string CodigoLegivel(const std::string& codigo) {
  if (codigo.size() != 6) return codigo;
  return codigo.substr(0, 3) + " " + codigo.substr(3);
}

std::vector<estrada::ChavePublica> chavesDoTecnico(const std::vector<estrada::TecDisp>& tec) {
  return estrada::ChavesDoTecnico(tec);
}

namespace interno {

using comum::Erro;

bool ReleAceito(const Config& cfg, const std::string& rele) {
  if (cfg.Reles.empty()) return estrada::ReleNaLista(rele);
  for (const auto& r : cfg.Reles)
    if (r == rele) return true;
  return false;
}

Erro Canal::Controle(const comum::JsonOrdenado& j) {
  std::lock_guard l(mu_);
  if (!peer_) return Erro("sessão encerrada");
  return peer_->EnviarControle(comum::Json::parse(j.dump()));
}

Erro Canal::Aceite(const std::string& estado) {
  std::lock_guard l(mu_);
  if (!peer_) return Erro("sessão encerrada");
  return peer_->EnviarAceite(estado, "");
}

Erro Canal::Quadro(std::span<const uint8_t> q) {
  std::lock_guard l(mu_);
  if (!peer_) return Erro("sessão encerrada");
  peer_->EnviarQuadro(q);
  return {};
}

void Canal::Audio(std::span<const uint8_t> a) {
  std::lock_guard l(mu_);
  if (peer_) peer_->EnviarAudio(a);
}

// The file channel's sends hold no lock of ours while sending, so a download's
// frames never wait behind video frames. Only the desktop services send here,
// and the end destroys them before the peer goes.
Erro Canal::ArquivoTexto(const std::string& t) {
  conexao::Peer* p;
  {
    std::lock_guard l(mu_);
    p = peer_;
  }
  if (!p) return Erro("sessão encerrada");
  return p->EnviarArquivoTexto(t);
}

Erro Canal::ArquivoBinario(std::span<const uint8_t> q) {
  conexao::Peer* p;
  {
    std::lock_guard l(mu_);
    p = peer_;
  }
  if (!p) return Erro("sessão encerrada");
  return p->EnviarArquivoBinario(q);
}

uint64_t Canal::ArquivoAcumulado() {
  std::lock_guard l(mu_);
  return peer_ ? peer_->AcumuladoArquivos() : 0;
}

Sessao::Sessao(const Config& cfg, std::stop_token pai, std::string token, estrada::OlaV2 ola,
               std::string quem, std::string prefixo)
    : cfg_(cfg),
      token_(std::move(token)),
      ola_(std::move(ola)),
      quem_(std::move(quem)),
      prefixo_(std::move(prefixo)) {
  doPai_.emplace(pai, std::function<void()>([this] { cancelar(); }));
}

Sessao::~Sessao() { Encerrar(); }

comum::Instante Sessao::agora() const {
  return (cfg_.Relogio ? *cfg_.Relogio : comum::RelogioDoSistema()).Agora();
}

void Sessao::cancelar() {
  fonte_.request_stop();
  std::lock_guard l(mu_);
  cv_.notify_all();
}

bool Sessao::esperar(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  auto t = fonte_.get_token();
  cv_.wait_for(l, t, d, [] { return false; });
  return t.stop_requested();
}

void Sessao::tarefa(std::function<void(std::stop_token)> f) {
  std::lock_guard l(mu_);
  if (parando_) return;
  auto t = fonte_.get_token();
  tarefas_.emplace_back([f = std::move(f), t] { f(t); });
}

void Sessao::recusar(const std::string& estado) {
  canal_->Aceite(estado);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  if (auto* p = peer_.load()) p->Fechar();
  cancelar();
}

bool Sessao::tomarLiberacao() {
  std::lock_guard l(mu_);
  if (tomada_ || parando_ || fonte_.stop_requested()) return false;
  tomada_ = true;
  return true;
}

void Sessao::liberar(const std::string& codigo, const std::function<void()>& antesDeAvisar,
                     bool liberarAntesDoHost) {
  auto* p = peer_.load();
  if (!p) return;
  if (liberarAntesDoHost) p->Liberar();
  if (antesDeAvisar) antesDeAvisar();
  if (cfg_.AoSessao) cfg_.AoSessao(quem_, codigo, modo());
  if (cfg_.LigarChat) {
    std::shared_ptr<Controle> c = controle_;
    cfg_.LigarChat([c](const std::string& t) { return c->EnviarChat(t); });
    std::lock_guard l(mu_);
    chatLigado_ = true;
  }
  if (!liberarAntesDoHost) p->Liberar();
  canal_->Aceite("liberado");
  std::lock_guard l(mu_);
  liberada_ = true;
  cv_.notify_all();
}

Erro Sessao::Rodar() {
  // The session's deadline is the hello's end.
  tarefa([this](std::stop_token t) {
    auto fim = comum::Instante(std::chrono::seconds(ola_.fim));
    auto falta = fim - agora();
    std::unique_lock l(mu_);
    // Stopped means the session ended for another reason: nothing to say.
    if (!cv_.wait_for(l, t, falta, [] { return false; }) && !t.stop_requested()) {
      l.unlock();
      comum::Logf(prefixo_, "sessão %s chegou ao fim marcado no olá", ola_.sessao);
      cancelar();
    }
  });

  rele::OpcoesDiscar op;
  if (!cfg_.Reles.empty()) op.lista = cfg_.Reles;
  op.parar = token();
  auto c = rele::Discar(ola_.rele, token_, op);
  if (!c) return c.Falha();
  rele_ = std::move(*c);

  caminhoHelper_ = cfg_.CaminhoHelper.empty() ? caminhoHelperPadrao() : cfg_.CaminhoHelper;
  if (cfg_.ConferirHelper) {
    if (Erro e = cfg_.ConferirHelper(caminhoHelper_)) {
      comum::Logf(prefixo_, "ajudante de vídeo recusado, sessão sem imagem: %v", e.Texto());
      comVideo_ = false;
    }
  }

  Controle::Deps d;
  d.mexer = mexer_;
  d.pode = pode_;
  d.enviar = [c = canal_](const comum::JsonOrdenado& j) { return c->Controle(j); };
  d.aoChat = cfg_.AoChat;
  d.aoGravando = cfg_.AoGravando;
  d.preset = &preset_;
  d.relogio = cfg_.Relogio;
  d.servicos = [this]() -> ServicosDesktop* { return servicos_.get(); };
  controle_ = std::make_shared<Controle>(std::move(d));

  conexao::ConfigPeer pc;
  pc.Sessao = ola_.sessao;
  pc.StunTurn = ola_.stun_turn;
  pc.TurnUsuario = ola_.turn_usuario;
  pc.TurnSenha = ola_.turn_senha;
  if (cfg_.FaixaPortas) {
    pc.PortaMin = 50000;
    pc.PortaMax = 50019;
  }
  pc.InterfacesVPN = {"wg", "wireguard", "tun", "tap", "zt", "tailscale", "openvpn", "vpn"};
  pc.CodecsAjudante = {"video/VP9", "video/VP8"};
  pc.PrazoConfianca = cfg_.PrazoConfianca;
  pc.EnviarSinal = [this](const std::string& s) -> Erro {
    if (!rele_) return Erro("sem relé");
    return rele_->MandarSinal(std::string_view(s));
  };
  pc.AoEntrada = [this](const comum::Bytes& b) {
    if (!mexer_) return;
    auto j = comum::LerJSON(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!j || !j->is_object()) return;
    auto tipo = comum::CampoTexto(*j, "tipo");
    auto corpo = comum::CampoTexto(*j, "corpo");
    if (!tipo || !corpo) return;
    std::lock_guard l(svMu_);
    if (servicos_) servicos_->Entrada(*tipo, *corpo);
  };
  pc.AoControle = [this](const std::string& tipo, const std::string& json) {
    std::lock_guard l(svMu_);
    controle_->Tratar(tipo, json);
  };
  pc.AoArquivos = [this](const comum::Bytes& b, bool texto) {
    std::lock_guard l(svMu_);
    if (servicos_) servicos_->Arquivos(b, texto);
  };
  pc.AoFechar = [this] { cancelar(); };
  configurarPeer(pc);

  auto p = conexao::Peer::NovoPeer(std::move(pc));
  if (!p) return p.Falha();
  peerDono_ = std::move(*p);
  peer_ = peerDono_.get();
  canal_->Definir(peerDono_.get());

  // The relay reader; closing the relay unblocks it when the session ends.
  std::stop_callback fechaRele(token(), [this] { rele_->Fechar(); });
  tarefa([this](std::stop_token) { ler(); });

  {
    std::unique_lock l(mu_);
    auto t = fonte_.get_token();
    cv_.wait(l, t, [this] { return liberada_; });
    if (!liberada_) return {};
  }
  depoisDaLiberacao();
  return {};
}

void Sessao::ler() {
  for (;;) {
    auto m = rele_->Receber();
    if (!m) {
      if (!cancelada()) comum::Logf(prefixo_, "relé caiu: %v", m.Falha().Texto());
      cancelar();
      return;
    }
    if (!m->Sinal.empty()) {
      if (Erro e = peerDono_->ProcessarSinal(m->Sinal)) {
        comum::Logf(prefixo_, "sinal recusado, encerrando: %v", e.Texto());
        peerDono_->Fechar();
        cancelar();
        return;
      }
    } else if (m->Controle == "erro") {
      comum::Logf(prefixo_, "relé recusou a sessão: %s", m->Motivo);
      cancelar();
      return;
    }
  }
}

void Sessao::depoisDaLiberacao() {
  aviso_ = std::make_unique<PortaoAviso>(cfg_.AvisoVivo, cfg_.GraceAviso);
  tarefa([this](std::stop_token t) {
    while (!t.stop_requested()) {
      if (aviso_->Consultar() == PortaoAviso::Estado::Morto) {
        comum::Logf(prefixo_, "aviso da sessão %s não está visível; encerrando", ola_.sessao);
        cancelar();
        return;
      }
      if (esperar(cfg_.PeriodoAviso)) return;
    }
  });

  if (cfg_.Servicos) {
    ContextoSessao cs;
    cs.mexer = mexer_;
    cs.pode = pode_;
    cs.comVideo = comVideo_;
    cs.caminhoHelper = caminhoHelper_;
    cs.codec = peerDono_->CodecEscolhido();
    cs.temAudio = peerDono_->TemAudio();
    cs.enviarControle = [c = canal_](const comum::JsonOrdenado& j) { return c->Controle(j); };
    cs.enviarQuadro = [this](std::span<const uint8_t> q) -> Erro {
      if (aviso_->Consultar() == PortaoAviso::Estado::Esperando) return {};
      return canal_->Quadro(q);
    };
    cs.enviarAudio = [c = canal_](std::span<const uint8_t> a) { c->Audio(a); };
    cs.avisoVivo = [this] { return aviso_->Consultar() != PortaoAviso::Estado::Morto; };
    cs.escutarPLI = [p = peerDono_.get()](std::stop_token t, const std::function<void()>& f) {
      p->EscutarPLI(t, f);
    };
    cs.preset = &preset_;
    cs.estadoRede = [p = peerDono_.get()] {
      conexao::EstadoEnvio e = p->Envio();
      return EstadoRede{e.perda, e.rttMs, e.fila, e.filaMs};
    };
    cs.ritmoVideo = [p = peerDono_.get()](int kbps) { p->RitmoVideo(kbps); };
    cs.encerrar = [this] { cancelar(); };
    cs.arquivoTexto = [c = canal_](const std::string& t) { return c->ArquivoTexto(t); };
    cs.arquivoBinario = [c = canal_](std::span<const uint8_t> q) { return c->ArquivoBinario(q); };
    cs.arquivoAcumulado = [c = canal_] { return c->ArquivoAcumulado(); };
    cs.reportarAcao = [c = canal_](const std::string& acao, bool ok, const std::string& erro) {
      comum::JsonOrdenado j;
      j["tipo"] = "acao_resultado";
      j["acao"] = acao;
      j["ok"] = ok;
      if (!erro.empty()) j["erro"] = erro;
      c->Controle(j);
    };
    cs.aoPrivacidade = cfg_.AoPrivacidade;
    cs.janelaProtegida = cfg_.JanelaProtegida;
    auto sv = cfg_.Servicos(cs);
    std::lock_guard l(svMu_);
    servicos_ = std::move(sv);
  }
  ServicosDesktop* sv = nullptr;
  {
    std::lock_guard l(svMu_);
    sv = servicos_.get();
  }
  if (sv && comVideo_ && sv->RodarVideo(token())) {
    cancelar();
    return;
  }
  comum::Logf(prefixo_, "sem ajudante de vídeo; a sessão segue sem imagem");
  std::unique_lock l(mu_);
  auto t = fonte_.get_token();
  cv_.wait(l, t, [] { return false; });
}

void Sessao::Encerrar() {
  {
    std::lock_guard l(mu_);
    if (encerrada_) return;
    encerrada_ = true;
  }
  cancelar();
  if (rele_) rele_->Fechar();
  std::vector<std::jthread> ts;
  {
    std::lock_guard l(mu_);
    parando_ = true;
    ts.swap(tarefas_);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
  if (peerDono_) peerDono_->Fechar();
  {
    std::unique_ptr<ServicosDesktop> sv;
    {
      std::lock_guard l(svMu_);
      sv.swap(servicos_);
    }
    sv.reset();
  }
  bool chat;
  {
    std::lock_guard l(mu_);
    chat = chatLigado_;
  }
  if (chat && cfg_.LigarChat) cfg_.LigarChat(nullptr);
  canal_->Definir(nullptr);
  peer_ = nullptr;
  peerDono_.reset();
  if (rele_) rele_->Fechar();
  rele_.reset();
}

}  // namespace interno
}  // namespace agente
