#include "cortina_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/log.h"
#include "dispositivos_xi.h"
#include "latin1.h"
#include "tela/privacidade.h"
#include "vigia_cortina.h"

namespace plataforma::linux_x11 {
namespace {

using comum::Erro;

// Protocol errors (a kept window that is gone, a device unplugged between
// listing and switching) are not fatal to the agent.
int aoErroX(Display*, XErrorEvent*) { return 0; }

struct Area {
  int x, y, l, a;
};

std::vector<Area> monitores(Display* dpy, Window raiz) {
  std::vector<Area> r;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, raiz, True, &n);
  for (int i = 0; m && i < n; i++) r.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
  if (m) XRRFreeMonitors(m);
  if (r.empty()) {
    int s = DefaultScreen(dpy);
    if (DisplayWidth(dpy, s) > 0) r.push_back({0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)});
  }
  return r;
}

Erro possivel(Display* dpy) {
  int ev = 0, er = 0;
  if (!XCompositeQueryExtension(dpy, &ev, &er))
    return Erro("a tela X não tem Composite: a captura não veria por baixo da cortina");
  int maior = 0, menor = 0;
  if (!XFixesQueryExtension(dpy, &ev, &er) || !XFixesQueryVersion(dpy, &maior, &menor) || maior < 2)
    return Erro("a tela X não tem XFixes 2: a cortina bloquearia os cliques do técnico");
  if (!XShapeQueryExtension(dpy, &ev, &er)) return Erro("a tela X não tem SHAPE");
  return TemXInput2(dpy);
}

Erro semWayland() {
  const char* tipo = std::getenv("XDG_SESSION_TYPE");
  if ((tipo && std::string(tipo) == "wayland") || std::getenv("WAYLAND_DISPLAY"))
    return Erro("o modo privacidade não funciona numa sessão Wayland");
  return {};
}

class CortinaX11 : public Privacidade {
 public:
  ~CortinaX11() override { Fechar(); }

