// The recording X client for the agent's end-to-end tests: a window over the
// whole screen, painted so that the technician's picture shows it, that
// prints every input event it receives as one JSON line:
//   {"evento":"pronto","l":W,"a":H}
//   {"evento":"mover","x","y"} {"evento":"botao","botao","aperta"}
//   {"evento":"tecla","simbolo","aperta"}
// Lines on standard input repaint it (benchmarks of screen change to picture):
//   "pintar FUNDO MARCA"   the whole window (colours as RRGGBB hex)
//   "retangulo X Y L A COR" one rectangle
//   "ruido N [COR]"        the whole screen busy: 16x16 blocks in random
//                          colours, shifted by N (a window of its own on top,
//                          taken away again by the next "pintar"), with a
//                          64x64 square of COR at 30% of the width and height
// each answered, once the X server has it, with {"evento":"pintado","t_ms"}
// (wall-clock milliseconds), and "monitor NOME X Y L A PRINCIPAL(0|1)" adds a
// RandR monitor (two of them split a single-output Xvfb in two), answered
// with {"evento":"monitores","n"}. It runs until standard input closes.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "comum/json.h"
#include "gravador_x11.h"

namespace {

// Adds the monitor; the number of monitors afterwards. The X server forgets
// a client's monitors when it disconnects, so the connection stays open.
int novoMonitor(const std::string& nome, int x, int y, int l, int a, bool principal) {
  static Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window raiz = DefaultRootWindow(d);
  // The primary one takes the screen's output, so the server's own monitor
  // for that output (the whole screen) gives way to it.
  XRRScreenResources* res = principal ? XRRGetScreenResourcesCurrent(d, raiz) : nullptr;
  const bool comSaida = res && res->noutput > 0;
  XRRMonitorInfo* m = XRRAllocateMonitor(d, comSaida ? 1 : 0);
  if (comSaida) m->outputs[0] = res->outputs[0];
  if (res) XRRFreeScreenResources(res);
  m->name = XInternAtom(d, nome.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = l;
  m->height = a;
  m->mwidth = l / 4;
  m->mheight = a / 4;
  m->primary = principal;
  XRRSetMonitor(d, raiz, m);
  XFree(m);
  int n = 0;
  XRRMonitorInfo* lista = XRRGetMonitors(d, raiz, True, &n);
  if (lista) XRRFreeMonitors(lista);
  return n;
}

// A window over the whole screen showing a pattern of random blocks (twice
// the screen's size) at a shift: every block changes from one shift to the
// next. The worst case for the encoder.
class Ruido {
 public:
  ~Ruido() {
    if (d_) XCloseDisplay(d_);
  }
  void Mostrar(int n, long cor) {
    if (!d_ && !abrir()) return;
    if (!mapeada_) {
      XMapRaised(d_, w_);
      mapeada_ = true;
    }
    XCopyArea(d_, padrao_, w_, gc_, (n * 37) % l_, (n * 23) % a_, l_, a_, 0, 0);
    if (cor >= 0) {
      XSetForeground(d_, gc_, static_cast<unsigned long>(cor));
      XFillRectangle(d_, w_, gc_, l_ * 3 / 10 - 32, a_ * 3 / 10 - 32, 64, 64);
    }
    XSync(d_, False);
  }
  void Esconder() {
    if (!d_ || !mapeada_) return;
    XUnmapWindow(d_, w_);
    XSync(d_, False);
    mapeada_ = false;
  }

 private:
  bool abrir() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    int s = DefaultScreen(d_);
    l_ = DisplayWidth(d_, s);
    a_ = DisplayHeight(d_, s);
    XSetWindowAttributes at{};
    at.override_redirect = True;
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, l_, a_, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect, &at);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    padrao_ = XCreatePixmap(d_, w_, 2 * l_, 2 * a_, DefaultDepth(d_, s));
    unsigned x = 7;
    for (int y = 0; y < 2 * a_; y += 16)
      for (int c = 0; c < 2 * l_; c += 16) {
        x = x * 1103515245u + 12345u;
        XSetForeground(d_, gc_, (x >> 8) & 0xFFFFFF);
        XFillRectangle(d_, padrao_, gc_, c, y, 16, 16);
      }
    return true;
  }
  Display* d_ = nullptr;
  Window w_ = 0;
  GC gc_{};
  Pixmap padrao_ = 0;
  int l_ = 0, a_ = 0;
  bool mapeada_ = false;
};

}  // namespace

int main() {
  plataforma::linux_x11::GravadorX11 g;
  if (!g.Ok()) {
    std::cerr << "sem display\n";
    return 1;
  }
  g.Pintar(0xC02080, 0x20C040);
  Display* d = XOpenDisplay(nullptr);
  int s = DefaultScreen(d);
  std::cout << comum::EscreverJSON(comum::JsonOrdenado{
                   {"evento", "pronto"}, {"l", DisplayWidth(d, s)}, {"a", DisplayHeight(d, s)}})
            << std::endl;
  XCloseDisplay(d);
  Ruido ruido;
  std::string linha;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) return 0;
      if (c != '\n') {
        linha += c;
        continue;
      }
      std::istringstream cmd(linha);
      linha.clear();
      std::string nome;
      cmd >> nome;
      if (nome == "pintar") {
        unsigned long fundo = 0, marca = 0;
        cmd >> std::hex >> fundo >> marca;
        ruido.Esconder();
        g.Pintar(fundo, marca);
      } else if (nome == "ruido") {
        int n = 0;
        long cor = -1;
        cmd >> n;
        if (!(cmd >> std::hex >> cor)) cor = -1;
        ruido.Mostrar(n, cor);
      } else if (nome == "retangulo") {
        int x = 0, y = 0, l = 0, a = 0;
        unsigned long cor = 0;
        cmd >> x >> y >> l >> a >> std::hex >> cor;
        g.Retangulo(x, y, l, a, cor);
      } else if (nome == "monitor") {
        std::string rotulo;
        int x = 0, y = 0, l = 0, a = 0, principal = 0;
        cmd >> rotulo >> x >> y >> l >> a >> principal;
        std::cout << comum::EscreverJSON(comum::JsonOrdenado{
                         {"evento", "monitores"}, {"n", novoMonitor(rotulo, x, y, l, a, principal != 0)}})
                  << std::endl;
        continue;
      } else {
        continue;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      std::cout << comum::EscreverJSON(comum::JsonOrdenado{{"evento", "pintado"}, {"t_ms", ms.count()}})
                << std::endl;
    }
    for (const auto& e : g.Receber(1, std::chrono::milliseconds(100))) {
      comum::JsonOrdenado j;
      if (e.tipo == MotionNotify) {
        j = {{"evento", "mover"}, {"x", e.x}, {"y", e.y}};
      } else if (e.tipo == ButtonPress || e.tipo == ButtonRelease) {
        j = {{"evento", "botao"}, {"botao", e.botao}, {"aperta", e.tipo == ButtonPress}};
      } else {
        const char* nome = XKeysymToString(e.simbolo);
        j = {{"evento", "tecla"}, {"simbolo", nome ? nome : ""}, {"aperta", e.tipo == KeyPress}};
      }
      std::cout << comum::EscreverJSON(j) << std::endl;
    }
  }
}
