// The clipboard's text, as the agent reads and writes it.
// Thread safety: any thread; implementations serialise themselves.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"

namespace plataforma {

class AreaTexto {
 public:
  virtual ~AreaTexto() = default;
  // A number that changes whenever the clipboard's owner or content changes
  // (0 when unknown: callers then read every time).
  virtual uint64_t Sequencia() = 0;
  // The clipboard text (UTF-8); empty when the clipboard holds no text.
  // Texts longer than `maximo` bytes may come back cut to maximo + 1 bytes.
  virtual comum::Resultado<std::string> Ler(size_t maximo) = 0;
  virtual comum::Erro Escrever(const std::string& texto) = 0;

  // Whether the clipboard holds what this object wrote or offered.
  virtual bool Nossa() { return false; }
  // Local paths of the files another program copied; empty when the
  // clipboard holds no files.
  virtual comum::Resultado<std::vector<std::string>> LerArquivos() { return std::vector<std::string>(); }
  // Offers files that do not exist yet. The first program that asks for
  // them (a paste) makes `materializar` run on a thread of its own; its paths
  // are then answered to that program and to later ones. A failure answers
  // a refusal, and the next paste tries again. A later Escrever or offer
  // replaces this one; the caller stops a `materializar` still running.
  using Materializar = std::function<comum::Resultado<std::vector<std::string>>()>;
  virtual comum::Erro OferecerArquivos(Materializar materializar) {
    (void)materializar;
    return comum::Erro("esta área de transferência não aceita arquivos");
  }
};

// Linux: the CLIPBOARD selection of the X display in $DISPLAY.
comum::Resultado<std::unique_ptr<AreaTexto>> NovaAreaTexto();

// A new private folder (0700) for files that arrive through the clipboard,
// under the user's runtime folder ($XDG_RUNTIME_DIR) or else the cache
// folder; ApagarPastaDaArea removes it with everything inside. Folders left
// by processes that no longer run (killed) are removed on the way.
comum::Resultado<std::string> NovaPastaDaArea();
void ApagarPastaDaArea(const std::string& pasta);

// "file:" addresses (text/uri-list) <-> local paths. Lines that are not
// local file addresses are skipped.
std::string ListaDeEnderecos(const std::vector<std::string>& caminhos);
std::vector<std::string> CaminhosDaLista(std::string_view lista);

}  // namespace plataforma
