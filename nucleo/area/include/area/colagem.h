// Files pasted from the other side of a session. The other side offers a
// list of items; nothing is fetched until a program here pastes. Then
// `Materializar` makes every item inside a private folder, pulling the files
// one after the other (the other side sends each in pieces), and gives the
// paths of the top-level items.
//
// Names from the other side never leave the folder: every element of a
// relative path must be a plain name (RelDeFora). A pull that fails, stalls
// or is cancelled leaves nothing of the offer behind, and the next paste
// starts again.
//
// Threads: `Materializar` blocks on one thread; `Chegou` and `Terminou` come
// from the channel's thread; `Encerrar` from any. One mutex guards all.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arquivo/arquivo.h"
#include "comum/erro.h"

namespace area {

struct ItemDeFora {
  std::string rel;  // relative path, "\" or "/" between names
  bool pasta = false;
  int64_t tamanho = 0;
};

// The relative path with "/" between its names, or "nome inválido vindo da
// outra ponta: %q" when an element is empty, "." or "..", holds a separator,
// NUL or another control character, or the whole passes 1,024 bytes.
comum::Resultado<std::string> RelDeFora(std::string_view rel);

// What may cross the clipboard in a session: text needs a control session
// with the `area` permission; files need `arquivos` as well. Empty when it
// may, else the refusal text.
enum class Carga { texto, arquivos };
std::string RecusaDaArea(bool mexer, bool area, bool arquivos, Carga carga);

inline constexpr size_t kMaxItens = 10'000;
inline constexpr auto kParado = std::chrono::seconds(30);

class Colagem {
 public:
  // Asks the other side to send item `indice` as pull `numero`.
  using Pedir = std::function<comum::Erro(uint32_t numero, size_t indice)>;
  // Tells the other side to stop sending pull `numero`.
  using Cancelar = std::function<void(uint32_t numero)>;

  // Checks the list (1 to 10,000 items, names by RelDeFora, sizes >= 0).
  // `pasta` is a private folder that belongs to this offer.
  static comum::Resultado<std::unique_ptr<Colagem>> Nova(std::string pasta, std::vector<ItemDeFora> itens,
                                                         Pedir pedir, Cancelar cancelar, uint32_t primeiro,
                                                         std::chrono::milliseconds parado = kParado);
  ~Colagem();

  comum::Resultado<std::vector<std::string>> Materializar();
  // A piece of the running pull; false when `numero` is not it.
  bool Chegou(uint32_t numero, std::span<const uint8_t> dados);
  // The other side finished pull `numero` (`erro` empty) or gave up.
  bool Terminou(uint32_t numero, const std::string& erro);
  // Stops for good: a running pull fails with `motivo`, later pastes too.
  void Encerrar(const std::string& motivo);

  const std::string& Pasta() const { return pasta_; }
  // The pull running now (0 when none), its bytes so far and its size.
  struct Andamento {
    uint32_t numero = 0;
    int64_t feito = 0, total = 0;
  };
  Andamento Agora();

 private:
  Colagem() = default;
  comum::Resultado<std::string> puxar(size_t indice, const std::string& caminho, std::unique_lock<std::mutex>& l);
  void limpar();

  std::string pasta_;
  std::vector<ItemDeFora> itens_;
  std::vector<std::string> rels_;
  Pedir pedir_;
  Cancelar cancelar_;
  std::chrono::milliseconds parado_{};
  uint32_t proximo_ = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool materializando_ = false;
  std::optional<std::vector<std::string>> prontos_;
  std::string encerrada_;
  // The running pull.
  uint32_t numero_ = 0;
  std::unique_ptr<arquivo::Recebimento> rec_;
  bool terminou_ = false, fimDeles_ = false;  // ended; by the other side
  std::string erro_;
  std::chrono::steady_clock::time_point ultimo_;
};

}  // namespace area
