// The peer's state and the work behind Peer's calls: the offer and the
// answer, candidates, the channels, trust (proofs and, in the distributable
// edition, the password exchange), the release, and the worker thread that
// runs what may block. Only peer.cpp includes it.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "comum/log.h"
#include "conexao/peer.h"
#include "estrada/cpace_agente.h"
#include "estrada/handshake.h"
#include "estrada/sinal.h"
#include "motor.h"

namespace conexao {

using comum::Erro;
using comum::Json;
using comum::Resultado;

namespace peer_interno {
inline constexpr const char* kLog = "estrada: ";
inline constexpr uint64_t kLimiarArquivos = 262'144;
// Set while a thread runs one of our handlers called by the stack (or the
// worker): Fechar must not wait for the worker there.
inline thread_local bool tEmPilha = false;
struct EmPilha {
  // The initialiser runs before the constructor's body and so keeps the earlier mark. Restoring
  // it, rather than clearing it, matters when marks nest: a handler that runs inside a job must
  // leave the worker marked when it ends.
  bool antes = tEmPilha;
  EmPilha() { tEmPilha = true; }
  ~EmPilha() { tEmPilha = antes; }
};

// Takes the word after " typ ", whose length is the 5 added below. "... 5000 typ host generation
// 0" gives "host", and a text without it gives an empty string.
inline std::string tipoDoCandidato(const std::string& texto) {
  auto p = texto.find(" typ ");
  if (p == std::string::npos) return "";
  auto ini = p + 5;
  auto fim = texto.find(' ', ini);
  return texto.substr(ini, fim == std::string::npos ? std::string::npos : fim - ini);
}

inline std::string palavraApos(const std::string& texto, const std::string& chave) {
  auto p = texto.find(" " + chave + " ");
  if (p == std::string::npos) return "";
  // The 2 stands for the spaces on both sides of the key. With key "ufrag", "... ufrag x1
  // network-id 1" gives "x1".
  auto ini = p + chave.size() + 2;
  auto fim = texto.find(' ', ini);
  return texto.substr(ini, fim == std::string::npos ? std::string::npos : fim - ini);
}

// The a=mid values of the media sections, in order.
inline std::vector<std::string> midsDoSdp(const std::string& sdp) {
  std::vector<std::string> mids;
  int secao = -1;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t fim = sdp.find('\n', pos);
    if (fim == std::string::npos) fim = sdp.size();
    std::string l = sdp.substr(pos, fim - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    pos = fim + 1;
    if (l.rfind("m=", 0) == 0) {
      ++secao;
      // Each section gets an entry at once, empty until its a=mid is read, so an index in the list
      // is also the index of the m= line. Sections with mids "0", none and "2" give {"0", "",
      // "2"}.
      mids.emplace_back();
    } else if (secao >= 0 && l.rfind("a=mid:", 0) == 0) {
      mids[secao] = l.substr(6);
    }
  }
  return mids;
}

}  // namespace peer_interno
using namespace peer_interno;


// Three locks split the state: candMu has the candidate counts and the time of the last frame, mu
// the session and its gates, filaMu the worker's queue and its end. No method holds two of them at
// once, so there is no lock order to respect; keep it that way. Callbacks from cfg are also called
// with none of them held.
struct Peer::Impl : std::enable_shared_from_this<Peer::Impl> {
  ConfigPeer cfg;
  std::unique_ptr<interno::Motor> motor;

  mutable std::mutex candMu;
  std::map<std::string, int> candLocal, candRemoto;
  std::optional<std::chrono::steady_clock::time_point> ultimoQuadro;

  mutable std::mutex mu;
  std::shared_ptr<estrada::Handshake> hs;
  // Claims the offer before the slow work starts, while hs is still null. It is not cleared on
  // failure, so a peer takes one offer in its life.
  bool ofertaVista = false;
  bool respostaEnviada = false;
  // Local candidates found before the answer went out; aoOferta sends them right after it.
  std::vector<Json> candidatosPendentes;
  std::vector<std::string> midsOferta, midsResposta;
  std::string codec;
  // The fingerprint declared in the offer, kept so that talvezConfiar can compare it with the
  // certificate actually presented.
  std::string impTecnico;
  bool temVideo = false, temAudio = false;
  bool conectado = false;
  std::shared_ptr<interno::CanalDados> controle, arquivos;
  bool arqEscoou = false;
  bool confiavel = false;
  bool liberado = false;
  bool fechado = false;
  bool controleAberto = false;
  // In the distributable edition, says that the code was handed over through AoSAS. That is enough
  // to meet the deadline, while confiavel waits for Liberar.
  bool sasFeito = false;
  std::condition_variable cvControle;
  uint64_t pedidosPLI = 0;
  std::condition_variable_any cvPLI;
  std::unique_ptr<estrada::CPaceDoAgente> cpace;
  bool cpaceRevelado = false;

