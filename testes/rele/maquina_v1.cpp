// telvo_maquina_v1: a stand-in for the machine end of the relay-only path
// (version-1 tickets), for end-to-end tests of the session page's relay
// engine. It captures a real X screen with GStreamer and sends it through
// the relay as JPEG tile frames ("Q") or VP8 frames ("V"), sends a monitor
// map ("N") and, on request, clipboard text ("A"), and records every input
// event ("E") and quality choice ("P") it receives. It applies nothing.
//
//   telvo_maquina_v1 --rele URL --display :N [--formato ladrilhos|vp8]
//                    [--modo ver|mexer] [--area-permitida]
//   out (one JSON a line): {"evento":"bilhete","bilhete"}  (the version-1
//     ticket for the technician, signed with the development key)
//     {"evento":"controle","controle","modo"} {"evento":"quadros","n"}
//     {"evento":"entrada","tipo","corpo"} {"evento":"qualidade","valor"}
//     {"evento":"fim","erro"}
//   in: "area TEXT" sends TEXT as the machine's clipboard; end of input ends.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "emissor.h"
#include "rele/rele.h"

namespace {

std::mutex saidaMu;
// The sending thread and the main thread both report through here, so the lock keeps each JSON
// line whole. The flush hands a line over at once even when stdout is a pipe, which would
// otherwise be buffered.
void emitir(const comum::JsonOrdenado& j) {
  std::lock_guard t(saidaMu);
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// The crop margins, the sink names and the tile positions in the frame header all derive from
// this; 2 gives four branches, l0 to l3.
constexpr int kLadoGrade = 2;  // tiles per side

// Any `formato` other than "vp8" selects tiles. `rele` and `display` have no default, and main
// stops without them.
struct Opcoes {
  std::string rele, display, formato = "ladrilhos", modo = "mexer";
  bool areaPermitida = false;
};

// Waits up to 5 s and gives null on timeout or end of stream. The caller owns the sample and must
// unref it.
GstSample* puxar(GstElement* sink) { return gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND); }

// Copies the data out, so the result outlives the sample. A missing buffer or a failed map gives
// an empty vector.
std::vector<uint8_t> bytesDe(GstSample* s) {
  GstBuffer* b = gst_sample_get_buffer(s);
  GstMapInfo m;
  std::vector<uint8_t> v;
  if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
    v.assign(m.data, m.data + m.size);
    gst_buffer_unmap(b, &m);
  }
  return v;
}

// The screen's size, from the caps of a sample's source.
struct Tamanho {
  // Zero in either means the screen could not be measured, and main ends before dialling.
  int l = 0, a = 0;
};

// JPEG tiles: the screen cut in a grid, each cell encoded by its own branch.
std::string pipelineLadrilhos(const Opcoes& o, Tamanho t) {
  std::string p = "ximagesrc display-name=" + o.display +
                  " use-damage=false show-pointer=false ! video/x-raw,framerate=12/1 ! videoconvert ! tee name=t ";
  const int cl = t.l / kLadoGrade, ca = t.a / kLadoGrade;
  for (int y = 0; y < kLadoGrade; y++) {
    for (int x = 0; x < kLadoGrade; x++) {
      int esq = x * cl, topo = y * ca;
      // videocrop takes the margins to cut, not the size to keep, and the last column and row
      // absorb the division's remainder. With a width of 1367, cl is 683: column 0 cuts 684 on the
      // right and keeps 683; column 1 cuts 683 on the left and 0 on the right and keeps 684.
      int dir = t.l - esq - (x == kLadoGrade - 1 ? t.l - esq : cl);
      int base = t.a - topo - (y == kLadoGrade - 1 ? t.a - topo : ca);
      // Each branch of the tee needs its own queue, or one branch waiting at its sink would hold
      // up the others. Sinks are numbered row by row: x=1, y=0 is l1 and x=0, y=1 is l2.
      p += "t. ! queue ! videocrop left=" + std::to_string(esq) + " top=" + std::to_string(topo) +
           " right=" + std::to_string(dir) + " bottom=" + std::to_string(base) +
           " ! jpegenc quality=85 ! appsink name=l" + std::to_string(y * kLadoGrade + x) +
           " sync=false max-buffers=4 ";
    }
  }
  return p;
}

std::string pipelineVp8(const Opcoes& o) {
  // At 15 frames a second, keyframe-max-dist=45 puts at most about 3 s between key frames.
  return "ximagesrc display-name=" + o.display +
         " use-damage=false show-pointer=false ! video/x-raw,framerate=15/1 ! videoconvert ! "
         "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=45 target-bitrate=2000000 ! appsink name=v sync=false "
         "max-buffers=8";
}

