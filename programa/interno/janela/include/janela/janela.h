// The window of this process: one native window holding the web view that
// shows one of the program's pages, wired to the page bridge.
//
// `mostrarJanela` is the whole life of a window: it extracts the embedded
// pages into a private "telvo2-" folder (removed when it returns), adjusts
// the session page's security policy, opens the view under the page origin
// with the navigation guard, runs `script` at the creation of each document,
// arms the system-key capture for the session window and runs the message
// loop until the window closes. Failures are shown to the user in a message
// box and give exit code 1. Call it on the thread that will own the window
// (the UI thread), once per process.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "plataforma/visao.h"
#include "ponte/ponte.h"
#include "web/embutido.h"

namespace janela {

// `modoDaJanela`: the window this process shows ("sessao" until set).
void DefinirModoDaJanela(ponte::Janela modo);
ponte::Janela ModoDaJanela();

// Size and place of a new window from the work area and the DPI (0 counts as
// 96): 1100 x 760 scaled by dpi/96, at most nine tenths of the area,
// centred; no position when the area is empty.
plataforma::Geometria tamanhoInicial(plataforma::Retangulo area, uint32_t dpi);

// The navigation guard: only addresses that begin with the page origin
// followed by "/".
bool navegacaoPermitida(std::string_view url, std::string_view origem);

// A private folder holding the pages; removed with its content on
// destruction.
class PastaPaginas {
 public:
  PastaPaginas() = default;
  explicit PastaPaginas(std::filesystem::path p) : caminho_(std::move(p)) {}
  PastaPaginas(PastaPaginas&& o) noexcept : caminho_(std::move(o.caminho_)) { o.caminho_.clear(); }
  PastaPaginas& operator=(PastaPaginas&&) = delete;
  ~PastaPaginas();
  const std::filesystem::path& Caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

// Creates "telvo2-XXXXXX" under `pai` (0700) and writes every file there
// (folders 0700, files 0600); "index.html" goes through AjustarCSP with
// `reles`. Later lists replace files of earlier ones with the same path.
comum::Resultado<PastaPaginas> prepararPastaPaginas(
    const std::filesystem::path& pai, const std::vector<std::span<const web::ArquivoEmbutido>>& listas,
    const std::vector<std::string>& reles);

// The view's data folder: "WebView2" in this user's cache folder.
comum::Resultado<std::filesystem::path> pastaDadosVisao();

// Registers the "zav" URL scheme for this user (maker's edition only; the
// distributable edition does nothing): an XDG desktop entry that opens
// `exe` with the link, set as the handler of x-scheme-handler/zav.
comum::Erro registrarEsquema(const std::filesystem::path& exe);
// Same, for an edition given explicitly (tests).
comum::Erro registrarEsquema(const std::filesystem::path& exe, bool distribuivel);
// The Exec value of the desktop entry for `exe` (quoted and escaped).
comum::Resultado<std::string> linhaExec(const std::string& exe);

struct Opcoes {
  std::string pagina;  // "index.html", "principal.html", "dono.html"
  std::string script;  // initialisation script; "" for none
  bool teclado = false;
  ponte::Janela modo = ponte::Janela::sessao;
  // The pages; empty: the program's own (web::Paginas()).
  std::vector<std::span<const web::ArquivoEmbutido>> paginas;
  // Shows a failure (default: plataforma::Visao::Avisar).
  std::function<void(std::string_view)> avisar;
  // Called once the bridge is set up, before the window opens (tests add or
  // replace routes here).
  std::function<void(ponte::Ponte&)> aoCriarPonte;
  // Called when the page reports ready (benchmarks, tests).
  std::function<void(plataforma::Visao&)> aoPronta;
  // Called once the window has closed, while the bridge still exists (who
  // queues events on it from other threads lets go of it here).
  std::function<void()> aoFechar;
  bool aceitarTeclasSinteticas = false;  // tests only
};

int MostrarJanela(const Opcoes& opcoes);
// The entry point of the start-up: the program's pages, in the window of
// `ModoDaJanela()`.
int mostrarJanela(std::string_view pagina, std::string_view script, bool teclado);

}  // namespace janela
