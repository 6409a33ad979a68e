// telvo_conferir_webm FILE: plays a WebM file back through GStreamer
// (matroskademux and the VP8/VP9 decoder, via decodebin) as fast as it
// decodes, and prints one JSON line:
//   {"quadros": decoded frames, "largura", "altura": of the last frame,
//    "duracao_ms": from the first frame's start to the last frame's end,
//    "codec": the container's video caps name, "erro": "" or the pipeline's error}
// Exit status 0 when the file decoded to the end with at least one frame.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Contagem {
  uint64_t quadros = 0;
  int largura = 0, altura = 0;
  GstClockTime primeiro = GST_CLOCK_TIME_NONE, fim = 0;
};

GstFlowReturn amostra(GstAppSink* sink, gpointer dados) {
  auto* c = static_cast<Contagem*>(dados);
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (!s) return GST_FLOW_ERROR;
  GstBuffer* b = gst_sample_get_buffer(s);
  if (GstCaps* caps = gst_sample_get_caps(s)) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(st, "width", &c->largura);
    gst_structure_get_int(st, "height", &c->altura);
  }
  if (b && GST_BUFFER_PTS_IS_VALID(b)) {
    GstClockTime pts = GST_BUFFER_PTS(b);
    if (!GST_CLOCK_TIME_IS_VALID(c->primeiro)) c->primeiro = pts;
    GstClockTime dur = GST_BUFFER_DURATION_IS_VALID(b) ? GST_BUFFER_DURATION(b) : 0;
    if (pts + dur > c->fim) c->fim = pts + dur;
  }
  c->quadros++;
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

std::string escapar(const std::string& t) {
  std::string r;
  for (char ch : t) {
    if (ch == '"' || ch == '\\') r += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) { r += ' '; continue; }
    r += ch;
  }
  return r;
}

// The caps name of the demuxer's video pad ("video/x-vp8", "video/x-vp9").
void padDoDemux(GstElement*, GstPad* pad, gpointer dados) {
  auto* codec = static_cast<std::string*>(dados);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return;
  std::string nome = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (nome.rfind("video/", 0) == 0) *codec = nome;
  gst_caps_unref(caps);
}

void elementoNovo(GstBin*, GstElement* e, gpointer dados) {
  GstElementFactory* f = gst_element_get_factory(e);
  if (f && std::string(GST_OBJECT_NAME(f)) == "matroskademux") {
    g_signal_connect(e, "pad-added", G_CALLBACK(padDoDemux), dados);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "uso: telvo_conferir_webm ARQUIVO.webm\n");
    return 2;
  }
  // Chromium marks its WebM video as possibly carrying alpha; the alpha
  // decoders then wait for alpha data that never comes. The plain VP8/VP9
  // decoders play what is there.
  for (const char* nome : {"vp8alphadecodebin", "vp9alphadecodebin"}) {
    if (GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), nome)) {
      gst_plugin_feature_set_rank(f, GST_RANK_NONE);
      gst_object_unref(f);
    }
  }
  GError* erro = nullptr;
  GstElement* pipe = gst_parse_launch(
      "filesrc name=origem ! decodebin name=dec ! videoconvert ! video/x-raw,format=I420 ! "
      "appsink name=saida sync=false emit-signals=false",
      &erro);
  if (!pipe) {
    std::printf("{\"quadros\":0,\"erro\":\"%s\"}\n", escapar(erro ? erro->message : "pipeline").c_str());
    return 1;
  }
  GstElement* origem = gst_bin_get_by_name(GST_BIN(pipe), "origem");
  g_object_set(origem, "location", argv[1], nullptr);
  gst_object_unref(origem);
  std::string codec;
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
  g_signal_connect(dec, "element-added", G_CALLBACK(elementoNovo), &codec);
  gst_object_unref(dec);
  Contagem c;
  GstElement* saida = gst_bin_get_by_name(GST_BIN(pipe), "saida");
  GstAppSinkCallbacks cb{};
  cb.new_sample = amostra;
  gst_app_sink_set_callbacks(GST_APP_SINK(saida), &cb, &c, nullptr);
  gst_object_unref(saida);

  std::string falha;
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  for (;;) {
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!m) {
      falha = "sem fim em 120 s";
      break;
    }
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      falha = e ? e->message : "erro";
      if (e) g_error_free(e);
    }
    gst_message_unref(m);
    break;
  }
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  int64_t ms = GST_CLOCK_TIME_IS_VALID(c.primeiro) ? static_cast<int64_t>((c.fim - c.primeiro) / GST_MSECOND) : 0;
  std::printf("{\"quadros\":%llu,\"largura\":%d,\"altura\":%d,\"duracao_ms\":%lld,\"codec\":\"%s\",\"erro\":\"%s\"}\n",
              static_cast<unsigned long long>(c.quadros), c.largura, c.altura, static_cast<long long>(ms),
              escapar(codec).c_str(), escapar(falha).c_str());
  return falha.empty() && c.quadros > 0 ? 0 : 1;
}