  // Worker: queued jobs, the trust deadline, closing.
  std::mutex filaMu;
  std::condition_variable filaCv;
  std::deque<std::function<void()>> fila;
  bool pedirFechar = false;
  bool terminou = false;
  std::condition_variable cvTerminou;
  std::thread trabalhador;
  std::thread::id idTrabalhador;
  std::chrono::steady_clock::time_point prazo;

  ~Impl() = default;

  // --- worker ---------------------------------------------------------
  void postar(std::function<void()> f) {
    std::lock_guard l(filaMu);
    // Once closing is asked for, new jobs are dropped: the loop will not take any more.
    if (pedirFechar) return;
    fila.push_back(std::move(f));
    filaCv.notify_one();
  }

  // Runs jobs one at a time, in the order they were posted, until closing is asked for. Then it
  // stops the engine and announces the end. It stays marked all along, so a job may call fechar
  // without waiting for itself.
  void rodar() {
    EmPilha marca;
    std::unique_lock l(filaMu);
    bool prazoVisto = false;
    for (;;) {
      if (pedirFechar) break;
      if (!fila.empty()) {
        auto f = std::move(fila.front());
        fila.pop_front();
        // The job runs unlocked because it may post another job or close the peer, and both take
        // filaMu, which is not recursive.
        l.unlock();
        f();
        l.lock();
        continue;
      }
      auto pronto = [&] { return pedirFechar || !fila.empty(); };
      if (!prazoVisto) {
        // False means that the deadline passed with no job and no request to close. prazoVisto
        // then turns the later waits into plain ones, so the deadline is judged once.
        if (!filaCv.wait_until(l, prazo, pronto)) {
          prazoVisto = true;
          l.unlock();
          venceuPrazo();
          l.lock();
        }
      } else {
        filaCv.wait(l, pronto);
      }
    }
    // Jobs still waiting are discarded; they would act on a peer that is already closed.
    fila.clear();
    l.unlock();
    // Called with no lock held, since engine handlers that are still running may need mu or filaMu
    // to finish.
    motor->Parar();
    {
      std::lock_guard g(mu);
      // From here on a send on the control channel finds no channel and returns an error instead
      // of using one of a stopped engine.
      controle.reset();
      arquivos.reset();
    }
    cvControle.notify_all();
    cvPLI.notify_all();
    // Comes before terminou, so a Fechar that waits returns only after this handler has ended.
    if (cfg.AoFechar) cfg.AoFechar();
    std::lock_guard g(filaMu);
    terminou = true;
    cvTerminou.notify_all();
  }

  void venceuPrazo() {
    bool ok;
    {
      std::lock_guard l(mu);
      // The two editions meet the deadline differently: with the code handed over in the
      // distributable one, with confiavel in the other. Consent by the local user is not part of
      // it there.
      ok = cfg.Distribuivel ? sasFeito : confiavel;
    }
    if (!ok) {
      comum::Log(kLog, "o técnico não provou quem é a tempo; fecho a conexão");
      fechar();
    }
  }

  // Sets fechado first, which shuts the gates at once, and leaves the slow part to the worker.
  // Only the first call gets past the test.
  void fechar() {
    {
      std::lock_guard l(mu);
      if (fechado) return;
      fechado = true;
    }
    {
      std::lock_guard l(filaMu);
      pedirFechar = true;
      filaCv.notify_all();
    }
    // Wakes EsperarControle and EscutarPLI, which then see fechado. It was set under mu, so
    // neither can miss it between its test and its wait.
    cvControle.notify_all();
    cvPLI.notify_all();
    // On the worker the wait would never end, since the worker is what sets terminou. On an engine
    // thread it could block the engine that the worker is trying to stop.
    if (tEmPilha) return;  // the worker finishes on its own
    std::unique_lock l(filaMu);
    cvTerminou.wait(l, [&] { return terminou; });
  }

  // --- signals --------------------------------------------------------
  Erro enviarSinal(const estrada::Sinal& s) {
    if (!cfg.EnviarSinal) return Erro("sem EnviarSinal");
    return cfg.EnviarSinal(estrada::EscreverSinal(s));
  }

