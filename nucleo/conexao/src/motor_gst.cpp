// webrtcbin engine of the agent's peer. See motor.h for the pipeline.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comum/formatar.h"
#include "conexao/peer.h"
#include "canal_gst.h"
#include "motor.h"
#include "perda.h"
#include "ritmo.h"

namespace conexao::interno {
namespace {

using comum::Erro;
using comum::Resultado;

// Answers one WebRTC offer through a webrtcbin pipeline and feeds it encoded samples. The order is
// iniciar, Responder, then candidates and samples, and finally Parar, after which the engine
// cannot be used again. Samples enter the appsrc queues through empurrar; video packets then wait
// in aoPacoteVideo for the time ritmo_ gives them, while signals and probes report back through
// ev_. opMu_ keeps the long operations apart, mu_ guards sources and channels, ritmoMu_ guards the
// pacer, and parado_ is atomic so that callbacks can test it without a lock.
void iniciarGst() {
  static std::once_flag uma;
  std::call_once(uma, [] { gst_init(nullptr, nullptr); });
}

// The technician's browser holds each frame for a while to smooth the
// network's jitter (its own estimate of it; a paced key frame raises it for
// long). A remote screen wants each frame shown as soon as it is whole: the
// playout-delay extension asks for that (the values are set per packet).
constexpr const char* kUriAtrasoDeExibicao = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Waits for a promise. A reply without a structure is a success; an
// "error" field is a failure. The structure stays owned by the promise.
struct Resposta {
  // Stays false when the promise was interrupted or expired, and s is then null.
  bool respondeu = false;
  const GstStructure* s = nullptr;
};
Resposta esperar(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return {};
  return {true, gst_promise_get_reply(p)};
}

class MotorGst : public Motor {
 public:
  MotorGst(EventosMotor ev) : ev_(std::move(ev)) {}
  ~MotorGst() override { Parar(); }

  // Sets up ICE completely before the pipeline starts. An error after webrtcbin is in the bin
  // leaves the pipeline to the destructor, whose Parar releases it.
  Erro iniciar(const ConfigMotor& cfg) {
    iniciarGst();
    pipe_ = gst_pipeline_new(nullptr);
    wb_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !wb_) return Erro("não consegui criar o webrtcbin (faltam plugins do GStreamer?)");
    // The bin takes over the element's reference, so wb_ is a borrowed pointer that lives as long
    // as pipe_.
    gst_bin_add(GST_BIN(pipe_), wb_);
    // With max-bundle all media and data share one transport, which is why transporteDtls can ask
    // a single transceiver for the whole connection's certificate.
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // ICE servers.
    bool stun = false;
    for (const auto& url : cfg.stunTurn) {
      std::string uri = UriServidorIce(url, cfg.turnUsuario, cfg.turnSenha);
      if (uri.empty()) continue;
      if (uri.rfind("stun", 0) == 0) {
        // stun-server is a single property, so the first STUN address is kept and later ones are
        // skipped; TURN servers add up instead.
        if (!stun) g_object_set(wb_, "stun-server", uri.c_str(), nullptr);
        stun = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(wb_, "add-turn-server", uri.c_str(), &ok);
      }
    }

    // ICE agent: UDP only, port range, local addresses filtered by name.
    GstWebRTCICE* ice = nullptr;
    g_object_get(wb_, "ice-agent", &ice, nullptr);
    if (!ice) return Erro("webrtcbin sem agente ICE");
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // The range applies only when both ends are set: 50000 and 50010 limit the ports, while 50000
    // and 0 leave the default range.
    if (cfg.portaMin && cfg.portaMax) {
      if (cfg.portaMax < cfg.portaMin) {
        gst_object_unref(ice);
        return Erro(comum::Formatar("faixa de portas inválida (%d-%d)", cfg.portaMin, cfg.portaMax));
      }
      g_object_set(ice, "min-rtp-port", (guint)cfg.portaMin, "max-rtp-port", (guint)cfg.portaMax, nullptr);
    }
    NiceAgent* agente = nullptr;
    g_object_get(ice, "agent", &agente, nullptr);
    gst_object_unref(ice);
    if (agente) {
      GList* nomes = nice_interfaces_get_local_interfaces();
      // Once it has been given local addresses, libnice gathers on those instead of listing the
      // interfaces itself, so the name filter must be applied here, before gathering begins.
      for (GList* i = nomes; i; i = i->next) {
        std::string nome = static_cast<const char*>(i->data);
        if (!InterfacePermitida(nome, cfg.interfacesVPN)) continue;
        gchar* ip = nice_interfaces_get_ip_for_interface(static_cast<gchar*>(i->data));
        if (ip) {
          NiceAddress a;
          nice_address_init(&a);
          if (nice_address_set_from_string(&a, ip)) nice_agent_add_local_address(agente, &a);
          g_free(ip);
        }
      }
      g_list_free_full(nomes, g_free);
      g_object_unref(agente);
    }

