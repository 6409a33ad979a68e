// The distributable edition's session: anyone who dials this computer's ID
// passes a gate before release.
//
//   key exchange --AoSAS(code)--> deciding (decision timer)
//      policy "aceite" | "os_dois": ask the user    policy "senha" | "os_dois": AoSenha(ok)
//   --> released (once, whatever the order) | refused | no answer | wrong password
//
// The decisions are the Portao's (portao.h); this file carries them out.
#include <thread>

#include "comum/json.h"
#include "comum/log.h"
#include "portao.h"
#include "sessao.h"

namespace agente::interno {

namespace {

class SessaoDist final : public Sessao {
 public:
  SessaoDist(const Config& cfg, std::stop_token pai, std::string token, estrada::OlaV2 ola,
             std::string quem, std::shared_ptr<estrada::travaDaSessao> trava)
      : Sessao(cfg, pai, std::move(token), std::move(ola), std::move(quem), "distribuível: "),
        trava_(std::move(trava)),
        naLista_(cfg_.ListaPermitida ? cfg_.ListaPermitida(quem_) : true),
        portao_(cfg_.Politica ? cfg_.Politica() : "", naLista_) {
    mexer_ = ola_.modo == "mexer" && cfg_.PodeMexer && cfg_.PodeMexer();
    if (mexer_ && ola_.pode) {
      Permissoes local = cfg_.PermissoesLocais ? cfg_.PermissoesLocais() : Permissoes{};
      pode_.Arquivos = ola_.pode->Arquivos && local.Arquivos;
      pode_.Area = ola_.pode->Area && local.Area;
      pode_.Audio = ola_.pode->Audio && local.Audio;
      pode_.Reiniciar = ola_.pode->Reiniciar && local.Reiniciar;
      pode_.Entrada = ola_.pode->Entrada;
    }
  }
  ~SessaoDist() override { Encerrar(); }

 protected:
  void configurarPeer(conexao::ConfigPeer& c) override {
    c.Distribuivel = true;
    // Proves this computer's fingerprint with its fixed ID key, the key the
    // ticket of the dialler names: the technician's trust when no password
    // is typed.
    c.Assinador = cfg_.AssinadorID;
    c.SenhaCPace = [this](std::string_view tipo) -> std::string {
      if (naLista_ && portao_.Politica() != "aceite" && cfg_.Senha) return cfg_.Senha(tipo);
      return "";
    };
    c.AoSAS = [this](const std::string& codigo) { aoCodigo(codigo); };
    c.AoSenha = [this](bool ok) { aoSenha(ok); };
    c.AoSemSenha = [this] {
      comum::Log(prefixo_, "o discador tentou senha e não há senha desse tipo; segue o aceite");
      // The technician waits for the exchange: say it will not come. With
      // policy "senha" nothing else can open the session.
      tarefa([this](std::stop_token) {
        esperarCanal();
        enviarControle({{"tipo", "aceite"}, {"estado", "senha_errada"}});
        if (portao_.Politica() == "senha") fecharDepoisDoAviso();
      });
    };
  }

 private:
  // Runs on a peer callback thread: everything that waits goes to a task.
  void aoCodigo(const std::string& codigo) {
    Portao::Passo p;
    {
      std::lock_guard l(mu_);
      p = portao_.Codigo(codigo);
    }
    if (p.recusar) {
      comum::Logf(prefixo_, "%s fora da lista de IDs permitidos; recusado sem perguntar", quem_);
      tarefa([this](std::stop_token) {
        esperarCanal();
        recusar("recusado");
      });
      return;
    }
    // What opens this session, so that the technician is offered the
    // password field exactly when a password can open it.
    const bool comSenha = portao_.Politica() != "aceite" && cfg_.Senha != nullptr;
    const bool comAceite = portao_.Politica() != "senha";
    tarefa([this, comSenha, comAceite](std::stop_token) {
      esperarCanal();
      enviarControle({{"tipo", "portao"}, {"senha", comSenha}, {"aceite", comAceite}});
    });
    if (p.liberar) liberarAgora(codigo);
    if (p.prazo) {
      tarefa([this](std::stop_token) {
        if (esperar(cfg_.PrazoDecisao)) return;
        if (resolvido()) return;
        esperarCanal();
        recusar("sem_resposta");
      });
    }
    if (!p.perguntar) return;
    tarefa([this, codigo](std::stop_token t) {
      esperarCanal();
      canal_->Aceite("aguardando");
      Aceite r = cfg_.PedirAceite ? cfg_.PedirAceite(quem_, codigo, t) : Aceite::SemResposta;
      if (t.stop_requested()) return;
      if (r == Aceite::Aceito) {
        bool agora;
        {
          std::lock_guard l(mu_);
          agora = portao_.Aceito();
        }
        if (agora) liberarAgora(codigo);
        return;
      }
      if (resolvido()) return;
      if (portao_.Politica() == "aceite" || r != Aceite::SemResposta)
        recusar(r == Aceite::SemResposta ? "sem_resposta" : "recusado");
    });
  }

