/*
 * Carries encoded packets from a helper session to a send callback while deciding what rate and
 * step the encoder is asked for. The video loop receives, sends and counts; one companion thread
 * requests keyframes, and another, started only when a measurement or link callback is set, turns
 * the counters into periodic measurements and feeds the link adaptation. Neither thread sends rate
 * commands: the link's level is published in atomics and the loop applies it when the next packet
 * arrives. Audio uses a plain forwarding loop, run on its own thread by a controller that reports
 * on and off states.
 */
#include "video/pump.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "comum/json.h"
#include "comum/log.h"
#include "video/protocolo.h"

namespace video {

using std::chrono::duration;
using std::chrono::seconds;

// Preset 0 and unknown values share 4000, which is also the rate the encode-time ladder asks for
// on both of its steps.
int KbpsDoPreset(int32_t preset) {
  switch (preset) {
    case 1: return 1500;
    case 2: return 6000;
    default: return 4000;
  }
}

// The match is exact, including case; other strings fall back to VP8.
uint8_t CodecDoMime(const std::string& mime) {
  if (mime == "video/VP9") return kCodecVP9;
  if (mime == "video/H264") return kCodecH264;
  return kCodecVP8;
}

std::string NomeCodec(int codec) {
  switch (codec) {
    case 1: return "VP8";
    case 2: return "VP9";
    case 3: return "H.264";
    default: return "?";
  }
}

Medida MontarMedida(int codec, int64_t quadros, int64_t bytes, int64_t chaves, int fonte,
                    int64_t passo, std::chrono::milliseconds periodo) {
  Medida m;
  // Keeps the divisions below from dividing by zero. Adding ms / 2 rounds to nearest: 59 frames in
  // 2000 ms give (59000 + 1000) / 2000 = 30.
  const int64_t ms = std::max<int64_t>(1, periodo.count());
  m.Codec = NomeCodec(codec);
  m.QS = (quadros * 1000 + ms / 2) / ms;
  m.Kbps = (bytes * 8 / 1000 * 1000 + ms / 2) / ms;
  m.KF = chaves;
  m.Fonte = fonte == 1 ? "dxgi" : fonte == 2 ? "gdi" : "";
  m.Passo = passo;
  return m;
}

std::string MedidaJSON(const Medida& m) {
  comum::JsonOrdenado j;
  j["tipo"] = m.Tipo;
  j["codec"] = m.Codec;
  j["qs"] = m.QS;
  j["kbps"] = m.Kbps;
  j["kf"] = m.KF;
  j["fonte"] = m.Fonte;
  j["passo"] = m.Passo;
  // Without a link target both fields are left out, rather than sent as zero.
  if (m.Alvo > 0) {
    j["alvo"] = m.Alvo;
    j["rede"] = m.Rede;
  }
  return comum::EscreverJSON(j);
}

namespace {

// Shared between the loop and its companion threads without a lock. The loop adds and the readers
// take with exchange(0), so an increment is counted in one period only.
struct Contadores {
  std::atomic<int64_t> quadros{0}, bytes{0}, chaves{0}, passo{1};
  std::atomic<int32_t> fonte{0};
  std::atomic<int64_t> chavesPedidas{0}, chavesSeguranca{0};
  // The link's level, written by the measurement task (0: no limit yet).
  std::atomic<int32_t> kbpsRede{0}, passoRede{1};
  // The share (%) of the level the encoder is asked for, so that what it
  // really sends matches the level (a busy screen makes it overshoot).
  std::atomic<int32_t> fatorPct{100};
};

void tarefaKeyframe(std::shared_ptr<Contexto> fim, SessaoVideo* sv, SinalKeyframe* sinal,
                    comum::Relogio& relogio, const ParametrosPump& p, Contadores& c) {
  using Steady = std::chrono::steady_clock;
  auto proximoTick = Steady::now() + p.periodoKeyframe;
  std::optional<comum::Instante> ultimo;
  while (!fim->Encerrado()) {
    bool pedido = false;
    if (sinal) {
      pedido = sinal->Esperar(proximoTick);
    } else {
      fim->Esperar(proximoTick - Steady::now());
    }
    if (fim->Encerrado()) return;
    if (!pedido) {
      // The wait can end early without a request; going on here would send a periodic keyframe
      // before its time.
      if (Steady::now() < proximoTick) continue;  // woken for nothing
      // Advances from the previous tick, not from now, so delays do not add up. A request leaves
      // the tick where it was.
      proximoTick += p.periodoKeyframe;
    }
    auto agora = relogio.Agora();
    // The minimum gap holds for requests and ticks alike, and whatever falls inside it is dropped,
    // not postponed.
    if (ultimo && agora - *ultimo < p.minimoEntreKeyframes) continue;
    ultimo = agora;
    (void)sv->Keyframe();
    (pedido ? c.chavesPedidas : c.chavesSeguranca)++;
  }
}

// The preset in force (0 when the pump has none).
int32_t presetDe(const EntradaPump& e) { return e.preset ? e.preset->load() : 0; }

// The encoder is never asked for less than this share of the level.
constexpr int kFatorMinimoPct = 60;

// The adaptation to the link, shared by the measurement task (a sample every
// period) and the pump's loop (every frame's size).
struct RedeCompartilhada {
  // Must be held around Obter and for as long as the returned reference is used; Obter does not
  // lock by itself.
  std::mutex mu;
  std::optional<AdaptacaoRede> a;
  AdaptacaoRede& Obter(const EntradaPump& e) {
    // Created on first use, so the starting rate is that of the preset in force at that moment.
    if (!a) a.emplace(KbpsDoPreset(presetDe(e)));
    return *a;
  }
};

// Publishes the link's level for the pump's loop (which asks the helper for
// it before the next frame), and logs a change.
void publicar(AdaptacaoRede& rede, NivelRede antes, const AmostraRede* a, Contadores& c) {
  const NivelRede n = rede.Nivel();
  // Stored even if the level did not change: the first sample has to replace the 0 that means no
  // limit.
  c.kbpsRede = n.kbps;
  c.passoRede = n.passo;
  if (n == antes) return;
  // This text stays when a is null, that is, when frame sizes alone moved the level and there is
  // no sample to quote.
  char visto[160] = "quadros longos demais para a taxa";
  if (a)
    std::snprintf(visto, sizeof visto, "perda %.1f%%, rtt %.0f ms, fila %llu, espera %d ms, enviado %d kbps, %d q/s",
                  a->perda < 0 ? 0.0 : a->perda * 100, a->rttMs, static_cast<unsigned long long>(a->fila),
                  a->filaMs, a->enviadoKbps, a->quadrosPorSegundo);
  comum::Logf("estrada: ", "rede: %d kbps, passo %d (%s; %s)", n.kbps, n.passo,
              *rede.Estado() ? rede.Estado() : "livre", visto);
}

void tarefaMedida(std::shared_ptr<Contexto> fim, int codec, const ParametrosPump& p,
                  Contadores& c, const EntradaPump& e, RedeCompartilhada& rc) {
  while (!fim->Esperar(p.periodoMedida)) {
    Medida m = MontarMedida(codec, c.quadros.exchange(0), c.bytes.exchange(0),
                            c.chaves.exchange(0), c.fonte.load(), c.passo.load(), p.periodoMedida);
    if (e.amostraRede) {
      AmostraRede a = e.amostraRede();  // outside the lock: it waits on the peer
      // The adaptation judges what the pump really sent, so these two fields are filled from the
      // counters, whatever the callback put there.
      a.enviadoKbps = static_cast<int>(m.Kbps);
      a.quadrosPorSegundo = static_cast<int>(m.QS);
      std::lock_guard l(rc.mu);
      AdaptacaoRede& rede = rc.Obter(e);
      // The preset can change between samples, so the ceiling is brought up to date before the
      // sample is judged.
      rede.Teto(KbpsDoPreset(presetDe(e)));
      // Taken before Amostrar moves the level, as the base for the correction below. At factor 100
      // and level 4000, 5000 sent gives 80; at factor 80, 3000 sent gives 106, clamped to 100.
      const NivelRede antes = rede.Nivel();
      rede.Amostrar(a);
      // What was sent against the level in force: the next target is
      // corrected by that ratio (a quiet screen brings it back to 100%).
      if (a.enviadoKbps > 0 && antes.kbps > 0)
        c.fatorPct = std::clamp(c.fatorPct.load() * antes.kbps / a.enviadoKbps, kFatorMinimoPct, 100);
      publicar(rede, antes, &a, c);
      m.Alvo = rede.Nivel().kbps;
      m.Rede = rede.Estado();
    }
    if (e.aoMedida) e.aoMedida(m);
  }
}

}  // namespace

// Returns when ctx is cancelled or the session cannot go on; in the second case e.cancelar is
// called first, if set. e.sv and e.enviar are used without a test and must be set.
void Pump(Contexto& ctx, const EntradaPump& e, const ParametrosPump& p) {
  comum::Relogio& relogio = p.relogio ? *p.relogio : comum::RelogioDoSistema();
  SessaoVideo& sv = *e.sv;
  const uint8_t codec = e.codec;
  Contadores c;
  RedeCompartilhada rede;

  // The companion tasks live exactly as long as this call.
  auto fim = std::make_shared<Contexto>();
  // Holds fim by shared pointer, because the callback registered on ctx can outlast this call.
  ctx.AoCancelar([fim] { fim->Cancelar(); });
  SinalKeyframe* sinal = e.pediKeyframe;
  // A thread waiting on the signal does not notice the cancellation by itself; it has to be woken
  // before it can be joined.
  fim->AoCancelar([sinal] {
    if (sinal) sinal->Acordar();
  });
  std::vector<std::thread> tarefas;
  // Joins the threads on every return path. It is declared after the counters, the link state and
  // the vector, so it is destroyed before them, while the references the threads hold are still
  // valid.
  struct Encerrar {
    std::shared_ptr<Contexto> fim;
    std::vector<std::thread>& tarefas;
    ~Encerrar() {
      fim->Cancelar();
      for (auto& t : tarefas) t.join();
    }
  } encerrar{fim, tarefas};

  // Every "A" goes through here: the link's level (when the pump adapts to
  // it) lowers the rate and raises the step the ladder and the preset ask for.
  int passoPedido = 1, kbpsPedido = 0;
  // What the last command was built from, with kbps before the factor is applied, so the loop can
  // tell when the link's level calls for a new one.
  struct {
    int passo = 0, kbps = 0, fator = 100;
  } enviado;
  auto ajustar = [&](int passo, int kbps) {
    // The request is kept as it was before the link lowers it, so the loop can return to it when
    // the link recovers.
    passoPedido = passo;
    kbpsPedido = kbps;
    // Example: 4000 at step 1 is asked for, the link allows 2800 at step 2 and the factor is 80.
    // The encoder gets step 2 and 2240 kbps, while aoAlvo gets 2800.
    if (const int r = c.kbpsRede.load(); r > 0) {
      kbps = std::min(kbps, r);
      passo = std::max(passo, static_cast<int>(c.passoRede.load()));
    }
    c.passo = passo;
    const int fator = c.fatorPct.load();
    enviado = {passo, kbps, fator};
    (void)sv.Ajustar(codec, static_cast<uint8_t>(passo), static_cast<uint32_t>(std::max(1, kbps * fator / 100)));
    // The pacer follows what the encoder really sends: the level.
    if (e.aoAlvo) e.aoAlvo(kbps);
  };

  int passo = 1;
  int32_t P = presetDe(e);
  // Sent before the threads start, while kbpsRede is still 0, so the first command carries the
  // preset's full rate.
  ajustar(1, KbpsDoPreset(P));
  if (e.aoMedida || e.amostraRede)
    tarefas.emplace_back(tarefaMedida, fim, codec, std::cref(p), std::ref(c), std::cref(e), std::ref(rede));
  tarefas.emplace_back(tarefaKeyframe, fim, &sv, sinal, std::ref(relogio), std::cref(p),
                       std::ref(c));

  const comum::Instante inicio = relogio.Agora();
  comum::Instante janelaIni = inicio, logIni = inicio;
  int falhas = 0;
  int64_t somaJanela = 0, contJanela = 0;
  std::optional<comum::Instante> lentoDesde, rapidoDesde, desceuEm;
  int64_t logQuadros = 0, logBytes = 0, logChaves = 0;

  while (!ctx.Encerrado()) {
    auto agora = relogio.Agora();
    double E = duration<double>(agora - logIni).count();
    // Checked once per pass, so a blocked Receber delays the line; the rates therefore divide by
    // the real elapsed time.
    if (agora - logIni >= p.periodoLog) {
      int64_t pli = c.chavesPedidas.exchange(0), seg = c.chavesSeguranca.exchange(0);
      char qs[32];
      std::snprintf(qs, sizeof qs, "%.1f", static_cast<double>(logQuadros) / E);
      comum::Logf("", "video: %s q/s, %d kbps, kf=%d (pli %d, seg %d, interno %d) (10 s)", qs,
                  static_cast<int64_t>(static_cast<double>(logBytes) * 8 / 1000 / E), logChaves,
                  pli, seg, std::max<int64_t>(0, logChaves - pli - seg));
      logIni = agora;
      logQuadros = logBytes = logChaves = 0;
    }

    auto r = sv.Receber();
    if (!r) {
      if (ctx.Encerrado()) return;
      // The count is never reset, so a call of Pump relaunches the helper at most once, however
      // long it ran in between.
      if (++falhas >= 2) {
        comum::Log("estrada: ", "ajudante de vídeo caiu de novo; encerrando");
        if (e.cancelar) e.cancelar();
        return;
      }
      comum::Log("estrada: ", "ajudante de vídeo caiu; relançando uma vez");
      if (sv.Reabrir()) {
        if (e.cancelar) e.cancelar();
        return;
      }
      // The new helper has received no rate or step yet, so both are sent again, followed by a
      // keyframe request.
      ajustar(passo, KbpsDoPreset(P));
      (void)sv.Keyframe();
      continue;
    }
    // The link's level changed since the last "A".
    if (const int r = c.kbpsRede.load();
        r > 0 && (std::min(kbpsPedido, r) != enviado.kbps ||
                  std::max(passoPedido, static_cast<int>(c.passoRede.load())) != enviado.passo ||
                  c.fatorPct.load() != enviado.fator))
      ajustar(passoPedido, kbpsPedido);
    Pacote& pk = *r;
    if (pk.tipo == kTipoStatus) {
      if (!pk.corpo.empty()) {
        uint8_t cod = pk.corpo[0];
        // The two source codes are kept for the measurements and not passed to aoStatus; other
        // codes go to the callback.
        if (cod == kStatusFonteDXGI) {
          c.fonte = 1;
        } else if (cod == kStatusFonteGDI) {
          c.fonte = 2;
        } else if (e.aoStatus) {
          e.aoStatus(cod);
        }
      }
      continue;
    }

    int32_t P2 = presetDe(e);
    if (P2 != P) {
      ajustar(1, KbpsDoPreset(P2));
      // The ladder starts over, since encode times gathered under the old preset say nothing about
      // the new one.
      passo = 1;
      janelaIni = relogio.Agora();
      somaJanela = contJanela = 0;
      lentoDesde.reset();
      rapidoDesde.reset();
      P = P2;
    }
    if (pk.corpo.empty()) continue;
    // A missing callback counts as not alive here and ends the session at the first packet with a
    // body; PumpAudio treats a missing one as no check.
    if (!e.avisoVivo || !e.avisoVivo()) {
      comum::Log("estrada: ", "aviso não está mais vivo; encerrando a sessão");
      if (e.cancelar) e.cancelar();
      return;
    }
    // Size, key flag and time are read before the body is moved out to the sender.
    const int64_t tam = static_cast<int64_t>(pk.corpo.size());
    const bool chave = pk.chave;
    const int ms = pk.ms;
    if (auto err = e.enviar(std::move(pk.corpo))) {
      comum::Logf("estrada: ", "falha ao mandar quadro: %v", err);
      if (e.cancelar) e.cancelar();
      return;
    }
    c.quadros++;
    c.bytes += tam;
    if (chave) {
      c.chaves++;
    } else if (e.amostraRede) {
      // Keyframes skip this branch: they are large by nature and would distort the count of long
      // frames in a row.
      std::lock_guard l(rede.mu);
      AdaptacaoRede& a = rede.Obter(e);
      const NivelRede antes = a.Nivel();
      a.Quadro(tam);
      publicar(a, antes, nullptr, c);
    }
    logQuadros++;
    logBytes += tam;
    if (chave) logChaves++;
    if (P != 0) continue;

    // The encode-time ladder (preset 0 only).
    somaJanela += ms;
    contJanela++;
    agora = relogio.Agora();
    // A window lasts at least 2 s, and none is judged in the first 5 s, so the first one covers
    // the whole start.
    if (agora - inicio < seconds(5) || agora - janelaIni < seconds(2)) continue;
    // Too few frames for a fair average; the window is discarded and any slow or fast streak is
    // broken.
    if (contJanela < 10) {
      lentoDesde.reset();
      rapidoDesde.reset();
      janelaIni = agora;
      somaJanela = contJanela = 0;
      continue;
    }
    int64_t A = somaJanela / contJanela;
    // The first slow window only starts the clock. With windows of exactly 2 s, the step drops 16
    // s later, the first window end at or past 15 s.
    if (passo == 1 && A > 40) {
      if (!lentoDesde) {
        lentoDesde = agora;
      } else if (agora - *lentoDesde >= seconds(15)) {
        passo = 2;
        ajustar(2, 4000);
        comum::Logf("estrada: ", "escada desceu (encode %dms) -> passo 2", A);
        desceuEm = agora;
        lentoDesde.reset();
        rapidoDesde.reset();
      }
    } else if (passo == 2 && A < 20 && desceuEm && agora - *desceuEm >= seconds(60)) {
      // The fast streak can begin only 60 s after the descent and must last 30 s, so climbing back
      // takes at least 90 s. The gap between 20 and 40 ms keeps the ladder from swinging.
      if (!rapidoDesde) {
        rapidoDesde = agora;
      } else if (agora - *rapidoDesde >= seconds(30)) {
        passo = 1;
        ajustar(1, 4000);
        comum::Logf("estrada: ", "escada subiu (encode %dms) -> passo 1", A);
        rapidoDesde.reset();
      }
    } else {
      // One window outside the conditions clears both clocks, so only unbroken streaks count.
      lentoDesde.reset();
      rapidoDesde.reset();
    }
    janelaIni = agora;
    somaJanela = contJanela = 0;
  }
}

// Ends at the first receive or send error without reopening the session; what follows is left to
// the caller.
void PumpAudio(Contexto& ctx, SessaoVideo& sv, const std::function<comum::Erro(comum::Bytes)>& enviar,
               const std::function<bool()>& avisoVivo) {
  while (!ctx.Encerrado()) {
    auto r = sv.Receber();
    if (!r) return;
    if (r->tipo != kTipoAudio || r->corpo.empty()) continue;
    if (avisoVivo && !avisoVivo()) return;
    if (enviar(std::move(r->corpo))) return;
  }
}

ControleAudio::ControleAudio(Contexto& ctx, std::function<std::shared_ptr<SessaoVideo>()> abrir,
                             std::function<comum::Erro(comum::Bytes)> enviar,
                             std::function<bool()> avisoVivo,
                             std::function<void(bool, const std::string&)> aoEstado)
    : ctx_(ctx),
      abrir_(std::move(abrir)),
      enviar_(std::move(enviar)),
      avisoVivo_(std::move(avisoVivo)),
      aoEstado_(std::move(aoEstado)) {}

ControleAudio::~ControleAudio() {
  Fechar();
  std::vector<Tarefa> t;
  {
    std::lock_guard<std::mutex> g(muTarefas_);
    t.swap(tarefas_);
  }
  // The threads use this object's members, so they must end before it goes. The join is done
  // outside muTarefas_, on the swapped-out list.
  for (auto& x : t) x.t.join();
}

void ControleAudio::estado(bool ligado, const std::string& erro) {
  if (aoEstado_) aoEstado_(ligado, erro);
}

// mu_ is held through the whole call, including the state callback, so aoEstado_ must not call
// Ligar again from inside it. Switching off does not wait for the thread, which needs mu_ to
// finish.
void ControleAudio::Ligar(bool sim) {
  std::lock_guard<std::mutex> g(mu_);
  if (!sim) {
    if (sv_) {
      sv_->Fechar();
      sv_.reset();
      estado(false, "");
    }
    return;
  }
  if (avisoVivo_ && !avisoVivo_()) {
    estado(false, "sessao nao liberada");
    return;
  }
  // Already on: the state is reported again and no second helper is opened.
  if (sv_) {
    estado(true, "");
    return;
  }
  std::shared_ptr<SessaoVideo> sv = abrir_ ? abrir_() : nullptr;
  if (!sv) {
    estado(false, "sem dispositivo de audio");
    return;
  }
  sv_ = sv;
  estado(true, "");
  std::lock_guard<std::mutex> gt(muTarefas_);
  // Tasks of earlier helpers that have finished are joined here.
  for (auto it = tarefas_.begin(); it != tarefas_.end();) {
    if (it->acabou->load()) {
      // acabou is set after the thread's last wait for mu_, so joining with mu_ held cannot
      // deadlock.
      it->t.join();
      it = tarefas_.erase(it);
    } else {
      ++it;
    }
  }
  auto acabou = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, sv, acabou] {
    PumpAudio(ctx_, *sv, enviar_, avisoVivo_);
    std::unique_lock<std::mutex> g2(mu_);
    // Only the thread of the current session may clear it and report a stop. After a switch off,
    // or off and on again, sv_ differs and the old thread ends silently.
    if (sv_ == sv) {
      sv->Fechar();
      sv_.reset();
      // Released before the callback, so that aoEstado_ can call Ligar from here.
      g2.unlock();
      estado(false, "o audio parou");
    }
    *acabou = true;
  });
  tarefas_.push_back({std::move(t), acabou});
}

}  // namespace video
