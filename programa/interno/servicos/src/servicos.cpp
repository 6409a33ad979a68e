#include "servicos/servicos.h"

#include <mutex>
#include <thread>
#include <vector>

#include "area/colagem.h"
#include "area/detector.h"
#include "area_arquivos.h"
#include "arquivo/servidor.h"
#include "comum/log.h"
#include "entrada/entrada.h"
#include "plataforma/acoes_sessao.h"
#include "plataforma/area.h"
#include "plataforma/privacidade.h"
#include "plataforma/tela.h"
#include "tela/privacidade.h"
#include "tela/tela.h"
#include "video/contexto.h"
#include "video/gerente.h"
#include "video/pump.h"
#include "vigia/vigia.h"

namespace servicos {
namespace {

using comum::Erro;

class ControleDaSessao : public vigia::Controle {
 public:
  explicit ControleDaSessao(std::function<Erro(const comum::JsonOrdenado&)> f) : f_(std::move(f)) {}
  Erro EnviarControle(const comum::JsonOrdenado& v) override { return f_ ? f_(v) : Erro("sem canal"); }

 private:
  std::function<Erro(const comum::JsonOrdenado&)> f_;
};

std::shared_ptr<video::GerenteVideo> gerente(const std::string& caminho, std::vector<std::string> args) {
  auto g = std::make_shared<video::GerenteVideo>();
  g->caminho = caminho;
  g->args = std::move(args);
  return g;
}

class Mesa : public agente::ServicosDesktop {
 public:
  explicit Mesa(const agente::ContextoSessao& cs) : cs_(cs), controle_(cs.enviarControle) {
    if (auto so = plataforma::NovaTela()) {
      so_ = std::move(*so);
      tela_ = std::make_unique<tela::Tela>(*so_);
    } else {
      comum::Logf("", "sessão sem entrada nem vigias da tela: %v", so.Falha());
    }
    if (cs_.mexer && cs_.pode.Area) {
      if (auto a = plataforma::NovaAreaTexto()) {
        area_ = std::move(*a);
      } else {
        comum::Logf("", "sessão sem área de transferência: %v", a.Falha());
      }
    }
    ent_.Mexer = cs_.mexer;
    ent_.Pode = cs_.pode;
    ent_.Det = &det_;
    ent_.Area = area_.get();
    ent_.Tela = tela_.get();
    ent_.AoResultado = [r = cs_.reportarAcao](std::string_view acao, bool ok, std::string_view erro) {
      if (r) r(std::string(acao), ok, std::string(erro));
    };
    if (cs_.mexer) ligarAcoes();

    audio_ = std::make_unique<video::ControleAudio>(
        ctxAudio_,
        [c = cs_.caminhoHelper]() -> std::shared_ptr<video::SessaoVideo> {
          if (c.empty()) return nullptr;
          return video::abrir(gerente(c, {"--audio"}), "áudio");
        },
        [f = cs_.enviarAudio](comum::Bytes p) {
          if (f) f(p);
          return Erro();
        },
        cs_.avisoVivo,
        [f = cs_.enviarControle](bool ligado, const std::string& erro) {
          comum::JsonOrdenado j;
          j["tipo"] = "audio";
          j["ligado"] = ligado;
          j["erro"] = erro;
          if (f) (void)f(j);
        });

    arquivo::SaidaCanal saida{cs_.arquivoTexto, cs_.arquivoBinario, cs_.arquivoAcumulado};
    std::string recusa;
    if (!cs_.mexer) {
      recusa = "arquivos só numa sessão de controlar";
    } else if (!cs_.pode.Arquivos) {
      recusa = "esta sessão não tem permissão para arquivos";
    }
    areaArquivos_ = std::make_unique<ArquivosDaArea>(
        area_.get(), saida, area::RecusaDaArea(cs_.mexer, cs_.pode.Area, cs_.pode.Arquivos, area::Carga::arquivos));
    arquivos_ = std::make_unique<arquivo::Servidor>(std::move(saida), recusa);

    auto t = parar_.get_token();
    if (tela_) {
      vigias_.emplace_back([this, t] { vigia::Monitores(t, controle_, *tela_); });
      if (cs_.mexer) vigias_.emplace_back([this, t] { vigia::Cursor(t, controle_, *tela_); });
    }
    if (area_) vigias_.emplace_back([this, t] { vigia::Area(t, controle_, *area_, det_); });
  }

  ~Mesa() override {
    arquivos_.reset();  // stops the downloads, discards unfinished receptions
    areaArquivos_.reset();  // ends a paste being made, removes the pasted files
    parar_.request_stop();
    for (auto& v : vigias_) v.join();
    if (privacidade_) privacidade_->Fechar();
    audio_.reset();
    ctxAudio_.Cancelar();
  }

