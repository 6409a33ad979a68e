// The CLIPBOARD selection of an X display, as text.
//
// Two connections: one reads (converting the selection into a property of
// our window, following INCR transfers) and counts owner changes through
// XFixes; the other belongs to a thread that owns the selection after
// Escrever or OferecerArquivos and answers other programs' requests for it.
// Requests to that thread go through a pipe, so each connection is used by
// one thread only.
//
// Offered files are a text/uri-list (and GNOME's copied-files form) whose
// files are made only when a program asks for them: the request waits while
// a worker thread runs the offer's `materializar`, and every request that
// came meanwhile is answered when it ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "comum/formatar.h"
#include "latin1.h"
#include "plataforma/area.h"

namespace plataforma {
namespace {

using namespace std::chrono_literals;
using linux_x11::latin1ParaUtf8;
using linux_x11::utf8ParaLatin1;
constexpr auto kEsperaDono = 1500ms;

struct Atomos {
  Atom clipboard, utf8, targets, texto, textoPlano, incr, prop, uris, gnome;
  explicit Atomos(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        texto(XInternAtom(d, "TEXT", False)),
        textoPlano(XInternAtom(d, "text/plain;charset=utf-8", False)),
        incr(XInternAtom(d, "INCR", False)),
        prop(XInternAtom(d, "TELVO_AREA", False)),
        uris(XInternAtom(d, "text/uri-list", False)),
        gnome(XInternAtom(d, "x-special/gnome-copied-files", False)) {}
};

// Waits until `pronto` finds its event or the time runs out.
template <class F>
bool esperarEvento(Display* d, std::chrono::milliseconds limite, F pronto) {
  auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (pronto()) return true;
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
    if (falta <= 0ms) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(falta.count(), 50)));
  }
}


class AreaX11 : public AreaTexto {
 public:
  AreaX11(Display* leitor, Display* dono)
      : dl_(leitor), dd_(dono), al_(leitor), ad_(dono) {
    wl_ = XCreateSimpleWindow(dl_, DefaultRootWindow(dl_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dl_, wl_, PropertyChangeMask);
    int erro = 0;
    temFixes_ = XFixesQueryExtension(dl_, &eventoFixes_, &erro);
    if (temFixes_) XFixesSelectSelectionInput(dl_, wl_, al_.clipboard, XFixesSetSelectionOwnerNotifyMask);
    wd_ = XCreateSimpleWindow(dd_, DefaultRootWindow(dd_), -10, -10, 1, 1, 0, 0, 0);
    XFlush(dl_);
    XFlush(dd_);
    if (::pipe2(tubo_, O_CLOEXEC | O_NONBLOCK) != 0) tubo_[0] = tubo_[1] = -1;
    dono_ = std::thread([this] { servir(); });
  }

  ~AreaX11() override {
    parar_ = true;
    acordar();
    dono_.join();
    if (trabalhador_.joinable()) trabalhador_.join();
    ::close(tubo_[0]);
    ::close(tubo_[1]);
    XDestroyWindow(dd_, wd_);
    XCloseDisplay(dd_);
    XDestroyWindow(dl_, wl_);
    XCloseDisplay(dl_);
  }

  uint64_t Sequencia() override {
    std::lock_guard l(muLeitor_);
    if (!temFixes_) return 0;
    while (XPending(dl_)) {
      XEvent e;
      XNextEvent(dl_, &e);
      if (e.type == eventoFixes_ + XFixesSelectionNotify) seq_++;
    }
    return seq_;
  }

  comum::Resultado<std::string> Ler(size_t maximo) override {
    std::lock_guard l(muLeitor_);
    Window dono = XGetSelectionOwner(dl_, al_.clipboard);
    if (dono == None) return std::string();
    if (dono == wd_) {  // our own text
      std::lock_guard lt(muTexto_);
      return arquivos_ ? std::string() : texto_;
    }
    auto r = converter(al_.utf8, maximo);
    if (r.Ok() && !r->has_value()) {
      r = converter(XA_STRING, maximo);
      if (r.Ok() && r->has_value()) return latin1ParaUtf8(reinterpret_cast<const unsigned char*>((*r)->data()), (*r)->size());
    }
    if (!r.Ok()) return r.Falha();
    return r->value_or(std::string());
  }

  bool Nossa() override {
    std::lock_guard l(muLeitor_);
    return XGetSelectionOwner(dl_, al_.clipboard) == wd_;
  }

  comum::Resultado<std::vector<std::string>> LerArquivos() override {
    std::lock_guard l(muLeitor_);
    Window dono = XGetSelectionOwner(dl_, al_.clipboard);
    if (dono == None || dono == wd_) return std::vector<std::string>();
    auto r = converter(al_.uris, kMaxLista);
    if (!r.Ok()) return r.Falha();
    if (!r->has_value()) return std::vector<std::string>();
    return CaminhosDaLista(**r);
  }

  comum::Erro Escrever(const std::string& texto) override { return assumirCom(false, texto, nullptr); }

  comum::Erro OferecerArquivos(Materializar materializar) override {
    if (!materializar) return comum::Erro("nenhum item");
    return assumirCom(true, {}, std::move(materializar));
  }

 private:
  static constexpr size_t kMaxLista = 4 << 20;

  comum::Erro assumirCom(bool arquivos, std::string texto, Materializar m) {
    std::promise<bool> feito;
    auto futuro = feito.get_future();
    {
      std::lock_guard l(muTexto_);
      pendente_ = std::move(texto);
      pendenteArquivos_ = arquivos;
      pendenteMat_ = std::move(m);
      pedido_ = &feito;
    }
    acordar();
    if (futuro.wait_for(kEsperaDono) != std::future_status::ready || !futuro.get()) {
      std::lock_guard l(muTexto_);
      pedido_ = nullptr;
      return comum::Erro("não consegui ficar com a área de transferência");
    }
    return {};
  }

  void acordar() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(tubo_[1], &c, 1);
  }

