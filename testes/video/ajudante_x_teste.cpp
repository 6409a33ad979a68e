// zav-video itself under X (Xvfb): a scripted run with codec, quality and
// key-frame changes, the stream decoded with libvpx, and the exit paths.
// Skipped without $DISPLAY (ferramentas/testar.sh provides one).
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status...) clash with gtest names.
#include <X11/Xlib.h>
#include <opus/opus.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstdlib>
#include <thread>

#include "plataforma/processo_ajudante.h"
#include "comum/arquivos.h"
#include "video/gerente.h"
#include "video/protocolo.h"
#include "video/pump.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// A window we draw on the screen, filled with one colour.
class Janela {
 public:
  Janela() {
    // A display being reset (its last client just left) refuses for a moment.
    for (int i = 0; i < 30 && !dpy_; i++) {
      dpy_ = XOpenDisplay(nullptr);
      if (!dpy_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFF0000;
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 400, 300, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  }
  ~Janela() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, w_);
    XCloseDisplay(dpy_);
  }
  bool Aberta() const { return dpy_ != nullptr; }
  int Largura() { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
  int Altura() { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }
  void Cor(unsigned long rgb) {
    XSetWindowBackground(dpy_, w_, rgb);
    XMapRaised(dpy_, w_);
    XClearWindow(dpy_, w_);
    XSync(dpy_, False);
  }
  void Ponteiro(int x, int y) {
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }
  void Esconder() {
    XUnmapWindow(dpy_, w_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window w_ = 0;
};

struct Decodificador {
  vpx_codec_ctx_t ctx{};
  int largura = 0, altura = 0;
  uint8_t y = 0, u = 0, v = 0;  // at the window's centre (300, 250)
  explicit Decodificador(int codec) {
    vpx_codec_dec_init(&ctx, codec == 2 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), nullptr, 0);
  }
  ~Decodificador() { vpx_codec_destroy(&ctx); }
  bool Decodificar(const comum::Bytes& q) {
    if (vpx_codec_decode(&ctx, q.data(), static_cast<unsigned>(q.size()), nullptr, 0))
      return false;
    vpx_codec_iter_t it = nullptr;
    bool algum = false;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &it)) {
      algum = true;
      largura = static_cast<int>(img->d_w);
      altura = static_cast<int>(img->d_h);
      y = img->planes[0][250 * img->stride[0] + 300];
      u = img->planes[1][125 * img->stride[1] + 150];
      v = img->planes[2][125 * img->stride[2] + 150];
    }
    return algum;
  }
  bool Vermelho() const { return v > 200 && u < 120 && y > 50 && y < 110; }
  bool Verde() const { return y > 120 && u < 80 && v < 80; }
};

class AjudanteX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sem DISPLAY";
  }
};

// Reads packets until `pronto` says so, for at most `limite`.
template <class F>
bool ate(SessaoVideo& sv, std::chrono::milliseconds limite, F pronto) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto p = sv.Receber();
    if (!p) {
      ADD_FAILURE() << p.Falha().Texto();
      return false;
    }
    if (pronto(*p)) return true;
  }
  return false;
}

