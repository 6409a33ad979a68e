// Figures for the video helper (needs $DISPLAY, at least 1920x1080, e.g.
// `Xvfb :92 -screen 0 1920x1080x24`):
//  - capture + encode frames a second, VP8 and VP9, at 1280x720 and
//    1920x1080, with the whole area changing every frame (a shifted pattern
//    of coloured blocks: the worst case, parcial:0) or a 480x270 area
//    scrolling (parcial:1), with the threads the helper would choose here
//    (threads:0) and, at 1920x1080, with one, two and four;
//  - the bit rate against the target over every 2-second window of the
//    stream's time (30 frames/s): kbps_max_2s, kbps_min_2s, and the share of
//    frames the rate control dropped;
//  - the median time from a screen change to the packet arriving from a
//    running zav-video;
//  - the share of one core zav-video uses while the screen is still.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <random>
#include <thread>
#include <vector>
#include <unistd.h>

#include "captura_x11.h"
#include "codificador_vpx.h"
#include "video/gerente.h"
#include "video/protocolo.h"

namespace {

using namespace std::chrono_literals;

// Draws on the screen from the benchmark itself.
class Pintor {
 public:
  Pintor(int largura, int altura) : l_(largura), a_(altura) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSetWindowAttributes at{};
    at.override_redirect = True;
    at.background_pixel = 0x202020;
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, l_, a_, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &at);
    XMapRaised(dpy_, w_);
    gc_ = XCreateGC(dpy_, w_, 0, nullptr);
    // A pattern twice the size, of 16x16 blocks in random colours.
    std::mt19937 rng(7);
    padrao_ = XCreatePixmap(dpy_, w_, 2 * l_, 2 * a_, DefaultDepth(dpy_, DefaultScreen(dpy_)));
    for (int y = 0; y < 2 * a_; y += 16)
      for (int x = 0; x < 2 * l_; x += 16) {
        XSetForeground(dpy_, gc_, rng() & 0xFFFFFF);
        XFillRectangle(dpy_, padrao_, gc_, x, y, 16, 16);
      }
    XSync(dpy_, False);
  }
  ~Pintor() {
    if (!dpy_) return;
    XFreePixmap(dpy_, padrao_);
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, w_);
    XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }
  int LarguraTela() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
  int AlturaTela() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }
  // Everything moves.
  void Mexer(int i) {
    XCopyArea(dpy_, padrao_, w_, gc_, (i * 37) % l_, (i * 23) % a_, l_, a_, 0, 0);
    XSync(dpy_, False);
  }
  // A typical change: a 480x270 area (a window being scrolled) moves.
  void MexerParte(int i) {
    XCopyArea(dpy_, padrao_, w_, gc_, 0, (i * 16) % a_, 480, 270, 100, 100);
    XSync(dpy_, False);
  }
  // A small change: one rectangle changes colour.
  void Piscar(int i) {
    XSetForeground(dpy_, gc_, (i & 1) ? 0xFFFFFF : 0x0000FF);
    XFillRectangle(dpy_, w_, gc_, 200, 200, 120, 40);
    XSync(dpy_, False);
  }
  void Limpar() {
    XClearWindow(dpy_, w_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window w_ = 0;
  GC gc_{};
  Pixmap padrao_ = 0;
  int l_, a_;
};

// Google Benchmark calls the function several times; the X connection and
// the capture are kept while the size stays the same. Only one painter
// window is open at a time: a window left from a larger size would cover
// the next one, and its cases would measure a still screen.
struct Cena {
  std::unique_ptr<Pintor> pintor;
  std::unique_ptr<ajudante::CapturaX11> cap;
  const char* erro = nullptr;
};
std::map<std::pair<int, int>, Cena>& cenas() {
  static std::map<std::pair<int, int>, Cena> c;
  return c;
}
void largarCenas() { cenas().clear(); }
Cena& cena(int l, int a) {
  if (!cenas().count({l, a})) largarCenas();
  auto [it, novo] = cenas().try_emplace({l, a});
  Cena& c = it->second;
  if (!novo) return c;
  c.pintor = std::make_unique<Pintor>(l, a);
  if (!c.pintor->Ok()) {
    c.erro = "sem DISPLAY";
  } else if (c.pintor->LarguraTela() < l || c.pintor->AlturaTela() < a) {
    c.erro = "tela X pequena demais";
  } else {
    std::string erro;
    c.cap = ajudante::CapturaX11::Abrir("", &erro, {0, 0, l, a});
    if (!c.cap) {
      std::fprintf(stderr, "captura: %s\n", erro.c_str());
      c.erro = "captura falhou";
    }
  }
  return c;
}

void BM_CapturaCodifica(benchmark::State& st) {
  const int codec = static_cast<int>(st.range(0)), l = static_cast<int>(st.range(1)),
            a = static_cast<int>(st.range(2));
  Cena& c = cena(l, a);
  // SkipWithError keeps the pointer: only literals go there.
  if (c.erro) return st.SkipWithError(c.erro);
  Pintor& p = *c.pintor;
  auto& cap = c.cap;
  std::string erro;
  ajudante::CodificadorVpx enc;
  const unsigned alvo = l > 1280 ? 6000 : 4000;
  if (!enc.Iniciar(codec, l, a, alvo, 1, static_cast<int>(st.range(4)), &erro)) {
    std::fprintf(stderr, "codificador: %s\n", erro.c_str());
    return st.SkipWithError("codificador falhou");
  }
  int i = 0, saidos = 0;
  int64_t bytes = 0;
  double msCodificar = 0;
  // Bytes per 2-second window of the stream's time (frame i at i * 33 ms).
  std::vector<int64_t> janelas;
  for (auto _ : st) {
    st.PauseTiming();
    if (st.range(3)) p.MexerParte(i);
    else p.Mexer(i);
    st.ResumeTiming();
    cap->Capturar();
    auto t0 = std::chrono::steady_clock::now();
    const size_t j = static_cast<size_t>(i * 33 / 2000);
    if (janelas.size() <= j) janelas.resize(j + 1, 0);
    enc.Codificar(cap->Dados(), cap->Passo(), i == 0, i * 33, 33,
                  [&](std::span<const uint8_t> q, bool) {
                    bytes += static_cast<int64_t>(q.size());
                    janelas[j] += static_cast<int64_t>(q.size());
                    saidos++;
                  });
    msCodificar += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    i++;
  }
  // The last window is usually cut short: left out unless it is the only one.
  if (janelas.size() > 1) janelas.pop_back();
  auto [mn, mx] = std::minmax_element(janelas.begin(), janelas.end());
  st.counters["threads"] = enc.Threads();
  st.counters["quadros_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  st.counters["ms_codificar"] = msCodificar / std::max(1, i);
  st.counters["kB_quadro"] = static_cast<double>(bytes) / 1000.0 / std::max(1, saidos);
  st.counters["kbps_alvo"] = alvo;
  st.counters["kbps_max_2s"] = janelas.empty() ? 0 : static_cast<double>(*mx) * 8 / 1000 / 2;
  st.counters["kbps_min_2s"] = janelas.empty() ? 0 : static_cast<double>(*mn) * 8 / 1000 / 2;
  st.counters["descartados_pct"] = 100.0 * (i - saidos) / std::max(1, i);
}
BENCHMARK(BM_CapturaCodifica)
    ->ArgNames({"codec", "largura", "altura", "parcial", "threads"})
    ->Args({1, 1280, 720, 0, 0})
    ->Args({2, 1280, 720, 0, 0})
    ->Args({1, 1280, 720, 1, 0})
    ->Args({2, 1280, 720, 1, 0})
    ->Args({1, 1920, 1080, 0, 0})
    ->Args({2, 1920, 1080, 0, 0})
    ->Args({1, 1920, 1080, 1, 0})
    ->Args({2, 1920, 1080, 1, 0})
    ->Args({1, 1920, 1080, 0, 1})
    ->Args({1, 1920, 1080, 0, 2})
    ->Args({1, 1920, 1080, 0, 4})
    ->Args({2, 1920, 1080, 0, 1})
    ->Args({2, 1920, 1080, 0, 2})
    ->Args({2, 1920, 1080, 0, 4})
    ->Iterations(240)  // 8 s of stream: four 2-second windows
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::shared_ptr<video::GerenteVideo> ajudanteRodando() {
  auto g = std::make_shared<video::GerenteVideo>();
  g->caminho = TELVO_ZAV_VIDEO;
  g->prazoPacote = 5s;
  if (!video::abrir(g, "vídeo")) return nullptr;
  g->Ajustar(video::kCodecVP8, 1, 4000);
  return g;
}

// Reads packets until a frame arrives; false on error or after `limite`.
bool esperarQuadro(video::GerenteVideo& g, std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto r = g.Receber();
    if (!r) return false;
    if (r->tipo != video::kTipoStatus && r->tipo != video::kTipoAudio) return true;
  }
  return false;
}

void BM_LatenciaMudancaPacote(benchmark::State& st) {
  largarCenas();
  Pintor p(640, 480);
  if (!p.Ok()) return st.SkipWithError("sem DISPLAY");
  auto g = ajudanteRodando();
  if (!g) return st.SkipWithError("zav-video não subiu");
  esperarQuadro(*g, 3s);
  std::vector<double> ms;
  int i = 0;
  for (auto _ : st) {
    for (int k = 0; k < 60; k++) {
      // Let the helper settle (its frame-rate slot passes), then change.
      std::this_thread::sleep_for(120ms);
      p.Piscar(i++);
      auto t0 = std::chrono::steady_clock::now();
      if (!esperarQuadro(*g, 2s)) return st.SkipWithError("sem quadro depois da mudança");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  st.counters["mediana_ms"] = ms[ms.size() / 2];
  st.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  g->Fechar();
}
BENCHMARK(BM_LatenciaMudancaPacote)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSegundos(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto fecha = s.rfind(')');
  if (fecha == std::string::npos) return 0;
  std::istringstream in(s.substr(fecha + 2));
  std::string campo;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; i++) {
    in >> campo;
    if (i == 14) utime = std::stol(campo);
    if (i == 15) stime = std::stol(campo);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_TelaParadaCPU(benchmark::State& st) {
  largarCenas();
  Pintor p(640, 480);
  if (!p.Ok()) return st.SkipWithError("sem DISPLAY");
  p.Limpar();
  auto g = ajudanteRodando();
  if (!g) return st.SkipWithError("zav-video não subiu");
  std::atomic<bool> parar{false};
  std::atomic<int> quadros{0};
  std::thread leitor([&] {
    while (!parar) {
      auto r = g->Receber();
      if (!r) break;
      if (r->tipo != video::kTipoStatus) quadros++;
    }
  });
  std::this_thread::sleep_for(1500ms);
  int pid = g->Pid();
  const double segundos = 10;
  double cpu = 0;
  int quadrosParado = 0;
  for (auto _ : st) {
    double c0 = cpuSegundos(pid);
    int q0 = quadros;
    std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
    cpu = cpuSegundos(pid) - c0;
    quadrosParado = quadros - q0;
  }
  parar = true;
  g->Fechar();
  leitor.join();
  st.counters["cpu_pct"] = 100.0 * cpu / segundos;
  st.counters["quadros_parado"] = quadrosParado;
}
BENCHMARK(BM_TelaParadaCPU)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
