// The recording X client for the agent's end-to-end tests: a window over the
// whole screen, painted so that the technician's picture shows it, that
// prints every input event it receives as one JSON line:
//   {"evento":"pronto","l":W,"a":H}
//   {"evento":"mover","x","y"} {"evento":"botao","botao","aperta"}
//   {"evento":"tecla","simbolo","aperta"}
// Lines on standard input repaint it (benchmarks of screen change to picture):
//   "pintar FUNDO MARCA"   the whole window (colours as RRGGBB hex)
//   "retangulo X Y L A COR" one rectangle
// each answered, once the X server has it, with {"evento":"pintado","t_ms"}
// (wall-clock milliseconds), and "monitor NOME X Y L A PRINCIPAL(0|1)" adds a
// RandR monitor without an output (a second monitor on a single-output
// Xvfb), answered with {"evento":"monitores","n"}. It runs until standard
// input closes.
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
        g.Pintar(fundo, marca);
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