TEST_F(AjudanteX, RoteiroCodecQualidadeKeyframeEParada) {
  Janela jan;
  ASSERT_TRUE(jan.Aberta()) << "não abri a tela X";
  jan.Esconder();
  jan.Ponteiro(5, 5);  // keep the pointer off the pixel we look at
  auto g = std::make_shared<GerenteVideo>();
  g->caminho = TELVO_ZAV_VIDEO;
  g->prazoPacote = 5s;
  auto sv = abrir(g, "vídeo");
  ASSERT_TRUE(sv);
  ASSERT_FALSE(sv->Ajustar(kCodecVP8, 1, 4000));

  // VP8: the first frame is a key frame of the whole monitor.
  Decodificador vp8(1);
  bool primeiro = true;
  ASSERT_TRUE(ate(*sv, 5s, [&](const Pacote& p) {
    if (p.tipo != kCodecVP8) return false;
    if (primeiro) EXPECT_TRUE(p.chave);
    primeiro = false;
    EXPECT_TRUE(vp8.Decodificar(p.corpo));
    return true;
  }));
  EXPECT_EQ(vp8.largura, jan.Largura());
  EXPECT_EQ(vp8.altura, jan.Altura());

  // A window drawn on the screen shows up in the decoded stream.
  jan.Cor(0xFF0000);
  ASSERT_TRUE(ate(*sv, 5s, [&](const Pacote& p) {
    if (p.tipo != kCodecVP8) return false;
    EXPECT_TRUE(vp8.Decodificar(p.corpo));
    return vp8.Vermelho();
  })) << int(vp8.y) << " " << int(vp8.u) << " " << int(vp8.v);

  // A still screen: no frames, only the once-a-second empty status packets.
  std::this_thread::sleep_for(300ms);
  int quadros = 0, batidas = 0;
  ate(*sv, 2500ms, [&](const Pacote& p) {
    if (p.tipo == kTipoStatus && p.corpo.empty()) batidas++;
    else if (p.tipo != kTipoStatus) {
      quadros++;
      vp8.Decodificar(p.corpo);
    }
    return false;
  });
  EXPECT_LE(quadros, 2);
  EXPECT_GE(batidas, 1);

  // "K" gives a key frame soon, even with nothing changing.
  ASSERT_FALSE(sv->Keyframe());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ate(*sv, 3s, [&](const Pacote& p) {
    if (p.tipo != kCodecVP8) return false;
    EXPECT_TRUE(vp8.Decodificar(p.corpo));
    return p.chave;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Moving the pointer alone (no damage) also gives a frame.
  jan.Ponteiro(150 + static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() % 100), 150);
  ASSERT_TRUE(ate(*sv, 2s, [&](const Pacote& p) {
    if (p.tipo != kCodecVP8) return false;
    EXPECT_TRUE(vp8.Decodificar(p.corpo));
    return true;
  }));

  // VP9 from now on: frames of the new kind, starting with a key frame.
  ASSERT_FALSE(sv->Ajustar(kCodecVP9, 1, 4000));
  Decodificador vp9(2);
  ASSERT_TRUE(ate(*sv, 3s, [&](const Pacote& p) {
    if (p.tipo == kCodecVP8 || p.tipo == kTipoStatus) return false;
    EXPECT_EQ(p.tipo, kCodecVP9);
    EXPECT_TRUE(p.chave);
    EXPECT_TRUE(vp9.Decodificar(p.corpo));
    return true;
  }));
  EXPECT_EQ(vp9.largura, jan.Largura());
  EXPECT_TRUE(vp9.Vermelho());

  // Lighter step and lower bit rate: still a working stream.
  ASSERT_FALSE(sv->Ajustar(kCodecVP9, 2, 1500));
  jan.Cor(0x00FF00);
  ASSERT_TRUE(ate(*sv, 5s, [&](const Pacote& p) {
    if (p.tipo != kCodecVP9) return false;
    EXPECT_TRUE(vp9.Decodificar(p.corpo));
    return vp9.Verde();
  })) << int(vp9.y) << " " << int(vp9.u) << " " << int(vp9.v);

  sv->Fechar();
  EXPECT_FALSE(sv->Receber());
}

// The whole chain: zav-video -> manager -> pump -> destination, with the
// destination decoding what it gets and asking for a key frame by PLI.
class DestinoDecodificador : public DestinoMidia {
 public:
  std::mutex mu;
  Decodificador dec{1};
  int quadros = 0, chaves = 0, falhas = 0;
  bool vermelho = false;
  std::function<void()> pli;
  comum::Erro EnviarQuadro(comum::Bytes q) override {
    std::lock_guard<std::mutex> g(mu);
    quadros++;
    if (!dec.Decodificar(q)) falhas++;
    vermelho = vermelho || dec.Vermelho();
    return {};
  }
  comum::Erro EnviarAudio(comum::Bytes) override { return {}; }
  void EscutarPLI(std::function<void()> f) override { pli = std::move(f); }
};

TEST_F(AjudanteX, PumpLevaATelaAoDestino) {
  Janela jan;
  ASSERT_TRUE(jan.Aberta()) << "não abri a tela X";
  jan.Ponteiro(5, 5);
  jan.Cor(0xFF0000);
  auto g = std::make_shared<GerenteVideo>();
  g->caminho = TELVO_ZAV_VIDEO;
  auto sv = abrir(g, "vídeo");
  ASSERT_TRUE(sv);
  Contexto ctx;
  DestinoDecodificador destino;
  SinalKeyframe sinal;
  std::atomic<int32_t> preset{0};
  std::mutex mu;
  std::vector<std::string> medidas;
  EntradaPump e;
  FiarDestino(destino, sinal, e);
  e.cancelar = [&] { ctx.Cancelar(); };
  e.sv = sv.get();
  e.avisoVivo = [] { return true; };
  e.preset = &preset;
  e.codec = CodecDoMime("video/VP8");
  e.aoMedida = [&](const Medida& m) {
    std::lock_guard<std::mutex> l(mu);
    medidas.push_back(MedidaJSON(m));
  };
  std::thread t([&] { Pump(ctx, e); });
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(100ms);
    jan.Cor(i % 2 ? 0xFF0000 : 0xFF0101);  // keep the screen changing a little
    if (i == 25) destino.pli();
  }
  ctx.Cancelar();
  sv->Fechar();
  t.join();
  std::lock_guard<std::mutex> l(destino.mu);
  EXPECT_GT(destino.quadros, 10);
  EXPECT_EQ(destino.falhas, 0);
  EXPECT_TRUE(destino.vermelho);
  EXPECT_EQ(destino.dec.largura, jan.Largura());
  std::lock_guard<std::mutex> l2(mu);
  ASSERT_GE(medidas.size(), 1u);
  EXPECT_EQ(medidas[0].rfind(R"({"tipo":"medida","codec":"VP8","qs":)", 0), 0u) << medidas[0];
}