  void aoSenha(bool ok) {
    if (ok) {
      bool agora;
      std::string codigo;
      {
        std::lock_guard l(mu_);
        agora = portao_.SenhaCerta();
        codigo = portao_.CodigoAtual();
      }
      if (agora) liberarAgora(codigo);
      return;
    }
    estrada::SituacaoDaTrava sit;
    if (trava_) {
      trava_->Falhou(agora());
      sit = trava_->Situacao(agora());
    }
    // The reason goes first, then the connection closes: the technician
    // reads "wrong password" (and how many tries are left, or the wait),
    // never a bare disconnection.
    tarefa([this, sit](std::stop_token) {
      comum::JsonOrdenado m = {{"tipo", "aceite"}, {"estado", "senha_errada"}};
      if (sit.restam > 0) m["restam"] = sit.restam;
      auto espera = std::chrono::ceil<std::chrono::seconds>(sit.espera).count();
      if (espera > 0) m["espera_s"] = espera;
      enviarControle(m);
      fecharDepoisDoAviso();
    });
  }

  void enviarControle(const comum::JsonOrdenado& m) {
    if (auto* p = peer_.load()) p->EnviarControle(comum::LerJSON(comum::EscreverJSON(m)).Valor());
  }

  void fecharDepoisDoAviso() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (auto* p = peer_.load()) p->Fechar();
    cancelar();
  }

  // The code is known as soon as the connection is up, often before the
  // technician's control channel has opened on this side; a state sent then
  // is lost, and a refusal would reach the technician only as a closed
  // connection. Wait for the channel as the maker's consent does.
  void esperarCanal() {
    if (auto* p = peer_.load()) p->EsperarControle(std::chrono::seconds(2));
  }

  bool resolvido() {
    std::lock_guard l(mu_);
    return portao_.Resolvido();
  }

  // The gate has opened (once).
  void liberarAgora(const std::string& codigo) {
    if (!tomarLiberacao()) return;
    liberar(codigo, [this] { if (trava_) trava_->Acertou(); }, true);
    comum::Logf(prefixo_, "sessão %s liberada (discador %s, %s)", ola_.sessao, quem_, modo());
  }

  std::shared_ptr<estrada::travaDaSessao> trava_;
  const bool naLista_;
  std::mutex mu_;  // the gate
  Portao portao_;  // its policy is fixed at construction: read without mu_
};

}  // namespace

comum::Erro umaSessaoDist(std::stop_token pai, const std::string& id, const std::string& token,
                          const Config& cfg, const std::string& quem,
                          std::shared_ptr<estrada::travaDaSessao> trava) {
  const comum::Relogio& rel = cfg.Relogio ? *cfg.Relogio : comum::RelogioDoSistema();
  auto ola = estrada::ParsearOlaV2(token, "id-" + id, "distribuivel", rel.Agora());
  if (!ola) return comum::Envolver("olá recusado", ola.Falha());
  if (!ReleAceito(cfg, ola->rele))
    return comum::Erro("relé fora da lista compilada: " + ola->rele);
  if (ola->discador.empty() || ola->discador != quem)
    return comum::Errof("o discador do servidor (%q) não é o assinado no olá (%q)", quem,
                        ola->discador);
  if (comum::Erro e = estrada::conferirChaveDoOla(cfg.AssinadorID.get(), *ola)) return e;
  SessaoDist s(cfg, pai, token, std::move(*ola), quem, std::move(trava));
  comum::Erro e = s.Rodar();
  s.Encerrar();
  return e;
}

}  // namespace agente::interno
