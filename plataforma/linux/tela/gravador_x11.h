// A small X client that records the input it receives: a window over the
// whole screen that takes the focus. For tests and benchmarks of injection.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

namespace plataforma::linux_x11 {

struct EventoGravado {
  int tipo = 0;  // MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease
  int x = 0, y = 0;
  unsigned botao = 0;
  unsigned long simbolo = 0;  // keysym as the client reads it (modifiers applied)
  unsigned estado = 0;
};

class GravadorX11 {
 public:
  GravadorX11() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    int s = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask | ExposureMask;
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XEvent e;
    esperar([&] { return XCheckTypedWindowEvent(d_, w_, MapNotify, &e); }, std::chrono::seconds(5));
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~GravadorX11() {
    if (d_) XCloseDisplay(d_);
  }
  bool Ok() const { return d_ != nullptr; }

  // Paints the window `fundo` with a `marca` block over its middle third,
  // so that a picture of the screen shows this window (again after every
  // exposure, while Receber runs).
  void Pintar(unsigned long fundo, unsigned long marca) {
    fundo_ = fundo;
    marca_ = marca;
    pintado_ = true;
    int s = DefaultScreen(d_);
    int l = DisplayWidth(d_, s), a = DisplayHeight(d_, s);
    GC gc = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc, fundo);
    XFillRectangle(d_, w_, gc, 0, 0, l, a);
    XSetForeground(d_, gc, marca);
    XFillRectangle(d_, w_, gc, l / 3, a / 3, l / 3, a / 3);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  void Retangulo(int x, int y, int l, int a, unsigned long cor) {
    GC gc = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc, cor);
    XFillRectangle(d_, w_, gc, x, y, l, a);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  // Events received until `n` have arrived or the time runs out.
  std::vector<EventoGravado> Receber(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(3)) {
    std::vector<EventoGravado> r;
    esperar(
        [&] {
          while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == Expose) {
              if (pintado_ && e.xexpose.count == 0) Pintar(fundo_, marca_);
              continue;
            }
            EventoGravado g;
            g.tipo = e.type;
            if (e.type == MotionNotify) {
              g.x = e.xmotion.x_root;
              g.y = e.xmotion.y_root;
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
              g.botao = e.xbutton.button;
            } else if (e.type == KeyPress || e.type == KeyRelease) {
              char buf[16];
              KeySym s = NoSymbol;
              XLookupString(&e.xkey, buf, sizeof buf, &s, nullptr);
              g.simbolo = s;
              g.estado = e.xkey.state;
            } else {
              continue;
            }
            r.push_back(g);
          }
          return r.size() >= n;
        },
        limite);
    return r;
  }

  // Every pending event, after a quiet moment.
  std::vector<EventoGravado> Tudo() { return Receber(SIZE_MAX, std::chrono::milliseconds(300)); }

 private:
  template <class F>
  bool esperar(F pronto, std::chrono::milliseconds limite) {
    auto fim = std::chrono::steady_clock::now() + limite;
    while (!pronto()) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (falta.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(falta.count(), 20)));
    }
    return true;
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  bool pintado_ = false;
  unsigned long fundo_ = 0, marca_ = 0;
};

}  // namespace plataforma::linux_x11