Tamanho tamanhoDaTela(const std::string& display) {
  Tamanho t;
  std::string d = "ximagesrc display-name=" + display + " num-buffers=1 use-damage=false ! appsink name=s";
  GstElement* p = gst_parse_launch(d.c_str(), nullptr);
  if (!p) return t;
  GstElement* s = gst_bin_get_by_name(GST_BIN(p), "s");
  gst_element_set_state(p, GST_STATE_PLAYING);
  if (GstSample* a = puxar(s)) {
    // The structure belongs to the sample's caps, so the size is read before the sample is
    // released.
    const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(a), 0);
    gst_structure_get_int(st, "width", &t.l);
    gst_structure_get_int(st, "height", &t.a);
    gst_sample_unref(a);
  }
  gst_object_unref(s);
  // GStreamer requires a pipeline to be in the NULL state before its last reference goes.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return t;
}

// Sends the screen until `parar`; gives the frames sent.
void transmitir(rele::Conexao& c, const Opcoes& o, Tamanho t, std::atomic<bool>& parar) {
  const bool ladrilhos = o.formato != "vp8";
  std::string desc = ladrilhos ? pipelineLadrilhos(o, t) : pipelineVp8(o);
  GstElement* p = gst_parse_launch(desc.c_str(), nullptr);
  if (!p) return;
  std::vector<GstElement*> sinks;
  if (ladrilhos) {
    for (int i = 0; i < kLadoGrade * kLadoGrade; i++)
      sinks.push_back(gst_bin_get_by_name(GST_BIN(p), ("l" + std::to_string(i)).c_str()));
  } else {
    sinks.push_back(gst_bin_get_by_name(GST_BIN(p), "v"));
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  // Must be the same division as in pipelineLadrilhos, or the header would place tiles away from
  // where they were cut.
  const int cl = t.l / kLadoGrade, ca = t.a / kLadoGrade;
  uint64_t n = 0;
  while (!parar) {
    std::vector<uint8_t> quadro;
    if (ladrilhos) {
      comum::JsonOrdenado lista = comum::JsonOrdenado::array();
      std::vector<uint8_t> bloco;
      bool ok = true;
      // Takes one sample from each sink per frame. Neither the queues nor the sinks drop buffers,
      // so samples taken in step come from the same capture.
      for (size_t i = 0; i < sinks.size() && ok; i++) {
        GstSample* s = puxar(sinks[i]);
        if (!s) { ok = false; break; }
        auto jpeg = bytesDe(s);
        gst_sample_unref(s);
        // `ini` is the tile's offset within the joined JPEG bytes, so it is read before the
        // append: tiles of 1000 and 1200 bytes start at 0 and 1000.
        lista.push_back({{"x", static_cast<int>(i % kLadoGrade) * cl}, {"y", static_cast<int>(i / kLadoGrade) * ca},
                         {"ini", bloco.size()}, {"tam", jpeg.size()}});
        bloco.insert(bloco.end(), jpeg.begin(), jpeg.end());
      }
      if (!ok) break;
      comum::JsonOrdenado h = {{"cheio", true}, {"larg", t.l}, {"alt", t.a}, {"ladrilhos", lista}};
      std::string texto = h.dump();
      uint32_t tam = static_cast<uint32_t>(texto.size());
      // The header's length goes first as four bytes, highest first, so the receiver can tell
      // where the JSON ends and the JPEG bytes begin; 300 becomes 0, 0, 1, 44.
      quadro = {static_cast<uint8_t>(tam >> 24), static_cast<uint8_t>(tam >> 16), static_cast<uint8_t>(tam >> 8),
                static_cast<uint8_t>(tam)};
      quadro.insert(quadro.end(), texto.begin(), texto.end());
      quadro.insert(quadro.end(), bloco.begin(), bloco.end());
      // The send calls give a value that tests true on failure, which ends the transmission.
      if (c.MandarQuadro(quadro)) break;
    } else {
      GstSample* s = puxar(sinks[0]);
      if (!s) break;
      // GStreamer marks frames that depend on earlier ones as delta units; a frame without the
      // flag is a key frame.
      bool chave = !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(s), GST_BUFFER_FLAG_DELTA_UNIT);
      auto vp8 = bytesDe(s);
      gst_sample_unref(s);
      quadro = {1, static_cast<uint8_t>(chave ? 1 : 0)};
      quadro.insert(quadro.end(), vp8.begin(), vp8.end());
      if (c.MandarBinario('V', quadro)) break;
    }
    // Reports at frames 1, 41, 81 and so on, so the first frame shows at once without a line for
    // each one.
    if (++n % 40 == 1) emitir({{"evento", "quadros"}, {"n", n}});
  }
  gst_element_set_state(p, GST_STATE_NULL);
  for (GstElement* s : sinks) gst_object_unref(s);
  gst_object_unref(p);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Opcoes o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Advances `i`, so an option's value is not read as an option itself; at the end of the
    // arguments it gives an empty string.
    auto valor = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--rele") o.rele = valor();
    else if (a == "--display") o.display = valor();
    else if (a == "--formato") o.formato = valor();
    else if (a == "--modo") o.modo = valor();
    else if (a == "--area-permitida") o.areaPermitida = true;
  }
  if (o.rele.empty() || o.display.empty()) {
    std::fprintf(stderr, "uso: telvo_maquina_v1 --rele URL --display :N [--formato ladrilhos|vp8] [--modo ver|mexer]\n");
    return 2;
  }
  // ximagesrc opens $DISPLAY whatever display-name says.
  setenv("DISPLAY", o.display.c_str(), 1);
  Tamanho t = tamanhoDaTela(o.display);
  if (!t.l || !t.a) {
    emitir({{"evento", "fim"}, {"erro", "a tela não abriu"}});
    return 1;
  }
  // The ticket and the agent's hello must carry this same session, since the relay pairs the two
  // ends by it.
  const std::string sessao = "v1-" + comum::Hex(comum::BytesAleatorios(8));
  // The version-1 ticket, signed as the relay checks it, with the
  // permissions the page reads.
  std::string bilhete;
  {
    telvo::link::DadosDoBilhete d;
    d.V = 1;
    d.Rele = o.rele;
    d.Sessao = sessao;
    d.Maquina = "maquina-v1";
    d.Modo = o.modo;
    d.Extras["pode"] = {{"entrada", true}, {"area", o.areaPermitida}};
    std::string corpo = telvo::link::CorpoDoBilhete(d);
    auto par = telvo::link::ParDeDesenvolvimento("zav");
    // The signature covers the prefix plus the body, while the ticket carries only the body. Both
    // use the same `corpo` string, so the signed bytes are exactly those sent.
    auto assin = comum::AssinarEd25519(par, comum::Vista("zav-bilhete-v1\n" + corpo)).Valor();
    bilhete = comum::Base64Url(comum::Vista(corpo)) + "." + comum::Base64Url(assin);
  }
  emissor::Ola ola;
  ola.sessao = sessao;
  ola.modo = o.modo;
  ola.rele = o.rele;
  rele::OpcoesDiscar op;
  op.lista = std::vector<std::string>{o.rele};
  auto c = rele::Discar(o.rele, emissor::OlaDev(ola), op);
  if (!c) {
    emitir({{"evento", "fim"}, {"erro", c.Falha().Texto()}});
    return 1;
  }
  emitir({{"evento", "bilhete"}, {"bilhete", bilhete}, {"larg", t.l}, {"alt", t.a}});
  rele::Conexao& con = **c;

  std::atomic<bool> parar{false};
  std::thread envio;
  std::thread leitor([&] {
    std::string linha;
    while (std::getline(std::cin, linha)) {
      // Lines without this prefix are ignored; "area oi" sends "oi".
      if (linha.rfind("area ", 0) == 0) con.MandarArea(linha.substr(5));
    }
    parar = true;
    // The loop below leaves only when Receber fails, so setting `parar` alone would not end it.
    con.Fechar();
  });
  std::string erro;
  for (;;) {
    auto m = con.Receber();
    // This is the loop's only way out, so `erro` carries a text even after an ordinary close.
    if (!m) {
      erro = m.Falha().Texto();
      break;
    }
    if (!m->Controle.empty()) {
      emitir({{"evento", "controle"}, {"controle", m->Controle}, {"modo", m->Modo}});
      // The joinable test keeps a second "pareado" from starting another sender; assigning over a
      // running thread would terminate the program.
      if (m->Controle == "pareado" && !envio.joinable()) {
        // Sent before the thread starts, so the monitor map precedes the first frame. It describes
        // one monitor at 0,0 with the measured size.
        con.MandarMonitores(R"({"monitores":[{"n":0,"x":0,"y":0,"l":)" + std::to_string(t.l) + R"(,"a":)" +
                            std::to_string(t.a) + R"(,"principal":true}],"monitor":0})");
        envio = std::thread([&] { transmitir(con, o, t, parar); });
      }
    } else if (m->Kind == 'E') {
      auto j = comum::LerJSON(comum::Texto(m->Dados));
      if (j && j->is_object()) {
        // A missing field is reported as an empty string; a body that is not a JSON object is
        // skipped.
        emitir({{"evento", "entrada"}, {"tipo", j->value("tipo", "")}, {"corpo", j->value("corpo", "")}});
      }
    } else if (m->Kind == 'P' && m->Dados.size() == 1) {
      emitir({{"evento", "qualidade"}, {"valor", m->Dados[0]}});
    }
  }
  parar = true;
  con.Fechar();
  // The sender uses main's locals by reference, so it must finish first. It checks `parar` only
  // between frames, so a pull in progress can delay this by up to 5 s for each sink.
  if (envio.joinable()) envio.join();
  // Comes after the join, so no "quadros" line can follow it.
  emitir({{"evento", "fim"}, {"erro", erro}});
  std::fclose(stdin);
  leitor.detach();
  return 0;
}