    // Connected before the pipeline is set to PLAYING, so that no candidate, channel or state
    // change is missed.
    g_signal_connect(wb_, "on-ice-candidate", G_CALLBACK(&MotorGst::aoCandidato), this);
    g_signal_connect(wb_, "on-data-channel", G_CALLBACK(&MotorGst::aoCanal), this);
    g_signal_connect(wb_, "notify::connection-state", G_CALLBACK(&MotorGst::aoEstado), this);

    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return Erro("o webrtcbin não iniciou");
    return {};
  }

  // Adds the media branches first, so webrtcbin has transceivers to match with the offer's
  // sections, then sets the remote offer, creates the answer and sets it locally, waiting for each
  // step. opMu_ is held throughout, so candidates and Parar wait until it ends.
  Resultado<std::string> Responder(const std::string& oferta, const std::string& codec,
                                   bool audio) override {
    std::lock_guard l(opMu_);
    if (parado_) return Erro("conexão encerrada");
    std::string enc, pagador, capsSrc;
    if (codec == "video/VP8") {
      enc = "VP8", pagador = "rtpvp8pay", capsSrc = "video/x-vp8";
    } else if (codec == "video/VP9") {
      enc = "VP9", pagador = "rtpvp9pay", capsSrc = "video/x-vp9";
    } else if (codec == "video/H264") {
      enc = "H264", pagador = "rtph264pay",
      capsSrc = "video/x-h264,stream-format=byte-stream,alignment=au";
    } else {
      return Erro(comum::Formatar("codec sem suporte: %s", codec));
    }
    // Payload numbers are chosen by the offer: if it maps 96 to VP8, our packets must carry 96 or
    // the browser cannot tell what they hold.
    int pt = TipoDaOferta(oferta, enc);
    if (pt < 0) return Erro(comum::Formatar("a oferta não dá tipo de carga ao %s", enc));
    std::string capsRtp = comum::Formatar(
        "application/x-rtp,media=video,encoding-name=%s,payload=%d,clock-rate=90000,"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true",
        enc, pt);
    // The same id goes into the caps, for the negotiation, and into atrasoId_, which switches on
    // the stamping in aoPacoteVideo. An id of 5 adds "extmap-5=(string)" followed by the URI;
    // without the extension in the offer, atrasoId_ stays -1 and packets go unstamped.
    if (int id = ExtensaoDaOferta(oferta, kUriAtrasoDeExibicao); id > 0) {
      capsRtp += comum::Formatar(",extmap-%d=(string)%s", id, kUriAtrasoDeExibicao);
      atrasoId_ = id;
    }
    if (auto e = montarRamo(capsSrc, pagador.c_str(), pt, capsRtp, &video_, true)) return e;
    if (audio) {
      int ptA = TipoDaOferta(oferta, "OPUS");
      // Unlike video, a missing number for Opus is no error: the branch is built with 111.
      if (ptA < 0) ptA = 111;
      std::string capsA = comum::Formatar(
          "application/x-rtp,media=audio,encoding-name=OPUS,payload=%d,clock-rate=48000,"
          "encoding-params=(string)2",
          ptA);
      if (auto e = montarRamo("audio/x-opus,channel-mapping-family=0", "rtpopuspay", ptA, capsA, &audio_, false))
        return e;
    }

    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(oferta.c_str(), &sdp) != GST_SDP_OK || !sdp)
      return Erro("SDP da oferta ilegível");
    // The description takes ownership of sdp, so freeing desc frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-remote-description", desc, p);
    Resposta r = esperar(p);
    Erro falha = erroDaResposta(r, "a oferta não foi aceita");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    if (falha) return falha;

