// A WebRTC data channel of webrtcbin behind our CanalDados: text and binary
// sends that report the stack's own error, an orderly close, and the
// handlers called on the stack's threads, never after desligar().
#pragma once
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/formatar.h"
#include "motor.h"

namespace conexao::interno {

using comum::Erro;

// Lets the engine send on one GstWebRTCDataChannel and turns that channel's GObject signals into
// calls on the handlers kept in t_. The owner sets the handlers with Tratar and then calls ligar,
// so the handlers are in place when the first signal is connected. Each signal goes through
// chamar, which copies t_ under mu_ and calls the copy unlocked, so a handler may call back into
// the channel. The object holds its own reference to dc_ from construction to destruction, and the
// destructor repeats desligar, which finds an empty id list if it already ran.
class CanalGst : public CanalDados, public std::enable_shared_from_this<CanalGst> {
 public:
  explicit CanalGst(GstWebRTCDataChannel* dc) : dc_(dc) { g_object_ref(dc_); }
  ~CanalGst() override {
    desligar();
    g_object_unref(dc_);
  }
  std::string Rotulo() const override {
    gchar* l = nullptr;
    g_object_get(dc_, "label", &l, nullptr);
    std::string r = l ? l : "";
    g_free(l);
    return r;
  }
  bool Aberto() const override {
    GstWebRTCDataChannelState st;
    g_object_get(dc_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  Erro EnviarTexto(const std::string& texto) override {
    if (!Aberto()) return Erro("canal fechado");
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(dc_, texto.c_str(), &e)) {
      // A false return may come without a GError, and the text is then "falhou".
      Erro r(comum::Formatar("canal: %s", e ? e->message : "falhou"));
      if (e) g_error_free(e);
      return r;
    }
    return {};
  }
  Erro EnviarBinario(std::span<const uint8_t> dados) override {
    if (!Aberto()) return Erro("canal fechado");
    // g_bytes_new copies the span, so the caller may reuse its buffer on return. The unref below
    // gives back only our own reference.
    GBytes* b = g_bytes_new(dados.data(), dados.size());
    GError* e = nullptr;
    bool ok = gst_webrtc_data_channel_send_data_full(dc_, b, &e);
    g_bytes_unref(b);
    if (!ok) {
      Erro r(comum::Formatar("canal: %s", e ? e->message : "falhou"));
      if (e) g_error_free(e);
      return r;
    }
    return {};
  }
  uint64_t Acumulado() const override {
    guint64 n = 0;
    g_object_get(dc_, "buffered-amount", &n, nullptr);
    return n;
  }
  void Tratar(Tratadores t) override {
    std::lock_guard l(mu_);
    t_ = std::move(t);
  }
  // Connects the channel's signals (after the owner set its handlers).
  void ligar() {
    {
      std::lock_guard l(mu_);
      // Zero leaves the channel's own threshold alone. g_object_set takes variable arguments, so
      // the value must have exactly the property's 64-bit width.
      if (t_.limiarEscoou) g_object_set(dc_, "buffered-amount-low-threshold", (guint64)t_.limiarEscoou, nullptr);
    }
    // The signals get a bare `this`, which keeps nothing alive, so desligar has to disconnect
    // these ids before the object goes.
    ids_.push_back(g_signal_connect(dc_, "on-message-string", G_CALLBACK(&CanalGst::aoTexto), this));
    ids_.push_back(g_signal_connect(dc_, "on-message-data", G_CALLBACK(&CanalGst::aoDados), this));
    ids_.push_back(g_signal_connect(dc_, "on-close", G_CALLBACK(&CanalGst::aoFechar), this));
    ids_.push_back(g_signal_connect(dc_, "on-buffered-amount-low", G_CALLBACK(&CanalGst::aoEscoar), this));
  }
  void desligar() {
    for (auto id : ids_) g_signal_handler_disconnect(dc_, id);
    ids_.clear();
    std::lock_guard l(mu_);
    // Emptying t_ also drops what the handlers captured; a closure holding this channel's shared
    // pointer would otherwise keep it alive.
    t_ = {};
  }
  // Starts the channel's orderly close (a stream reset the other side sees
  // as the channel closing); false when there is nothing to wait for.
  bool encerrar() {
    GstWebRTCDataChannelState st;
    g_object_get(dc_, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    gst_webrtc_data_channel_close(dc_);
    return true;
  }
  bool Fechado() const {
    GstWebRTCDataChannelState st;
    g_object_get(dc_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }

 private:
  template <class F>
  void chamar(F f) {
    Tratadores t;
    {
      std::lock_guard l(mu_);
      t = t_;
    }
    f(t);
  }
  static void aoTexto(GstWebRTCDataChannel*, gchar* s, gpointer eu) {
    // A null string is delivered as an empty text message rather than dropped.
    std::string texto = s ? s : "";
    static_cast<CanalGst*>(eu)->chamar([&](auto& t) {
      if (t.mensagem) t.mensagem(comum::BytesDe(texto), true);
    });
  }
  static void aoDados(GstWebRTCDataChannel*, GBytes* b, gpointer eu) {
    comum::Bytes dados;
    if (b) {
      gsize n = 0;
      auto* p = static_cast<const uint8_t*>(g_bytes_get_data(b, &n));
      // Copied because the GBytes belongs to the signal's emitter. A null b gives an empty binary
      // message.
      dados.assign(p, p + n);
    }
    static_cast<CanalGst*>(eu)->chamar([&](auto& t) {
      if (t.mensagem) t.mensagem(dados, false);
    });
  }
  static void aoFechar(GstWebRTCDataChannel*, gpointer eu) {
    static_cast<CanalGst*>(eu)->chamar([](auto& t) {
      if (t.fechou) t.fechou();
    });
  }
  static void aoEscoar(GstWebRTCDataChannel*, gpointer eu) {
    static_cast<CanalGst*>(eu)->chamar([](auto& t) {
      if (t.escoou) t.escoou();
    });
  }

  GstWebRTCDataChannel* dc_;
  std::mutex mu_;
  Tratadores t_;
  std::vector<gulong> ids_;
};

}  // namespace conexao::interno