  // The steps depend on each other: the handshake needs the agent's own fingerprint, which exists
  // only once the engine has answered. The answer goes out before any candidate, and the agent's
  // proof goes last.
  Erro aoOferta(const estrada::Sinal& s) {
    {
      std::lock_guard l(mu);
      if (ofertaVista || hs) return Erro("oferta repetida");
      if (fechado) return Erro("conexão encerrada");
      ofertaVista = true;
    }
    auto impTec = estrada::NormalizarImpressaoDTLS(s.sdp);
    if (!impTec) return impTec.Falha();
    auto escolha = EscolherCodec(CodecsDaOferta(s.sdp), cfg.CodecsAjudante);
    if (!escolha) return escolha.Falha();
    bool audio = OfertaTemAudio(s.sdp);
    auto resposta = motor->Responder(s.sdp, *escolha, audio);
    if (!resposta) return resposta.Falha();
    auto impAg = estrada::NormalizarImpressaoDTLS(*resposta);
    if (!impAg) return impAg.Falha();
    Resultado<std::unique_ptr<estrada::Handshake>> novo =
        cfg.Distribuivel
            ? estrada::Handshake::NovoHandshakeDistribuivel(cfg.Sessao, *impAg, cfg.Assinador)
            : estrada::Handshake::NovoHandshake(cfg.Sessao, *impAg, cfg.Assinador, cfg.ChavesTecnico);
    if (!novo) return novo.Falha();
    std::shared_ptr<estrada::Handshake> h(std::move(novo).Valor());
    // The handshake is published in hs only after it has accepted the offer, so other threads
    // never see one without it.
    if (auto e = h->ReceberOferta(*impTec, s)) return e;
    {
      std::lock_guard l(mu);
      hs = h;
      codec = *escolha;
      impTecnico = *impTec;
      temVideo = true;
      temAudio = audio;
      midsOferta = midsDoSdp(s.sdp);
      midsResposta = midsDoSdp(*resposta);
    }
    estrada::Sinal r;
    r.sinal = "resposta";
    r.sdp = *resposta;
    r.nonce = h->NonceAgente();
    r.r = h->RAgenteBase64();
    if (auto e = enviarSinal(r)) return e;
    std::vector<Json> pendentes;
    {
      std::lock_guard l(mu);
      // The flag and the swap share one lock. A candidate arriving at this moment is either
      // already in the list or sees the flag and is sent directly, so none is lost.
      respostaEnviada = true;
      pendentes.swap(candidatosPendentes);
    }
    for (auto& c : pendentes) {
      // A candidate found while the engine was still answering was queued before midsResposta was
      // filled. Its mid is added now: index 1 with mids {"0", "1"} gets "1".
      if (!c.contains("sdpMid")) {
        std::lock_guard l(mu);
        unsigned m = c["sdpMLineIndex"].get<unsigned>();
        if (m < midsResposta.size() && !midsResposta[m].empty()) c["sdpMid"] = midsResposta[m];
      }
      estrada::Sinal cs;
      cs.sinal = "candidato";
      cs.c = std::move(c);
      if (auto e = enviarSinal(cs)) return e;
    }
    // In the distributable edition the agent may have no signer, and then it sends no proof of its
    // own.
    if (!cfg.Distribuivel || cfg.Assinador) {
      auto prova = h->MinhaProva();
      if (!prova) return prova.Falha();
      if (auto e = enviarSinal(*prova)) return e;
    }
    return {};
  }

  Erro aoCandidato(const estrada::Sinal& s) {
    // Null, like the empty text below, ends the candidates and counts as success.
    if (s.c.is_null()) return {};
    if (!s.c.is_object()) return Erro("candidato mal formado");
    auto texto = comum::CampoTexto(s.c, "candidate");
    if (!texto) return Erro("candidato mal formado");
    if (texto->empty()) return {};  // end of candidates
    std::optional<unsigned> mline;
    // An index outside 0 to 63 is treated as absent, and sdpMid is tried instead.
    if (auto i = comum::CampoInteiro(s.c, "sdpMLineIndex"); i && *i >= 0 && *i < 64)
      mline = static_cast<unsigned>(*i);
    {
      std::lock_guard l(mu);
      if (!hs) return Erro("candidato antes da oferta");
      if (!mline) {
        if (auto mid = comum::CampoTexto(s.c, "sdpMid")) {
          auto it = std::find(midsOferta.begin(), midsOferta.end(), *mid);
          // The position among the offer's mids is the media index: "1" in {"0", "1"} gives 1.
          if (it != midsOferta.end()) mline = static_cast<unsigned>(it - midsOferta.begin());
        }
      }
    }
    if (!mline) return Erro("candidato sem sdpMid nem sdpMLineIndex conhecidos");
    std::string tipo = tipoDoCandidato(*texto);
    if (!tipo.empty()) {
      std::lock_guard l(candMu);
      // Counted by type only for Caminho, and before the engine has accepted the candidate.
      candRemoto[tipo]++;
    }
    std::string linha = *texto;
    if (linha.rfind("a=", 0) == 0) linha = linha.substr(2);
    return motor->AdicionarCandidato(*mline, linha);
  }