    p = gst_promise_new();
    g_signal_emit_by_name(wb_, "create-answer", nullptr, p);
    r = esperar(p);
    GstWebRTCSessionDescription* resposta = nullptr;
    if (r.s && gst_structure_has_field(r.s, "answer"))
      gst_structure_get(r.s, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &resposta, nullptr);
    falha = resposta ? Erro() : erroDaResposta(r, "não consegui criar a resposta");
    // A reply with neither an answer nor an error field counts as success in erroDaResposta; this
    // turns it into a failure before resposta is used.
    if (!falha && !resposta) falha = Erro("não consegui criar a resposta");
    gst_promise_unref(p);
    if (falha) return falha;

    p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-local-description", resposta, p);
    r = esperar(p);
    falha = erroDaResposta(r, "a resposta não foi aceita localmente");
    gst_promise_unref(p);
    gchar* texto = gst_sdp_message_as_text(resposta->sdp);
    std::string sdpResposta = texto ? texto : "";
    g_free(texto);
    gst_webrtc_session_description_free(resposta);
    if (falha) return falha;
    // Opens AdicionarCandidato, which refuses candidates until both descriptions are in place.
    respondido_ = true;
    return sdpResposta;
  }

  Erro AdicionarCandidato(unsigned mline, const std::string& candidato) override {
    std::lock_guard l(opMu_);
    if (parado_) return Erro("conexão encerrada");
    if (!respondido_) return Erro("candidato antes da oferta");
    g_signal_emit_by_name(wb_, "add-ice-candidate", mline, candidato.c_str());
    return {};
  }

  void EnviarVideo(std::span<const uint8_t> quadro, std::chrono::nanoseconds duracao) override {
    // Counted before it is pushed: its packets may leave before the push
    // returns.
    {
      std::lock_guard l(ritmoMu_);
      ritmo_.Entrou(std::chrono::steady_clock::now());
    }
    if (empurrar(video_, quadro, duracao)) return;
    std::lock_guard l(ritmoMu_);
    // The frame was refused, so no packet of it will ever reach Saiu; its Entrou is taken back.
    ritmo_.Desfazer();
  }
  void RitmoVideo(int kbps) override {
    std::lock_guard l(ritmoMu_);
    ritmo_.Alvo(kbps);
  }
  void EnviarAudio(std::span<const uint8_t> pacote) override {
    // The duration is fixed at 20 ms and not read from the packet.
    empurrar(audio_, pacote, std::chrono::milliseconds(20));
  }

  // Converts the PEM text webrtcbin reports into DER, because the fingerprint is computed over the
  // DER bytes. It gives an error until the DTLS handshake has brought a certificate, so it is of
  // use only once the connection is up.
  Resultado<std::string> ImpressaoRemota() override {
    std::lock_guard l(opMu_);
    if (parado_) return Erro("conexão encerrada");
    GstWebRTCDTLSTransport* dtls = transporteDtls();
    if (!dtls) return Erro("sem transporte DTLS");
    gchar* pem = nullptr;
    g_object_get(dtls, "remote-certificate", &pem, nullptr);
    gst_object_unref(dtls);
    if (!pem) return Erro("o técnico não apresentou certificado DTLS");
    std::string texto = pem;
    g_free(pem);
    BIO* bio = BIO_new_mem_buf(texto.data(), static_cast<int>(texto.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return Erro("certificado DTLS do técnico ilegível");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the output itself, hence the OPENSSL_free below.
    int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) return Erro("certificado DTLS do técnico ilegível");
    std::string imp = ImpressaoDeCertificadoDER(std::span<const uint8_t>(der, n));
    OPENSSL_free(der);
    return imp;
  }

  // Takes references under mu_ and lets the lock go before waiting for the statistics, so pushes
  // and callbacks are not held up and the elements stay valid if Parar runs meanwhile. Loss is
  // measured since the previous call, so every call moves the starting point for the next one.
  EstadoEnvio Envio() override {
    EstadoEnvio r;
    GstElement* wb = nullptr;
    GstElement* video = nullptr;
    std::vector<std::shared_ptr<CanalGst>> canais;
    {
      std::lock_guard l(mu_);
      if (parado_ || !wb_) return r;
      wb = GST_ELEMENT(gst_object_ref(wb_));
      if (video_) video = GST_ELEMENT(gst_object_ref(video_));
      canais = canais_;
    }
    // The statistics are gathered on webrtcbin's own thread.
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb, "get-stats", nullptr, p);
    Resposta resp = esperar(p);
    Coleta coleta{&r, {}};
    if (resp.s) gst_structure_foreach(resp.s, &MotorGst::lerEstatistica, &coleta);
    gst_promise_unref(p);
    // Without a receiver report perda stays at -1 and contagem_ is kept, so the packets sent so
    // far count in the next reading.
    if (coleta.contagem.relatado) {
      std::lock_guard l(mu_);
      r.perda = PerdaEntre(contagem_, coleta.contagem);
      contagem_ = coleta.contagem;
    }
    gst_object_unref(wb);
    if (video) {
      guint64 n = 0;
      g_object_get(video, "current-level-bytes", &n, nullptr);
      r.fila += n;
      gst_object_unref(video);
    }
    // The files channel is left out: a transfer fills it by design.
    for (auto& c : canais)
      if (c->Rotulo() == "controle") r.fila += c->Acumulado();
    std::lock_guard l(ritmoMu_);
    r.filaMs = static_cast<int>(ritmo_.TomarEspera(std::chrono::steady_clock::now()).count());
    return r;
  }

