// The web-view host: one native top-level window holding an embedded browser
// view that shows the program's own pages.
//
// The view serves a folder of pages under one exact page origin
// ("https://" + host) and admits nothing else: every navigation is offered to
// `aoNavegar` (main frame and sub-frames alike), new windows never open and
// files dropped from outside are not opened. A script given in `script` runs
// at the creation of every document of the main frame, before the page's own
// scripts. The page sees a `chrome.webview` object (postMessage and "message"
// events) only in the main frame at the page origin; `aoMensagem` receives
// only what such a page sent.
//
// Threads. `Nova`, `Rodar` and every method except `Acordar` run on the thread
// that created the view (the UI thread), and every callback is called there.
// `Acordar` may be called from any thread: it makes the UI thread call
// `aoAcordar` soon (several calls may be merged into one).
//
// Lifetime. The view lives from `Nova` until it is destroyed; `Rodar` returns
// when the window has been closed (by the user or by `Fechar`). Callbacks are
// never called after `Rodar` has returned.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comum/erro.h"

namespace plataforma {

struct Retangulo {
  int32_t esquerda = 0, topo = 0, direita = 0, base = 0;
  int32_t largura() const { return direita - esquerda; }
  int32_t altura() const { return base - topo; }
};

struct Geometria {
  int32_t x = 0, y = 0, largura = 0, altura = 0;
  bool temPosicao = false;  // false: the system places the window
};

// Key of the system key capture, with Windows virtual-key codes: 9 Tab (with
// Alt), 27 Escape (with Alt or Ctrl), 91/92 left/right Windows (Super) key.
struct TeclaDoSistema {
  uint32_t vk = 0;
  bool aperta = false;
  bool estendida = false;
};

struct OpcoesVisao {
  std::string titulo;
  std::string hostPaginas;              // the page origin is "https://" + hostPaginas
  std::filesystem::path pastaPaginas;   // served under the page origin
  std::filesystem::path pastaDados;     // the view's data folder (profile, storage)
  bool devTools = false;                // context menu, developer tools, browser keys
  // The program's own trusted roots (PEM): a server whose certificate chains
  // to one of them and names its host is trusted too (our relay, with the
  // development CA in development builds).
  std::string raizesPEM;
  std::string script;                   // run at document creation; "" for none
  std::string caminhoInicial;           // e.g. "/index.html"
  // The size rule of the window, in physical pixels, from the work area of
  // the primary screen and its DPI.
  std::function<Geometria(Retangulo area, uint32_t dpi)> geometria;
  // Whether a navigation to this address may go on.
  std::function<bool(std::string_view url)> aoNavegar;
  // A message of the page (main frame, page origin).
  std::function<void(std::string msg)> aoMensagem;
  // The page's script listens: messages posted from now on are received.
  std::function<void()> aoPronta;
  // A new document started in the main frame: it does not listen yet.
  std::function<void()> aoSairPagina;
  // Called on the UI thread after `Acordar`.
  std::function<void()> aoAcordar;
  // A captured system key (see CapturarTeclas).
  std::function<void(TeclaDoSistema)> aoTecla;
  // Tests only: also capture keys typed through the X test extension.
  bool aceitarTeclasSinteticas = false;
};

class Visao {
 public:
  virtual ~Visao() = default;

  // Creates and shows the window and its view and starts loading
  // `caminhoInicial`. Errors carry the system's own text.
  static comum::Resultado<std::unique_ptr<Visao>> Nova(OpcoesVisao opcoes);
  // Shows `texto` in a modal error box titled "Telvo" and waits until the
  // user closes it.
  static void Avisar(std::string_view texto);

  // Runs the window's message loop until the window is closed; returns 0.
  virtual int Rodar() = 0;
  // Posts one text to the page (a "message" event whose data is the text).
  virtual void Postar(const std::string& msg) = 0;
  // Any thread: schedule `aoAcordar` on the UI thread.
  virtual void Acordar() = 0;
  // Full screen on the window's screen; leaving restores the exact previous
  // geometry and state. Asking for the current state does nothing.
  virtual void PorTelaCheia(bool cheia) = 0;
  virtual bool EmTelaCheia() const = 0;
  // While on and the window is active, Alt+Tab, Alt/Ctrl+Esc and the Super
  // keys go to `aoTecla` instead of the system or the page. Keys synthesised
  // by another program are never captured.
  virtual void CapturarTeclas(bool capturar) = 0;
  virtual void Fechar() = 0;
  // Any thread: shows the window again if it was minimised and puts it above
  // the others (a question on it waits for an answer).
  virtual void TrazerParaFrente() = 0;
  // The window's current geometry (for tests and diagnostics).
  virtual Geometria GeometriaAtual() const = 0;
};

}  // namespace plataforma