  // --- engine events (stack threads) ---------------------------------
  void candidatoLocal(unsigned mline, const std::string& texto) {
    std::string tipo = tipoDoCandidato(texto);
    if (!tipo.empty()) {
      std::lock_guard l(candMu);
      candLocal[tipo]++;
    }
    Json c = Json::object();
    std::string linha = texto.rfind("a=", 0) == 0 ? texto.substr(2) : texto;
    c["candidate"] = linha;
    {
      std::lock_guard l(mu);
      if (fechado) return;
      // An empty or unknown mid is left out; the index is sent in either case.
      if (mline < midsResposta.size() && !midsResposta[mline].empty()) c["sdpMid"] = midsResposta[mline];
      c["sdpMLineIndex"] = mline;
      std::string ufrag = palavraApos(linha, "ufrag");
      if (!ufrag.empty()) c["usernameFragment"] = ufrag;
      // Until the answer is out the candidate is kept back, since the other side could not place
      // it yet.
      if (!respostaEnviada) {
        candidatosPendentes.push_back(std::move(c));
        return;
      }
    }
    estrada::Sinal s;
    s.sinal = "candidato";
    s.c = std::move(c);
    if (auto e = enviarSinal(s)) comum::Logf(kLog, "candidato não enviado: %s", e.Texto());
  }

  void estado(const std::string& e) {
    if (e == "connected") {
      {
        std::lock_guard l(mu);
        conectado = true;
      }
      // Connection and proof may come in either order, so both events post the same check, and the
      // one that comes last gets through.
      postar([eu = this] { eu->talvezConfiar(); });
    } else if (e == "disconnected" || e == "failed" || e == "closed") {
      comum::Logf(kLog, "conexão %s; fecho", e);
      // Posted because closing stops the engine, which must not be done from one of the engine's
      // own threads.
      postar([eu = this] { eu->fechar(); });
    }
  }

  void canal(const std::shared_ptr<interno::CanalDados>& c) {
    std::string rotulo = c->Rotulo();
    // The channel keeps its handlers and Impl keeps the channel, so a strong pointer here would
    // hold both in memory.
    std::weak_ptr<Impl> fraco = weak_from_this();
    interno::CanalDados::Tratadores t;
    if (rotulo == "entrada") {
      t.mensagem = [fraco](const comum::Bytes& b, bool) {
        if (auto eu = fraco.lock()) eu->receberEntrada(b);
      };
    } else if (rotulo == "controle") {
      {
        std::lock_guard l(mu);
        // Only the first channel with this label is taken. A second one gets no handlers and
        // cannot replace it.
        if (controle || fechado) return;
        controle = c;
        controleAberto = true;
      }
      cvControle.notify_all();
      t.mensagem = [fraco](const comum::Bytes& b, bool) {
        if (auto eu = fraco.lock()) eu->receberControle(b);
      };
      // Without "controle" the session can neither be consented nor driven:
      // the technician left (the ICE state may take half a minute to notice).
      t.fechou = [fraco] {
        EmPilha marca;
        if (auto eu = fraco.lock()) {
          comum::Log(kLog, "o técnico fechou o canal de controle; fecho");
          eu->postar([eu = eu.get()] { eu->fechar(); });
        }
      };
    } else if (rotulo == "arquivos" && cfg.AoArquivos) {
      {
        std::lock_guard l(mu);
        if (arquivos || fechado) return;
        arquivos = c;
      }
      t.limiarEscoou = kLimiarArquivos;
      t.escoou = [fraco] {
        if (auto eu = fraco.lock()) {
          std::lock_guard l(eu->mu);
          eu->arqEscoou = true;
        }
      };
      t.mensagem = [fraco](const comum::Bytes& b, bool texto) {
        if (auto eu = fraco.lock()) eu->receberArquivos(b, texto);
      };
    } else {
      return;
    }
    // Handlers are attached only once the channel is recorded, so a message that needs a reply,
    // such as "eco", finds it in place.
    c->Tratar(std::move(t));
  }