  // Marks the engine stopped, wakes the pacer, closes the channels, stops the pipeline and then
  // lets everything go. mu_ is held only for short stretches, because the stack's threads take it
  // in their callbacks and stopping the pipeline waits for those threads.
  void Parar() override {
    std::lock_guard op(opMu_);
    GstElement* pipe;
    {
      std::lock_guard l(mu_);
      // Makes a repeated call return at once, such as the destructor's after an explicit Parar.
      if (parado_) return;
      // Written under mu_, so a push or a new channel has either finished before this point or
      // sees the flag and gives up.
      parado_ = true;
      pipe = pipe_;
    }
    {
      std::lock_guard l(ritmoMu_);  // a packet waiting for its turn leaves now
      // Taking ritmoMu_ after parado_ is set closes the gap between a waiter's test and its sleep,
      // in which the notification would be lost.
      ritmoCv_.notify_all();
    }
    if (pipe) {
      // Open channels are closed in order first, so the technician learns
      // of the end at once instead of waiting for the connection to time
      // out. Our handlers are off by then: the close is ours.
      std::vector<std::shared_ptr<CanalGst>> abertos;
      {
        std::lock_guard l(mu_);
        abertos = canais_;
      }
      bool algum = false;
      for (auto& c : abertos) {
        c->desligar();
        // encerrar stands on the left so that it runs for each channel; with algum first, the loop
        // would stop closing channels after the first success.
        algum = c->encerrar() || algum;
      }
      // A channel that does not reach the closed state delays the end by about 300 ms at most, and
      // there is no wait when none was open.
      const auto ate = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (algum && std::chrono::steady_clock::now() < ate &&
             !std::all_of(abertos.begin(), abertos.end(), [](auto& c) { return c->Fechado(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Stops the stack's threads; our handlers see `parado_` meanwhile.
      gst_element_set_state(pipe, GST_STATE_NULL);
      // wb_ is borrowed from the pipeline, so this must come before the pipeline's unref.
      g_signal_handlers_disconnect_by_data(wb_, this);
    }
    std::vector<std::shared_ptr<CanalGst>> canais;
    {
      std::lock_guard l(mu_);
      // The list is emptied under mu_ but the channels are released outside it, so that whatever
      // their handlers own is not destroyed with the lock held.
      canais.swap(canais_);
    }
    for (auto& c : canais) c->desligar();
    canais.clear();
    if (pipe) gst_object_unref(pipe);
    std::lock_guard l(mu_);
    pipe_ = wb_ = nullptr;
    video_ = audio_ = nullptr;
  }

 private:
  // No reply gives texto alone, an "error" field gives texto with the reason, and anything else is
  // a success. r.s belongs to the promise, so call this before the promise is released.
  Erro erroDaResposta(const Resposta& r, const char* texto) {
    if (!r.respondeu) return Erro(texto);
    if (r.s && gst_structure_has_field(r.s, "error")) {
      GError* e = nullptr;
      gst_structure_get(r.s, "error", G_TYPE_ERROR, &e, nullptr);
      Erro out(comum::Formatar("%s: %s", texto, e ? e->message : "?"));
      if (e) g_error_free(e);
      return out;
    }
    return {};
  }

  // Builds one branch and links it to a newly requested pad of webrtcbin. The order of the calls
  // numbers the pads: video comes first and gets sink_0, audio sink_1. *fonte is set last, under
  // mu_, so empurrar finds no source until the branch is whole.
  Erro montarRamo(const std::string& capsSrc, const char* pagador, int pt, const std::string& capsRtp,
                  GstElement** fonte, bool ehVideo) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(pagador, nullptr);
    GstElement* filtro = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filtro) {
      if (src) gst_object_unref(src);
      if (pay) gst_object_unref(pay);
      if (filtro) gst_object_unref(filtro);
      return Erro(comum::Formatar("falta o elemento %s do GStreamer", pagador));
    }
    GstCaps* cs = gst_caps_from_string(capsSrc.c_str());
    // do-timestamp stamps each sample as it is pushed, so callers supply only a duration. With
    // block off, a push does not wait when the queue passes 8 << 20 = 8,388,608 bytes; empurrar
    // holds mu_ during the push, and a wait there would stall everything that needs the lock.
    g_object_set(src, "caps", cs, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "max-bytes", (guint64)(8 << 20), "block", FALSE, nullptr);
    gst_caps_unref(cs);
    g_object_set(pay, "pt", (guint)pt, nullptr);
    // The H.264 payloader has no such property, so it is looked up first. Setting it by name
    // spares us the plugin's own enum type.
    if (ehVideo && g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "picture-id-mode"))
      gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    GstCaps* cr = gst_caps_from_string(capsRtp.c_str());
    g_object_set(filtro, "caps", cr, nullptr);
    gst_caps_unref(cr);
    gst_bin_add_many(GST_BIN(pipe_), src, pay, filtro, nullptr);
    if (!gst_element_link_many(src, pay, filtro, nullptr)) return Erro("não consegui ligar o ramo de mídia");
    GstPad* saida = gst_element_get_static_pad(filtro, "src");
    // Requesting the pad also creates the transceiver that is adjusted below.
    GstPad* entrada = gst_element_request_pad_simple(wb_, "sink_%u");
    // Video packets the technician reports lost are sent again (in the
    // retransmission format the offer gives, when it gives one): a packet
    // dropped by a full queue costs a round trip, not the picture until the
    // next key frame (the browser asks for one only after 3 s without a
    // whole frame).
    if (entrada && ehVideo) {
      GstWebRTCRTPTransceiver* t = nullptr;
      g_object_get(entrada, "transceiver", &t, nullptr);
      if (t) {
        g_object_set(t, "do-nack", TRUE, nullptr);
        gst_object_unref(t);
      }
    }
    bool ok = entrada && gst_pad_link(saida, entrada) == GST_PAD_LINK_OK;
    gst_object_unref(saida);
    if (entrada) gst_object_unref(entrada);
    if (!ok) return Erro("não consegui ligar a mídia ao webrtcbin");
    if (ehVideo) {
      GstPad* ps = gst_element_get_static_pad(src, "src");
      // webrtcbin turns the technician's PLI or FIR into a force-key-unit event that travels
      // upstream; it is caught here, at the source's output.
      gst_pad_add_probe(ps, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &MotorGst::aoEventoSubindo, this, nullptr);
      gst_object_unref(ps);
      GstPad* pr = gst_element_get_static_pad(filtro, "src");
      gst_pad_add_probe(pr, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &MotorGst::aoPacoteVideo, this, nullptr);
      gst_object_unref(pr);
    }
    // Started from the far end back to the source, so that no sample reaches an element that is
    // not yet running.
    gst_element_sync_state_with_parent(filtro);
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    std::lock_guard l(mu_);
    *fonte = src;
    return {};
  }

  // Copies the data, so the caller's span may be reused on return. False means that nothing was
  // queued: stopped, no source yet, empty data or a refused push. Holding mu_ keeps Parar from
  // clearing the source meanwhile.
  bool empurrar(GstElement* fonte, std::span<const uint8_t> dados, std::chrono::nanoseconds duracao) {
    std::lock_guard l(mu_);
    if (parado_ || !fonte || dados.empty()) return false;
    GstBuffer* b = gst_buffer_new_memdup(dados.data(), dados.size());
    GST_BUFFER_DURATION(b) = duracao.count();
    return gst_app_src_push_buffer(GST_APP_SRC(fonte), b) == GST_FLOW_OK;  // takes the buffer
  }

  // Every video packet waits here, on the source's streaming thread, for its
  // turn in the pacer; the frames wait meanwhile in the source's queue. A
  // frame's packets come as one list: they are sent one by one.
  static GstPadProbeReturn aoPacoteVideo(GstPad* pad, GstPadProbeInfo* info, gpointer eu) {
    auto* m = static_cast<MotorGst*>(eu);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* lista = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      const guint n = gst_buffer_list_length(lista);
      for (guint i = 0; i < n && m->ativo(); i++) {
        // Pushing on this same pad runs this probe again, now with a single buffer, and it is
        // there that the packet is stamped and paced. The push consumes the reference added here,
        // while the list keeps its own until the DROP below discards it.
        if (gst_pad_push(pad, gst_buffer_ref(gst_buffer_list_get(lista, i))) == GST_FLOW_FLUSHING) break;
      }
      return GST_PAD_PROBE_DROP;
    }
    GstBuffer* b = (info->type & GST_PAD_PROBE_TYPE_BUFFER) ? GST_PAD_PROBE_INFO_BUFFER(info) : nullptr;
    if (!b) return GST_PAD_PROBE_OK;
    if (m->atrasoId_ > 0) {
      b = gst_buffer_make_writable(b);
      // A packet still shared with its list is copied by make_writable, so the new pointer has to
      // go back into the probe; otherwise the old one would be sent.
      GST_PAD_PROBE_INFO_DATA(info) = b;
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(b, GST_MAP_READWRITE, &rtp)) {
        // Minimum and maximum, 12 bits each, in 10 ms: 0 and 50 ms. A maximum
        // of 0 takes the browser's path that shows frames the moment they
        // are decoded, and there a frame arriving whole on a still screen
        // was now and then never shown (3 s, until its key-frame request);
        // with a 50 ms ceiling the jitter buffer stays as short.
        const guint8 atraso[3] = {0, 0, 5};
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(m->atrasoId_), atraso, 3);
        gst_rtp_buffer_unmap(&rtp);
      }
    }
    std::unique_lock l(m->ritmoMu_);
    const auto saida = m->ritmo_.Reservar(gst_buffer_get_size(b), std::chrono::steady_clock::now());
    // The lock is released during the wait, so EnviarVideo and RitmoVideo are not held up. Parar
    // ends the wait early through the predicate.
    m->ritmoCv_.wait_until(l, saida, [m] { return !m->ativo(); });
    // The marker bit ends a frame.
    guint8 cab[2] = {0, 0};
    // The second RTP byte holds the marker in its top bit and the payload type in the other seven:
    // 0xE0 is type 96 with the marker, 0x60 the same type without it.
    if (gst_buffer_extract(b, 0, cab, 2) == 2 && (cab[1] & 0x80)) m->ritmo_.Saiu(std::chrono::steady_clock::now());
    return GST_PAD_PROBE_OK;
  }

  // The DTLS transport (bundled: one for everything). Caller holds mu_.
  GstWebRTCDTLSTransport* transporteDtls() {
    GstWebRTCRTPTransceiver* t = nullptr;
    // A transport found by either route comes with a reference that the caller must release.
    g_signal_emit_by_name(wb_, "get-transceiver", 0, &t);
    GstWebRTCDTLSTransport* dtls = nullptr;
    if (t) {
      GstWebRTCRTPSender* s = nullptr;
      g_object_get(t, "sender", &s, nullptr);
      if (s) {
        g_object_get(s, "transport", &dtls, nullptr);
        gst_object_unref(s);
      }
      gst_object_unref(t);
    }
    // Falls back to the data channels' transport when the transceiver yields none.
    if (!dtls) {
      GstWebRTCSCTPTransport* sctp = nullptr;
      g_object_get(wb_, "sctp-transport", &sctp, nullptr);
      if (sctp) {
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
      }
    }
    return dtls;
  }

  bool ativo() const { return !parado_; }

  static void aoCandidato(GstElement*, guint mline, gchar* cand, gpointer eu) {
    auto* m = static_cast<MotorGst*>(eu);
    if (!m->ativo() || !cand || !m->ev_.candidato) return;
    m->ev_.candidato(mline, cand);
  }
  // Stores the channel before announcing it, so Envio and Parar can find it. ev_.canal runs
  // without mu_ and before ligar, so the owner has called Tratar by the time messages can arrive.
  static void aoCanal(GstElement*, GstWebRTCDataChannel* dc, gpointer eu) {
    auto* m = static_cast<MotorGst*>(eu);
    auto canal = std::make_shared<CanalGst>(dc);
    {
      std::lock_guard l(m->mu_);
      if (m->parado_) return;
      m->canais_.push_back(canal);
    }
    if (m->ev_.canal) m->ev_.canal(canal);
    canal->ligar();
  }
  static void aoEstado(GstElement* wb, GParamSpec*, gpointer eu) {
    auto* m = static_cast<MotorGst*>(eu);
    GstWebRTCPeerConnectionState st;
    g_object_get(wb, "connection-state", &st, nullptr);
    const char* nome = "";
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: nome = "new"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: nome = "connecting"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: nome = "connected"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: nome = "disconnected"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: nome = "failed"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: nome = "closed"; break;
    }
    if (!m->ativo() || !m->ev_.estado) return;
    m->ev_.estado(nome);
  }
  // One entry of get-stats: the technician's reports on our streams, and
  // what we sent on them.
  struct Coleta {
    EstadoEnvio* r;
    ContagemEnvio contagem;
  };
  // Called for each field of the reply; TRUE keeps the walk going past entries of other kinds.
  // Packet counts add up over the streams while the round trip keeps the largest: 900 and 100
  // packets sent give 1000, and 0.04 s and 0.06 s give 60 ms.
  static gboolean lerEstatistica(GQuark, const GValue* v, gpointer dado) {
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
    const GstStructure* st = gst_value_get_structure(v);
    GstWebRTCStatsType tipo;
    if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &tipo, nullptr)) return TRUE;
    auto* c = static_cast<Coleta*>(dado);
    guint64 enviados = 0;
    if (tipo == GST_WEBRTC_STATS_OUTBOUND_RTP && gst_structure_get_uint64(st, "packets-sent", &enviados))
      c->contagem.enviados += enviados;
    if (tipo != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) return TRUE;
    gint64 perdidos = 0;
    if (gst_structure_get_int64(st, "packets-lost", &perdidos)) {
      c->contagem.perdidos += perdidos;
      c->contagem.relatado = true;
    }
    double x = 0;
    // A zero round trip is skipped, so rttMs keeps its -1 until a real value comes.
    if (gst_structure_get_double(st, "round-trip-time", &x) && x > 0)
      c->r->rttMs = std::max(c->r->rttMs, x * 1000);
    return TRUE;
  }
  static GstPadProbeReturn aoEventoSubindo(GstPad*, GstPadProbeInfo* info, gpointer eu) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    auto* m = static_cast<MotorGst*>(eu);
    if (ev && gst_video_event_is_force_key_unit(ev) && m->ev_.pedidoQuadroChave && m->ativo())
      m->ev_.pedidoQuadroChave();
    // The probe only listens; the event continues to the source.
    return GST_PAD_PROBE_OK;
  }

  EventosMotor ev_;
  std::mutex opMu_;  // Responder, candidates, certificate, Parar: one at a time
  // Where both locks are needed, opMu_ is taken first.
  std::mutex mu_;    // the sources and channels below
  std::atomic<bool> parado_{false};
  bool respondido_ = false;
  // The owning pointer: wb_, video_ and audio_ are borrowed from this bin and are cleared together
  // with it in Parar.
  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;
  GstElement* video_ = nullptr;
  GstElement* audio_ = nullptr;
  std::vector<std::shared_ptr<CanalGst>> canais_;
  int atrasoId_ = -1;   // playout-delay extension's id (set before media flows)
  ContagemEnvio contagem_;  // at the last statistics, under mu_
  std::mutex ritmoMu_;  // the pacer
  std::condition_variable ritmoCv_;
  Ritmador ritmo_;
};

}  // namespace

namespace {
std::mutex fabricaMu;
FabricaMotor fabrica;
}  // namespace

void DefinirFabricaMotorParaTestes(FabricaMotor f) {
  std::lock_guard l(fabricaMu);
  fabrica = std::move(f);
}

Resultado<std::unique_ptr<Motor>> Motor::Novo(const ConfigMotor& cfg, EventosMotor ev) {
  {
    std::lock_guard l(fabricaMu);
    // The factory runs with fabricaMu held, so it must not call Novo or
    // DefinirFabricaMotorParaTestes itself: the mutex is not recursive.
    if (fabrica) return fabrica(cfg, std::move(ev));
  }
  auto m = std::make_unique<MotorGst>(std::move(ev));
  // On an error m is destroyed on return, and its destructor stops what iniciar had started.
  if (auto e = m->iniciar(cfg)) return e;
  return std::unique_ptr<Motor>(std::move(m));
}

}  // namespace conexao::interno
