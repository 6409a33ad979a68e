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
// (wall-clock milliseconds). It runs until standard input closes.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "comum/json.h"
#include "gravador_x11.h"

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
