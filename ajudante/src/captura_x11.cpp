#include "captura_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ajudante {

struct CapturaX11::Impl {
  Display* dpy = nullptr;
  Window raiz = 0;
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  bool anexado = false;
  int eventoDamage = 0;
  int eventoCursor = -1;
  bool temXfixes = false;
  // Beneath the curtain.
  bool podeCompor = false;  // Composite and RENDER are there
  Atom marca = None;
  std::vector<Window> cortinas;
  bool redirecionado = false;
  Pixmap quadro = 0;
  Picture destino = 0;
};

namespace {
// The curtain's mark on the root window (the agent's curtain writes it).
constexpr const char* kPropriedadeCortina = "_TELVO_CORTINA";
}  // namespace

namespace {
// X protocol errors (a capture outside a shrunken screen, for instance) are
// reported by the failing call instead of ending the process.
int aoErroX(Display*, XErrorEvent*) { return 0; }

// The whole screen, asked of the server (the display's cached size is stale
// after a RandR change).
Retangulo telaInteira(Display* dpy, Window raiz) {
  Window r;
  int x, y;
  unsigned l, a, borda, prof;
  if (XGetGeometry(dpy, raiz, &r, &x, &y, &l, &a, &borda, &prof))
    return {0, 0, static_cast<int>(l), static_cast<int>(a)};
  return {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

// Monitor `numero` in RandR's order (the agent lists them in the same order),
// the whole screen for kTodos, the primary monitor for any other number.
Retangulo monitorNumero(Display* dpy, Window raiz, int numero) {
  Retangulo r = telaInteira(dpy, raiz);
  if (numero == CapturaX11::kTodos) return r;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, raiz, True, &n);
  if (m && n > 0) {
    int escolhido = 0;
    for (int i = 0; i < n; i++)
      if (m[i].primary) escolhido = i;
    if (numero >= 0 && numero < n) escolhido = numero;
    r = {m[escolhido].x, m[escolhido].y, m[escolhido].width, m[escolhido].height};
  }
  if (m) XRRFreeMonitors(m);
  return r;
}
}  // namespace

std::unique_ptr<CapturaX11> CapturaX11::Abrir(const std::string& tela, std::string* erro,
                                              Retangulo area) {
  std::unique_ptr<CapturaX11> c(new CapturaX11());
  c->impl_ = std::make_unique<Impl>();
  auto& i = *c->impl_;
  XSetErrorHandler(aoErroX);
  i.dpy = XOpenDisplay(tela.empty() ? nullptr : tela.c_str());
  if (!i.dpy) {
    *erro = "não consegui abrir a tela X (DISPLAY)";
    return nullptr;
  }
  i.raiz = DefaultRootWindow(i.dpy);
  if (!XShmQueryExtension(i.dpy)) {
    *erro = "a tela X não tem MIT-SHM";
    return nullptr;
  }
  c->area_ = area.largura > 0 ? area : monitorNumero(i.dpy, i.raiz, -1);
  if (!c->prepararImagem(erro)) return nullptr;
  int base = 0, baseErro = 0;
  if (XDamageQueryExtension(i.dpy, &base, &baseErro)) {
    i.eventoDamage = base + XDamageNotify;
    c->damage_ = XDamageCreate(i.dpy, i.raiz, XDamageReportNonEmpty);
  }
  if (XFixesQueryExtension(i.dpy, &base, &baseErro)) {
    i.temXfixes = true;
    i.eventoCursor = base + XFixesCursorNotify;
    XFixesSelectCursorInput(i.dpy, i.raiz, XFixesDisplayCursorNotifyMask);
  }
  int ev = 0, er = 0;
  i.podeCompor = XCompositeQueryExtension(i.dpy, &ev, &er) && XRenderQueryExtension(i.dpy, &ev, &er);
  i.marca = XInternAtom(i.dpy, kPropriedadeCortina, False);
  XSelectInput(i.dpy, i.raiz, PropertyChangeMask);
  c->lerCortinas();
  XSync(i.dpy, False);
  return c;
}

bool CapturaX11::TemDamage() const { return damage_ != 0 && !PorBaixo(); }
bool CapturaX11::PorBaixo() const { return impl_->podeCompor && !impl_->cortinas.empty(); }

void CapturaX11::lerCortinas() {
  auto& i = *impl_;
  std::vector<Window> novas;
  Atom tipo = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* dados = nullptr;
  if (XGetWindowProperty(i.dpy, i.raiz, i.marca, 0, 64, False, XA_WINDOW, &tipo, &formato, &n, &resto,
                         &dados) == Success &&
      tipo == XA_WINDOW && formato == 32) {
    auto* ws = reinterpret_cast<unsigned long*>(dados);
    novas.assign(ws, ws + n);
  }
  if (dados) XFree(dados);
  bool antes = PorBaixo();
  i.cortinas = std::move(novas);
  if (antes != PorBaixo()) std::fprintf(stderr, PorBaixo() ? "capturando por baixo da cortina\n"
                                                            : "cortina recolhida\n");
  if (!PorBaixo()) largarComposicao();
  dano_ = true;
}

void CapturaX11::largarComposicao() {
  auto& i = *impl_;
  if (i.destino) XRenderFreePicture(i.dpy, i.destino);
  if (i.quadro) XFreePixmap(i.dpy, i.quadro);
  i.destino = 0;
  i.quadro = 0;
  if (i.redirecionado) XCompositeUnredirectSubwindows(i.dpy, i.raiz, CompositeRedirectAutomatic);
  i.redirecionado = false;
}

// The top-level windows, bottom to top, without the curtains, composed onto
// black, then read into the shared image.
bool CapturaX11::capturarPorBaixo() {
  auto& i = *impl_;
  int tela = DefaultScreen(i.dpy);
  if (!i.redirecionado) {
    XCompositeRedirectSubwindows(i.dpy, i.raiz, CompositeRedirectAutomatic);
    i.redirecionado = true;
  }
  if (!i.quadro) {
    i.quadro = XCreatePixmap(i.dpy, i.raiz, area_.largura, area_.altura, DefaultDepth(i.dpy, tela));
    XRenderPictFormat* f = XRenderFindVisualFormat(i.dpy, DefaultVisual(i.dpy, tela));
    if (!f) return false;
    i.destino = XRenderCreatePicture(i.dpy, i.quadro, f, 0, nullptr);
  }
  XRenderColor preto{0, 0, 0, 0xFFFF};
  XRenderFillRectangle(i.dpy, PictOpSrc, i.destino, &preto, 0, 0, area_.largura, area_.altura);
  Window r = 0, pai = 0;
  Window* filhos = nullptr;
  unsigned n = 0;
  if (!XQueryTree(i.dpy, i.raiz, &r, &pai, &filhos, &n)) return false;
  for (unsigned k = 0; k < n; k++) {
    Window w = filhos[k];
    if (std::find(i.cortinas.begin(), i.cortinas.end(), w) != i.cortinas.end()) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(i.dpy, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
    XRenderPictFormat* f = XRenderFindVisualFormat(i.dpy, a.visual);
    if (!f) continue;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    Picture p = XRenderCreatePicture(i.dpy, w, f, CPSubwindowMode, &pa);
    bool alfa = f->type == PictTypeDirect && f->direct.alphaMask;
    XRenderComposite(i.dpy, alfa ? PictOpOver : PictOpSrc, p, None, i.destino, 0, 0, 0, 0,
                     a.x + a.border_width - area_.x, a.y + a.border_width - area_.y,
                     static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
    XRenderFreePicture(i.dpy, p);
  }
  if (filhos) XFree(filhos);
  return XShmGetImage(i.dpy, i.quadro, i.img, 0, 0, AllPlanes);
}

bool CapturaX11::prepararImagem(std::string* erro) {
  auto& i = *impl_;
  int tela = DefaultScreen(i.dpy);
  i.img = XShmCreateImage(i.dpy, DefaultVisual(i.dpy, tela), DefaultDepth(i.dpy, tela), ZPixmap,
                          nullptr, &i.shm, area_.largura, area_.altura);
  if (!i.img) {
    *erro = "XShmCreateImage falhou";
    return false;
  }
  if (i.img->bits_per_pixel != 32) {
    *erro = "só sei capturar telas de 32 bits por pixel";
    return false;
  }
  i.shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(i.img->bytes_per_line) * i.img->height,
                       IPC_CREAT | 0600);
  if (i.shm.shmid < 0) {
    *erro = "shmget falhou";
    return false;
  }
  i.shm.shmaddr = i.img->data = static_cast<char*>(shmat(i.shm.shmid, nullptr, 0));
  i.shm.readOnly = False;
  if (i.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(i.shm.shmid, IPC_RMID, nullptr);
    *erro = "shmat falhou";
    return false;
  }
  if (!XShmAttach(i.dpy, &i.shm)) {
    *erro = "XShmAttach falhou";
    return false;
  }
  XSync(i.dpy, False);
  i.anexado = true;
  // Marked for removal now: it goes away with the last detach, even if we die.
  shmctl(i.shm.shmid, IPC_RMID, nullptr);
  return true;
}

void CapturaX11::liberarImagem() {
  auto& i = *impl_;
  if (i.anexado) XShmDetach(i.dpy, &i.shm);
  if (i.img) {
    i.img->data = nullptr;
    XDestroyImage(i.img);
  }
  if (i.shm.shmaddr && i.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(i.shm.shmaddr);
  i.img = nullptr;
  i.shm = {};
  i.anexado = false;
}

CapturaX11::~CapturaX11() {
  if (!impl_) return;
  if (impl_->dpy) {
    largarComposicao();
    liberarImagem();
    if (damage_) XDamageDestroy(impl_->dpy, damage_);
    XCloseDisplay(impl_->dpy);
  }
}

int CapturaX11::Fd() const { return ConnectionNumber(impl_->dpy); }

bool CapturaX11::LerEventos() {
  auto& i = *impl_;
  while (XPending(i.dpy)) {
    XEvent ev;
    XNextEvent(i.dpy, &ev);
    if (damage_ && ev.type == i.eventoDamage) dano_ = true;
    if (ev.type == i.eventoCursor) dano_ = true;  // the pointer's shape changed
    if (ev.type == PropertyNotify && ev.xproperty.atom == i.marca) lerCortinas();
  }
  return damage_ ? dano_ : true;
}

bool CapturaX11::Capturar() {
  auto& i = *impl_;
  if (damage_) {
    // Clear first: whatever is drawn after this point raises a new event.
    XDamageSubtract(i.dpy, damage_, None, None);
    dano_ = false;
  }
  if (PorBaixo()) return capturarPorBaixo();
  return XShmGetImage(i.dpy, i.raiz, i.img, area_.x, area_.y, AllPlanes);
}

const uint8_t* CapturaX11::Dados() const {
  return reinterpret_cast<const uint8_t*>(impl_->img->data);
}
int CapturaX11::Passo() const { return impl_->img->bytes_per_line; }

bool CapturaX11::PonteiroMexeu() {
  auto& i = *impl_;
  Window r, f;
  int x, y, wx, wy;
  unsigned m;
  if (!XQueryPointer(i.dpy, i.raiz, &r, &f, &x, &y, &wx, &wy, &m)) return false;
  bool mexeu = x != ultimoX_ || y != ultimoY_;
  ultimoX_ = x;
  ultimoY_ = y;
  return mexeu;
}

void CapturaX11::DesenharPonteiro() {
  auto& i = *impl_;
  if (!i.temXfixes || !i.img) return;
  XFixesCursorImage* c = XFixesGetCursorImage(i.dpy);
  if (!c) return;
  ultimoX_ = c->x;
  ultimoY_ = c->y;
  const int x0 = c->x - c->xhot - area_.x, y0 = c->y - c->yhot - area_.y;
  auto* base = reinterpret_cast<uint8_t*>(i.img->data);
  for (int cy = 0; cy < c->height; cy++) {
    int y = y0 + cy;
    if (y < 0 || y >= area_.altura) continue;
    uint8_t* linha = base + static_cast<size_t>(y) * i.img->bytes_per_line;
    for (int cx = 0; cx < c->width; cx++) {
      int x = x0 + cx;
      if (x < 0 || x >= area_.largura) continue;
      // Premultiplied ARGB in the low 32 bits of an unsigned long.
      uint32_t p = static_cast<uint32_t>(c->pixels[cy * c->width + cx]);
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = linha + x * 4;  // B, G, R, X
      const uint32_t src[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
      for (int k = 0; k < 3; k++)
        d[k] = static_cast<uint8_t>(std::min<uint32_t>(255, src[k] + d[k] * (255 - a) / 255));
    }
  }
  XFree(c);
}

Retangulo CapturaX11::AreaDoMonitor(int numero) const {
  return monitorNumero(impl_->dpy, impl_->raiz, numero);
}

}  // namespace ajudante