  static comum::Resultado<std::unique_ptr<Privacidade>> Nova(const std::vector<uint64_t>& acima,
                                                           const std::string& texto) {
    if (auto e = semWayland()) return e;
    XSetErrorHandler(aoErroX);
    std::unique_ptr<CortinaX11> c(new CortinaX11());
    c->dpy_ = XOpenDisplay(nullptr);
    if (!c->dpy_) return Erro("não consegui abrir a tela X (DISPLAY)");
    if (auto e = possivel(c->dpy_)) return e;
    c->raiz_ = DefaultRootWindow(c->dpy_);
    c->areas_ = monitores(c->dpy_, c->raiz_);
    if (c->areas_.empty()) return Erro("sem monitores para a cortina");
    for (auto w : acima)
      if (w) c->acima_.push_back(static_cast<Window>(w));
    c->texto_ = utf8ParaLatin1(texto);  // the core fonts speak Latin-1; Portuguese fits
    auto caminho = CaminhoEstadoCortina(NomeDaTela(c->dpy_));
    if (!caminho) return comum::Envolver("sem pasta para o estado da cortina", caminho.Falha());
    c->caminho_ = *caminho;
    if (auto e = c->construir()) return e;
    auto v = IniciarVigiaCortina();
    if (!v) return v.Falha();
    c->vigia_ = *v;
    c->acordar_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->acordar_ < 0) return Erro("eventfd da cortina falhou");
    c->laco_ = std::thread([p = c.get()] { p->laco(); });
    return std::unique_ptr<Privacidade>(std::move(c));
  }

  Erro Ligar(bool sim) override { return pedir(sim ? Pedido::Ligar : Pedido::Desligar); }

  void Fechar() override {
    std::lock_guard l(fechaMu_);
    if (!laco_.joinable()) {
      liberar();
      return;
    }
    (void)pedir(Pedido::Fechar);
    laco_.join();
    liberar();
  }

 private:
  enum class Pedido { Ligar, Desligar, Fechar };
  struct Item {
    Pedido p;
    std::promise<Erro> r;
  };

  CortinaX11() = default;

  Erro pedir(Pedido p) {
    std::future<Erro> f;
    {
      std::lock_guard l(mu_);
      if (fechada_) return Erro("cortina fechada");
      if (p == Pedido::Fechar) fechada_ = true;
      fila_.push_back(Item{p, {}});
      f = fila_.back().r.get_future();
    }
    uint64_t um = 1;
    (void)!::write(acordar_, &um, sizeof um);
    return f.get();
  }

  Erro construir() {
    int s = DefaultScreen(dpy_);
    for (const char* nome : {"-*-helvetica-bold-r-normal--24-*-*-*-*-*-iso8859-1",
                             "-*-dejavu sans-bold-r-normal--24-*-*-*-*-*-iso8859-1",
                             "-misc-fixed-bold-r-normal--18-*-*-*-*-*-iso8859-1",
                             "-misc-fixed-medium-r-normal--20-*-*-*-*-*-iso8859-1", "fixed"}) {
      if ((fonte_ = XLoadQueryFont(dpy_, nome))) break;
    }
    marca_ = XInternAtom(dpy_, kPropriedadeCortina, False);
    XSetWindowAttributes at{};
    at.override_redirect = True;
    at.background_pixel = BlackPixel(dpy_, s);
    at.event_mask = ExposureMask;
    XserverRegion vazia = XFixesCreateRegion(dpy_, nullptr, 0);
    for (const auto& a : areas_) {
      Window w = XCreateWindow(dpy_, raiz_, a.x, a.y, static_cast<unsigned>(a.l),
                               static_cast<unsigned>(a.a), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &at);
      if (!w) {
        XFixesDestroyRegion(dpy_, vazia);
        return Erro("cortina não abriu num monitor");
      }
      XFixesSetWindowShapeRegion(dpy_, w, ShapeInput, 0, 0, vazia);
      XStoreName(dpy_, w, "Telvo: modo privacidade");
      cortinas_.push_back(w);
    }
    XFixesDestroyRegion(dpy_, vazia);
    gc_ = XCreateGC(dpy_, raiz_, 0, nullptr);
    XSetForeground(dpy_, gc_, WhitePixel(dpy_, s));
    if (fonte_) XSetFont(dpy_, gc_, fonte_->fid);
    // New top-level windows are put back beneath the curtain at once.
    XSelectInput(dpy_, raiz_, SubstructureNotifyMask);
    XSync(dpy_, False);
    return {};
  }

  void laco() {
    using Relogio = std::chrono::steady_clock;
    auto proximo = Relogio::now() + std::chrono::seconds(1);
    for (;;) {
      std::deque<Item> fila;
      {
        std::lock_guard l(mu_);
        fila.swap(fila_);
      }
      for (auto& it : fila) {
        if (it.p == Pedido::Fechar) {
          (void)desligar();
          desmontar();
          it.r.set_value({});
          return;
        }
        it.r.set_value(it.p == Pedido::Ligar ? ligar() : desligar());
      }
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0) pintar(ev.xexpose.window);
        if (ev.type == MapNotify && ligada_ && !nossa(ev.xmap.window)) porCima();
      }
      auto agora = Relogio::now();
      if (agora >= proximo) {
        proximo = agora + std::chrono::seconds(1);
        if (ligada_) reafirmar();
      }
      int espera = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(proximo - agora).count());
      pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {acordar_, POLLIN, 0}};
      XFlush(dpy_);
      ::poll(p, 2, std::max(0, espera));
      if (p[1].revents) {
        uint64_t v;
        (void)!::read(acordar_, &v, sizeof v);
      }
    }
  }

  bool nossa(Window w) const {
    return std::find(cortinas_.begin(), cortinas_.end(), w) != cortinas_.end() ||
           std::find(acima_.begin(), acima_.end(), w) != acima_.end();
  }

  void porCima() {
    for (Window w : cortinas_) XRaiseWindow(dpy_, w);
    for (Window w : acima_) XRaiseWindow(dpy_, w);
  }

  // Switches off the local devices not yet off, recording them first. The
  // record is written at least once per "on", so that whoever restores also
  // finds the root mark to remove.
  Erro desligarDispositivos(bool gravarSempre) {
    auto novos = tela::EscolherParaDesligar(ListarDispositivos(dpy_));
    if (novos.empty() && !gravarSempre) return {};
    tela::EstadoCortina e = estado_;
    e.tela = NomeDaTela(dpy_);
    e.pid = static_cast<int>(::getpid());
    for (const auto& d : novos) {
      tela::EstadoCortina::Desligado x{d.id, d.nome};
      if (std::find(e.desligados.begin(), e.desligados.end(), x) == e.desligados.end())
        e.desligados.push_back(x);
    }
    if (auto err = GravarEstadoCortina(caminho_, e))
      return comum::Envolver("não consegui gravar o estado da cortina", err);
    estado_ = e;
    gravado_ = true;
    for (const auto& d : novos)
      if (auto err = LigarDispositivo(dpy_, d.id, false)) return err;
    return {};
  }

  Erro ligar() {
    if (ligada_) {
      porCima();
      return desligarDispositivos(false);
    }
    // The helper learns to capture beneath before the curtain shows.
    std::vector<unsigned long> ids(cortinas_.begin(), cortinas_.end());
    XChangeProperty(dpy_, raiz_, marca_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    for (Window w : cortinas_) XMapRaised(dpy_, w);
    for (Window w : acima_) XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
    ligada_ = true;
    if (auto e = desligarDispositivos(true)) {
      (void)desligar();
      return e;
    }
    comum::Log("", "modo privacidade ligado");
    return {};
  }

  void reafirmar() {
    porCima();
    if (auto e = desligarDispositivos(false)) comum::Logf("", "cortina: %v", e);
  }

  Erro desligar() {
    Erro ultimo;
    if (ligada_) {
      for (Window w : cortinas_) XUnmapWindow(dpy_, w);
      XDeleteProperty(dpy_, raiz_, marca_);
      XSync(dpy_, False);
      ligada_ = false;
      comum::Log("", "modo privacidade desligado");
    }
    if (gravado_) {
      ultimo = RestaurarDeEstado(dpy_, caminho_);
      estado_ = {};
      gravado_ = !!ultimo;
    }
    return ultimo;
  }

  void desmontar() {
    for (Window w : cortinas_) XDestroyWindow(dpy_, w);
    cortinas_.clear();
    if (gc_) XFreeGC(dpy_, gc_);
    gc_ = nullptr;
    if (fonte_) XFreeFont(dpy_, fonte_);
    fonte_ = nullptr;
    XSync(dpy_, False);
  }

  // Black with the notice in white, word-wrapped and centred, 80 pixels of
  // margin on each side.
  void pintar(Window w) {
    auto i = std::find(cortinas_.begin(), cortinas_.end(), w) - cortinas_.begin();
    if (i >= static_cast<long>(areas_.size()) || texto_.empty() || !fonte_) return;
    const Area& a = areas_[i];
    const int largura = std::max(1, a.l - 160);
    std::vector<std::string> linhas;
    std::string linha;
    size_t p = 0;
    while (p < texto_.size()) {
      size_t q = texto_.find(' ', p);
      if (q == std::string::npos) q = texto_.size();
      std::string palavra = texto_.substr(p, q - p);
      std::string tentativa = linha.empty() ? palavra : linha + " " + palavra;
      if (!linha.empty() && XTextWidth(fonte_, tentativa.c_str(), static_cast<int>(tentativa.size())) > largura) {
        linhas.push_back(linha);
        linha = palavra;
      } else {
        linha = tentativa;
      }
      p = q + 1;
    }
    if (!linha.empty()) linhas.push_back(linha);
    const int alturaLinha = fonte_->ascent + fonte_->descent;
    int y = std::max(0, (a.a - alturaLinha * static_cast<int>(linhas.size())) / 2) + fonte_->ascent;
    for (const auto& l : linhas) {
      int lw = XTextWidth(fonte_, l.c_str(), static_cast<int>(l.size()));
      XDrawString(dpy_, w, gc_, std::max(80, (a.l - lw) / 2), y, l.c_str(), static_cast<int>(l.size()));
      y += alturaLinha;
    }
  }

  void liberar() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    PararVigiaCortina(vigia_);
    if (acordar_ >= 0) ::close(acordar_);
    acordar_ = -1;
  }

  Display* dpy_ = nullptr;
  Window raiz_ = 0;
  Atom marca_ = None;
  std::vector<Area> areas_;
  std::vector<Window> cortinas_;
  std::vector<Window> acima_;
  std::string texto_;
  XFontStruct* fonte_ = nullptr;
  GC gc_ = nullptr;
  std::filesystem::path caminho_;
  tela::EstadoCortina estado_;  // what is off now (thread only)
  bool ligada_ = false;         // thread only
  bool gravado_ = false;        // the state file is ours to restore (thread only)
  Vigia vigia_;
  int acordar_ = -1;
  std::mutex mu_;
  bool fechada_ = false;
  std::deque<Item> fila_;
  std::mutex fechaMu_;
  std::thread laco_;
};

}  // namespace