  // Asks the owner for `alvo`; none when the owner has no such form.
  comum::Resultado<std::optional<std::string>> converter(Atom alvo, size_t maximo) {
    XDeleteProperty(dl_, wl_, al_.prop);
    XSync(dl_, False);
    XEvent velho;
    while (XCheckTypedWindowEvent(dl_, wl_, PropertyNotify, &velho)) {
    }
    XConvertSelection(dl_, al_.clipboard, alvo, al_.prop, wl_, CurrentTime);
    XFlush(dl_);
    XEvent e;
    if (!esperarEvento(dl_, kEsperaDono, [&] { return XCheckTypedWindowEvent(dl_, wl_, SelectionNotify, &e); })) {
      return comum::Erro("a área de transferência não respondeu");
    }
    if (e.xselection.property == None) return std::optional<std::string>();
    std::string dados;
    Atom tipo = None;
    if (!lerPropriedade(maximo, dados, tipo)) return comum::Erro("a área de transferência não respondeu");
    if (tipo != al_.incr) return std::optional<std::string>(std::move(dados));
    // Incremental transfer: our read deleted the property, which starts it;
    // from that deletion on, each new value of the property is a chunk and an
    // empty one ends it.
    dados.clear();
    XEvent apagou;
    if (!esperarEvento(dl_, kEsperaDono, [&] {
          return XCheckTypedWindowEvent(dl_, wl_, PropertyNotify, &apagou) && apagou.xproperty.atom == al_.prop &&
                 apagou.xproperty.state == PropertyDelete;
        })) {
      return comum::Erro("a área de transferência não respondeu");
    }
    for (;;) {
      XEvent ev;
      bool chegou = esperarEvento(dl_, kEsperaDono, [&] {
        return XCheckTypedWindowEvent(dl_, wl_, PropertyNotify, &ev) && ev.xproperty.atom == al_.prop &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (!chegou) return comum::Erro("a área de transferência não respondeu");
      std::string parte;
      if (!lerPropriedade(maximo, parte, tipo)) return comum::Erro("a área de transferência não respondeu");
      if (parte.empty()) break;
      dados += parte;
      if (dados.size() > maximo) {
        dados.resize(maximo + 1);
        break;
      }
    }
    return std::optional<std::string>(std::move(dados));
  }

  // Reads and deletes our property (at most maximo + 1 bytes).
  bool lerPropriedade(size_t maximo, std::string& dados, Atom& tipo) {
    int formato = 0;
    unsigned long n = 0, resto = 0;
    unsigned char* p = nullptr;
    long comprimento = static_cast<long>((maximo + 4) / 4 + 1);
    if (XGetWindowProperty(dl_, wl_, al_.prop, 0, comprimento, True, AnyPropertyType, &tipo, &formato, &n,
                           &resto, &p) != Success) {
      return false;
    }
    if (p) {
      dados.assign(reinterpret_cast<char*>(p), n * (formato / 8));
      XFree(p);
    }
    if (dados.size() > maximo) dados.resize(maximo + 1);
    return true;
  }

  void servir() {
    while (!parar_) {
      pollfd p[2] = {{ConnectionNumber(dd_), POLLIN, 0}, {tubo_[0], POLLIN, 0}};
      if (!XPending(dd_)) ::poll(p, 2, 200);
      char lixo[64];
      while (::read(tubo_[0], lixo, sizeof lixo) > 0) {
      }
      assumir();
      while (XPending(dd_)) {
        XEvent e;
        XNextEvent(dd_, &e);
        if (e.type == SelectionRequest) responder(e.xselectionrequest);
      }
      concluirArquivos();
    }
    for (const auto& r : esperando_) enviarArquivos(r, nullptr);
    esperando_.clear();
  }

  void assumir() {
    std::promise<bool>* pedido;
    {
      std::lock_guard l(muTexto_);
      pedido = std::exchange(pedido_, nullptr);
      if (!pedido) return;
    }
    XSetSelectionOwner(dd_, ad_.clipboard, wd_, CurrentTime);
    bool ok = XGetSelectionOwner(dd_, ad_.clipboard) == wd_;
    if (ok) {
      std::lock_guard l(muTexto_);
      texto_ = std::move(pendente_);
      arquivos_ = pendenteArquivos_;
      materializar_ = std::move(pendenteMat_);
      caminhos_.reset();
      geracao_++;
    }
    if (ok) {  // requests for the files of an older offer are refused
      for (const auto& r : esperando_) enviarArquivos(r, nullptr);
      esperando_.clear();
    }
    pedido->set_value(ok);
  }

  // Answers one request for the offered files: the list, or a refusal when
  // `caminhos` is none.
  void enviarArquivos(const XSelectionRequestEvent& r, const std::vector<std::string>* caminhos) {
    XSelectionEvent resposta = respostaPara(r);
    if (caminhos) {
      std::string lista = ListaDeEnderecos(*caminhos);
      if (r.target == ad_.gnome) {
        lista = "copy\n" + lista;
        while (!lista.empty() && (lista.back() == '\n' || lista.back() == '\r')) lista.pop_back();
        for (size_t i = 0; (i = lista.find("\r\n", i)) != std::string::npos;) lista.erase(i, 1);
      }
      XChangeProperty(dd_, r.requestor, resposta.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(lista.data()), static_cast<int>(lista.size()));
    } else {
      resposta.property = None;
    }
    XSendEvent(dd_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&resposta));
    XFlush(dd_);
  }

  // A paste asked for the files: answer at once when they exist, else wait
  // for the worker (starting it when idle).
  void pedirArquivos(const XSelectionRequestEvent& r) {
    std::lock_guard l(muTexto_);
    if (caminhos_) {
      auto c = *caminhos_;
      enviarArquivos(r, &c);
      return;
    }
    esperando_.push_back(r);
    if (!trabalhando_) iniciarTrabalho();
  }

  // Under muTexto_.
  void iniciarTrabalho() {
    if (trabalhador_.joinable()) trabalhador_.join();
    trabalhando_ = true;
    trabalhador_ = std::thread([this, m = materializar_, g = geracao_] {
      auto feito = m ? m() : comum::Resultado<std::vector<std::string>>(comum::Erro("nenhum item"));
      {
        std::lock_guard l(muTexto_);
        resultado_.emplace(g, std::move(feito));
      }
      acordar();
    });
  }

  // The worker ended: its paths go to the waiting requests; when it made an
  // offer that has since been replaced, the waiting requests (all for the
  // new offer) start a new worker.
  void concluirArquivos() {
    std::optional<std::pair<uint64_t, comum::Resultado<std::vector<std::string>>>> r;
    {
      std::lock_guard l(muTexto_);
      if (!resultado_) return;
      r = std::move(resultado_);
      resultado_.reset();
      trabalhando_ = false;
      if (r->first != geracao_) {
        if (!esperando_.empty()) iniciarTrabalho();
        return;
      }
      if (r->second.Ok()) caminhos_ = *r->second;
    }
    const std::vector<std::string>* c = r->second.Ok() ? &*r->second : nullptr;
    for (const auto& q : esperando_) enviarArquivos(q, c);
    esperando_.clear();
  }

  XSelectionEvent respostaPara(const XSelectionRequestEvent& r) {
    XSelectionEvent resposta{};
    resposta.type = SelectionNotify;
    resposta.requestor = r.requestor;
    resposta.selection = r.selection;
    resposta.target = r.target;
    resposta.time = r.time;
    resposta.property = r.property == None ? r.target : r.property;
    return resposta;
  }

  void responder(const XSelectionRequestEvent& r) {
    XSelectionEvent resposta = respostaPara(r);
    std::string texto;
    bool arquivos;
    {
      std::lock_guard l(muTexto_);
      texto = texto_;
      arquivos = arquivos_;
    }
    if (arquivos) {
      if (r.target == ad_.uris || r.target == ad_.gnome) return pedirArquivos(r);
      if (r.target == ad_.targets) {
        Atom alvos[] = {ad_.targets, ad_.uris, ad_.gnome};
        XChangeProperty(dd_, r.requestor, resposta.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(alvos), 3);
      } else {
        resposta.property = None;
      }
    } else if (r.target == ad_.targets) {
      Atom alvos[] = {ad_.targets, ad_.utf8, ad_.textoPlano, ad_.texto, XA_STRING};
      XChangeProperty(dd_, r.requestor, resposta.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(alvos), 5);
    } else if (r.target == ad_.utf8 || r.target == ad_.textoPlano || r.target == ad_.texto) {
      XChangeProperty(dd_, r.requestor, resposta.property, ad_.utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(texto.data()), static_cast<int>(texto.size()));
    } else if (r.target == XA_STRING) {
      std::string l1 = utf8ParaLatin1(texto);
      XChangeProperty(dd_, r.requestor, resposta.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(l1.data()), static_cast<int>(l1.size()));
    } else {
      resposta.property = None;
    }
    XSendEvent(dd_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&resposta));
    XFlush(dd_);
  }