  // --- trust ------------------------------------------------------------
  // Runs on the worker.
  void talvezConfiar() {
    std::shared_ptr<estrada::Handshake> h;
    std::string esperado;
    {
      std::lock_guard l(mu);
      // Returning here is normal: the check is made again after each later event that could change
      // the outcome.
      if (fechado || !conectado || !hs) return;
      h = hs;
      esperado = impTecnico;
    }
    // Done before the test of trust, so the password exchange can begin although the handshake is
    // not yet trusted.
    if (cfg.Distribuivel && h->Revelado()) darRevelado(h);
    if (!h->Confiavel()) return;
    // The stack does not bind the DTLS certificate to the fingerprint that
    // the proofs and the code cover: check the one actually presented.
    auto apresentada = motor->ImpressaoRemota();
    if (!apresentada) {
      comum::Logf(kLog, "sem o certificado DTLS do técnico: %s; fecho", apresentada.Falha().Texto());
      fechar();
      return;
    }
    if (*apresentada != esperado) {
      comum::Log(kLog, "o certificado DTLS do técnico não é o da oferta; fecho");
      fechar();
      return;
    }
    std::string codigo = h->Codigo();
    std::string cod;
    bool chamarSAS = false, chamarConfiavel = false;
    {
      std::lock_guard l(mu);
      // The lock was released during the checks above, so the peer may have closed meanwhile.
      if (fechado) return;
      if (cfg.Distribuivel) {
        // The flag is claimed under the lock and the handler called after it, so repeated checks
        // report once and the handler may itself call Liberar, which takes mu.
        if (!sasFeito) sasFeito = chamarSAS = true;
      } else if (!confiavel) {
        confiavel = chamarConfiavel = true;
      }
      cod = codec;
    }
    if (chamarSAS && cfg.AoSAS) cfg.AoSAS(codigo);
    if (chamarConfiavel && cfg.AoConfiavel) cfg.AoConfiavel(codigo, cod);
  }

  // Can be reached from the thread that delivers signals and from the worker; the flag under mu
  // lets a single call through.
  void darRevelado(const std::shared_ptr<estrada::Handshake>& h) {
    {
      std::lock_guard l(mu);
      if (cpaceRevelado || !cpace) return;
      cpaceRevelado = true;
    }
    cpace->Revelado(h->DadosCPace());
  }

  // --- channel messages ---------------------------------------------------
  void receberEntrada(const comum::Bytes& b) {
    EmPilha marca;
    {
      std::lock_guard l(mu);
      // Input that arrives before the release is dropped, not kept for later.
      if (!liberado || fechado) return;
    }
    if (cfg.AoEntrada) cfg.AoEntrada(b);
  }

  void receberArquivos(const comum::Bytes& b, bool texto) {
    EmPilha marca;
    {
      std::lock_guard l(mu);
      if (!liberado || fechado) return;
    }
    if (cfg.AoArquivos) cfg.AoArquivos(b, texto);
  }

  // What is accepted grows with the session. In the distributable edition everything before the
  // release goes to the password exchange. In the other, only "eco" is answered before the
  // release, and only once the peer is trusted. After it, other kinds go to AoControle.
  void receberControle(const comum::Bytes& b) {
    EmPilha marca;
    bool lib, conf;
    {
      std::lock_guard l(mu);
      if (fechado) return;
      lib = liberado;
      conf = confiavel;
    }
    std::string texto(comum::Texto(b));
    if (!lib && cfg.Distribuivel) {
      if (cpace) cpace->Receber(texto);
      return;
    }
    auto j = comum::LerJSON(texto);
    // Text that is not a JSON object, or has no "tipo", is ignored and the channel stays open.
    if (!j || !j->is_object()) return;
    auto tipo = comum::CampoTexto(*j, "tipo");
    if (!tipo) return;
    // The person may accept before the technician's password exchange ends
    // ("os_dois"); the exchange still finishes, or the technician's side
    // never trusts the connection.
    if (cfg.Distribuivel && (*tipo == "cpace_msg" || *tipo == "cpace_tag")) {
      if (cpace) cpace->Receber(texto);
      return;
    }
    if (!lib && !(conf && *tipo == "eco")) return;
    if (*tipo == "eco") {
      std::shared_ptr<interno::CanalDados> c;
      {
        std::lock_guard l(mu);
        c = controle;
      }
      // The text goes back exactly as received and is not passed on to AoControle.
      if (c) c->EnviarTexto(texto);
      return;
    }
    if (cfg.AoControle) cfg.AoControle(*tipo, texto);
  }

  // Has no test of liberado, because the password exchange must use this channel before the
  // release. The channel is copied under the lock and used outside it.
  Erro enviarNoControle(const std::string& texto) {
    std::shared_ptr<interno::CanalDados> c;
    {
      std::lock_guard l(mu);
      c = controle;
    }
    if (!c) return Erro("canal de controle ainda não aberto");
    return c->EnviarTexto(texto);
  }
};

}  // namespace conexao