  bool RodarVideo(std::stop_token parar) override {
    if (!cs_.comVideo || cs_.caminhoHelper.empty()) return false;
    auto sv = video::abrir(gerente(cs_.caminhoHelper, {}), "vídeo");
    if (!sv) return false;
    {
      std::lock_guard l(muVideo_);
      video_ = sv;
      if (monitor_ >= 0) (void)sv->EscolherMonitor(static_cast<uint8_t>(monitor_));
    }

    video::Contexto ctx;
    std::stop_callback aoParar(parar, [&ctx] { ctx.Cancelar(); });
    video::SinalKeyframe sinal;
    std::jthread pli;
    if (cs_.escutarPLI) {
      pli = std::jthread([this, &sinal](std::stop_token t) {
        cs_.escutarPLI(t, [&sinal] { sinal.Sinalizar(); });
      });
    }

    video::EntradaPump e;
    e.cancelar = cs_.encerrar;
    e.sv = sv.get();
    e.enviar = [f = cs_.enviarQuadro](comum::Bytes q) { return f ? f(q) : Erro("sem destino"); };
    e.avisoVivo = cs_.avisoVivo;
    e.preset = cs_.preset;
    e.codec = video::CodecDoMime(cs_.codec);
    e.aoStatus = [f = cs_.enviarControle](uint8_t cod) {
      comum::JsonOrdenado j;
      j["tipo"] = "tela_segura";
      j["disponivel"] = cod == 0;
      if (f) (void)f(j);
    };
    e.aoMedida = [f = cs_.enviarControle](const video::Medida& m) {
      auto j = comum::JsonOrdenado::parse(video::MedidaJSON(m), nullptr, false);
      if (f && !j.is_discarded()) (void)f(j);
    };
    e.pediKeyframe = &sinal;
    if (cs_.estadoRede) {
      e.amostraRede = [f = cs_.estadoRede] {
        agente::EstadoRede r = f();
        return video::AmostraRede{r.perda, r.rttMs, r.fila, 0, r.filaMs};
      };
    }
    e.aoAlvo = cs_.ritmoVideo;
    video::Pump(ctx, e);

    {
      std::lock_guard l(muVideo_);
      video_.reset();
    }
    sv->Fechar();
    if (pli.joinable()) {
      pli.request_stop();
      pli.join();
    }
    return true;
  }

  void Entrada(const std::string& tipo, const std::string& corpo) override { ent_.Aplicar(tipo, corpo); }

  void LigarAudio(bool ligar) override { audio_->Ligar(ligar); }

  void EscolherMonitor(int n) override {
    if (tela_) tela_->EscolherMonitor(n);
    {
      std::lock_guard l(muVideo_);
      monitor_ = n;
      if (video_) {
        if (auto e = video_->EscolherMonitor(static_cast<uint8_t>(n)))
          comum::Logf("", "não consegui trocar o monitor mostrado: %v", e);
      }
    }
    // The map tells the technician what is shown now, not at the next round.
    if (tela_) {
      if (auto m = vigia::MensagemMonitores(*tela_)) (void)controle_.EnviarControle(*m);
    }
  }

  void Arquivos(std::span<const uint8_t> msg, bool texto) override {
    if (!areaArquivos_->Receber(msg, texto)) arquivos_->Receber(msg, texto);
  }

 private:
  // Control sessions: the curtain (where this desktop can hold one, which
  // the technician learns through "tela_segura") and the session actions.
  void ligarAcoes() {
    acoes_ = plataforma::NovasAcoesSessao();
    ent_.Reiniciar = [a = acoes_.get()] { return a->Reiniciar(); };
    ent_.Desligar = [a = acoes_.get()] { return a->Desligar(); };
    ent_.TrocarUsuario = [a = acoes_.get()] { return a->TrocarUsuario(); };
    comum::Erro semCortina = plataforma::PrivacidadePossivel();
    if (semCortina) comum::Logf("", "sessão sem modo privacidade: %v", semCortina);
    if (cs_.enviarControle)
      (void)cs_.enviarControle({{"tipo", "tela_segura"}, {"disponivel", !semCortina}});
    if (semCortina) {
      ent_.Privacidade = [semCortina](bool sim) { return sim ? semCortina : comum::Erro(); };
      return;
    }
    privacidade_ = std::make_unique<tela::InterruptorPrivacidade>(
        [j = cs_.janelaProtegida] {
          return plataforma::NovaPrivacidade({j}, std::string(tela::kAvisoPrivacidade));
        },
        cs_.aoPrivacidade);
    ent_.Privacidade = [p = privacidade_.get()](bool sim) { return p->Ligar(sim); };
  }

  agente::ContextoSessao cs_;
  ControleDaSessao controle_;
  std::unique_ptr<plataforma::Tela> so_;
  std::unique_ptr<tela::Tela> tela_;
  std::unique_ptr<plataforma::AreaTexto> area_;
  std::unique_ptr<plataforma::AcoesSessao> acoes_;
  std::unique_ptr<tela::InterruptorPrivacidade> privacidade_;
  area::Detector det_;
  entrada::Config ent_;
  video::Contexto ctxAudio_;
  std::unique_ptr<video::ControleAudio> audio_;
  std::stop_source parar_;
  std::vector<std::thread> vigias_;
  std::unique_ptr<arquivo::Servidor> arquivos_;
  std::mutex muVideo_;
  std::shared_ptr<video::SessaoVideo> video_;  // while the pump runs
  int monitor_ = -1;                           // the technician's last choice
  std::unique_ptr<ArquivosDaArea> areaArquivos_;
};

}  // namespace

std::unique_ptr<agente::ServicosDesktop> Novos(const agente::ContextoSessao& cs) {
  return std::make_unique<Mesa>(cs);
}

void RestaurarSobras() {
  if (auto e = plataforma::RestaurarPrivacidadeAbandonada())
    comum::Logf("", "não consegui desfazer o modo privacidade deixado ligado: %v", e);
}

}  // namespace servicos