// "X" and the end of input each make the helper leave by itself.
TEST_F(AjudanteX, SaiSozinhoComXOuFimDaEntrada) {
  auto bytes = comum::LerArquivo(TELVO_ZAV_VIDEO, 256 << 20);
  ASSERT_TRUE(bytes);
  for (bool comX : {true, false}) {
    auto p = plataforma::LancarDaMemoria(*bytes, "zav-video", {});
    ASSERT_TRUE(p);
    auto& proc = **p;
    std::thread([e = proc.Erros()] { encaminharStderr(e); }).detach();
    LeitorBuffer sai(proc.Saida(), 1 << 20);
    uint8_t cab[8];
    ASSERT_FALSE(sai.LerExato(cab, std::chrono::steady_clock::now() + 5s));  // running
    if (comX) {
      const uint8_t x = 'X';
      ASSERT_FALSE(proc.Entrada()->Escrever({&x, 1}));
    } else {
      proc.Entrada()->Fechar();
    }
    auto fim = std::chrono::steady_clock::now() + 3s;
    comum::Erro e;
    std::vector<uint8_t> lixo(4096);
    do {
      e = sai.LerExato(std::span<uint8_t>(lixo.data(), 1), fim);
    } while (!e);
    EXPECT_TRUE(e.Eh(ErrEOF) || e.Eh(ErrEOFInesperado)) << e.Texto();
    proc.Matar();
  }
}

TEST_F(AjudanteX, AudioEmPacotesOpusDe20ms) {
  if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem PulseAudio";
  auto g = std::make_shared<GerenteVideo>();
  g->caminho = TELVO_ZAV_VIDEO;
  g->args = {"--audio"};
  g->prazoPacote = 5s;
  auto sv = abrir(g, "áudio");
  ASSERT_TRUE(sv);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_TRUE(dec);
  std::vector<int16_t> pcm(5760 * 2);
  int pacotes = 0;
  while (pacotes < 25) {
    auto p = sv->Receber();
    ASSERT_TRUE(p) << p.Falha().Texto();
    ASSERT_EQ(p->tipo, kTipoAudio);  // audio mode writes audio packets only
    ASSERT_FALSE(p->corpo.empty());
    EXPECT_EQ(opus_decode(dec, p->corpo.data(), static_cast<opus_int32>(p->corpo.size()),
                          pcm.data(), 5760, 0),
              960);
    pacotes++;
  }
  opus_decoder_destroy(dec);
  sv->Fechar();
}

}  // namespace
}  // namespace video