comum::Resultado<std::unique_ptr<Privacidade>> NovaCortinaX11(const std::vector<uint64_t>& acima,
                                                             const std::string& texto) {
  return CortinaX11::Nova(acima, texto);
}

Erro CortinaPossivelX11() {
  if (auto e = semWayland()) return e;
  XSetErrorHandler(aoErroX);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return Erro("não consegui abrir a tela X (DISPLAY)");
  Erro e = possivel(dpy);
  XCloseDisplay(dpy);
  return e;
}

}  // namespace plataforma::linux_x11

namespace plataforma {

comum::Erro PrivacidadePossivel() { return linux_x11::CortinaPossivelX11(); }

comum::Resultado<std::unique_ptr<Privacidade>> NovaPrivacidade(const std::vector<uint64_t>& acima,
                                                              const std::string& texto) {
  return linux_x11::NovaCortinaX11(acima, texto);
}

comum::Erro RestaurarPrivacidadeAbandonada() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};  // no display: nothing of ours can be off there
  comum::Erro r;
  auto caminho = linux_x11::CaminhoEstadoCortina(linux_x11::NomeDaTela(dpy));
  if (!caminho) {
    r = caminho.Falha();
  } else if (auto b = comum::LerArquivo(*caminho, 1 << 20)) {
    auto e = tela::LerEstadoCortina(std::string(b->begin(), b->end()));
    // A curtain of a process that still runs is its own business.
    bool vivo = e && e->pid > 0 && e->pid != ::getpid() && ::kill(e->pid, 0) == 0;
    if (!vivo) r = linux_x11::RestaurarDeEstado(dpy, *caminho);
  }
  XCloseDisplay(dpy);
  return r;
}

}  // namespace plataforma