  Display* dl_;
  Display* dd_;
  Atomos al_, ad_;
  Window wl_ = 0, wd_ = 0;
  std::mutex muLeitor_;
  bool temFixes_ = false;
  int eventoFixes_ = 0;
  uint64_t seq_ = 1;

  std::mutex muTexto_;
  std::string texto_, pendente_;
  bool arquivos_ = false, pendenteArquivos_ = false;
  Materializar materializar_, pendenteMat_;
  std::optional<std::vector<std::string>> caminhos_;
  uint64_t geracao_ = 0;
  std::promise<bool>* pedido_ = nullptr;
  // Files being made: the worker, its result, the requests waiting for it
  // (owner thread only).
  bool trabalhando_ = false;
  std::thread trabalhador_;
  std::optional<std::pair<uint64_t, comum::Resultado<std::vector<std::string>>>> resultado_;
  std::vector<XSelectionRequestEvent> esperando_;
  int tubo_[2] = {-1, -1};
  std::atomic<bool> parar_{false};
  std::thread dono_;
};

}  // namespace

comum::Resultado<std::unique_ptr<AreaTexto>> NovaAreaTexto() {
  // A program that asked for the clipboard may be gone when a slow answer
  // (files made on paste) reaches its window: that error is no reason to end.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* leitor = XOpenDisplay(nullptr);
  if (!leitor) return comum::Erro("não consegui abrir a tela do X (DISPLAY)");
  Display* dono = XOpenDisplay(nullptr);
  if (!dono) {
    XCloseDisplay(leitor);
    return comum::Erro("não consegui abrir a tela do X (DISPLAY)");
  }
  return std::unique_ptr<AreaTexto>(new AreaX11(leitor, dono));
}

}  // namespace plataforma
