// Careful file-system operations for remote file transfer: the drives, a
// folder's listing, a safe target path, system folders refused unless the
// user confirms, creating and deleting, reading, and receiving a file into a
// hidden partial file that becomes the real file only when every declared
// byte has arrived.
//
// The path rules (cleaning, names, system-folder test, ordering) are portable
// and live in caminho.cpp; the operations that touch the disk are written per
// system (Linux: plataforma/linux/arquivo_linux.cpp).
//
// Writes never follow a symbolic link: the target's folder is resolved once,
// then opened component by component without following links, and every
// create, rename and delete happens relative to that open folder. A finished
// reception never replaces a file that appeared meanwhile unless overwriting
// was confirmed, and a reception that is discarded or fails leaves no partial
// file behind.
//
// Thread safety: the operations keep no state; one Recebimento is used by
// one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "comum/json.h"

namespace arquivo {

inline const comum::Erro ErrSistema = comum::Erro::Sentinela("pasta de sistema: confirme para continuar");
inline const comum::Erro ErrExiste = comum::Erro::Sentinela("já existe um arquivo com esse nome");

struct Item {
  std::string Nome;
  bool Pasta = false;
  bool Link = false;
  int64_t Tamanho = 0;
  int64_t Modificado = 0;  // seconds since 1970 (UTC); kSemData when unknown
};
inline constexpr int64_t kSemData = -62135596800;  // 0001-01-01T00:00:00Z

struct Listagem {
  std::string Caminho;
  std::vector<Item> Itens;
  bool Truncado = false;
};

comum::JsonOrdenado ItemJSON(const Item& i);
// "caminho", "itens" and "truncado" (left out when false) into `j`.
void ListagemJSON(const Listagem& l, comum::JsonOrdenado& j);
// RFC 3339 text of a time in seconds since 1970 (UTC).
std::string HoraRFC3339(int64_t segundos);

// --- path rules (portable) -------------------------------------------------
struct Regras {
  char separador = '/';       // '/' or '\\'
  bool ignorarCaixa = false;  // system folders compared in lower case
};
// This system's rules.
Regras RegrasLocais();

// Lexical cleaning: "." removed, ".." resolved, separators collapsed, no
// trailing separator except at the root. Accepts both separators on input
// when the rules use '\\'.
std::string Limpar(std::string_view caminho, const Regras& r = RegrasLocais());
bool Absoluto(std::string_view caminho, const Regras& r = RegrasLocais());
// One name of a folder entry as received from the other side: not empty, not
// "." or "..", no separator of either kind, no NUL or other control
// character, at most 255 bytes.
bool NomeValido(std::string_view nome);
// A relative path from a peer: names (as NomeValido, less the control
// characters rule) separated by single slashes or backslashes, at most 1,024
// bytes, none of : * ? " < > |.
bool RelValido(std::string_view rel);
// Whether `caminho` is, or lies inside, one of `pastas`.
bool EhPastaDeSistema(std::string_view caminho, const std::vector<std::string>& pastas,
                      const Regras& r = RegrasLocais());
// Folders first, then by the names in lower case (byte order); stable.
void Ordenar(std::vector<Item>& itens);

// The parts of a target path: the parent folder and the last name.
struct Alvo {
  std::string pai, nome;
};
// Checks of a target path that need no disk: absolute, clean, a valid last
// name that is not a root. Texts: "caminho tem de ser absoluto",
// "caminho não canônico (ou tem '..')", "caminho sem nome (é uma raiz)",
// "nome inválido".
comum::Resultado<Alvo> Separar(std::string_view caminho, const Regras& r = RegrasLocais());

// --- operations (per system) -------------------------------------------------
// The top level: Linux has "/" and the user's home folder.
std::vector<Item> Raizes();
std::string Casa();
std::vector<std::string> PastasDeSistema();
comum::Resultado<Listagem> Listar(const std::string& caminho, int maximo);
comum::Erro CriarPasta(const std::string& caminho, bool sistema);
comum::Erro Apagar(const std::string& caminho, bool sistema);

// An open regular file for reading.
class Leitura {
 public:
  virtual ~Leitura() = default;
  virtual int64_t Tamanho() const = 0;
  // Up to `destino.size()` bytes at `posicao`; 0 at the end.
  virtual comum::Resultado<size_t> LerEm(int64_t posicao, std::span<uint8_t> destino) = 0;
};
comum::Resultado<std::unique_ptr<Leitura>> Ler(const std::string& caminho);

// One file being received. Dropping it without Concluir discards it.
class Recebimento {
 public:
  virtual ~Recebimento() = default;
  // "vieram mais bytes que o tamanho declarado" (nothing written) when the
  // bytes would pass the declared size.
  virtual comum::Erro Escrever(std::span<const uint8_t> dados) = 0;
  // "o arquivo chegou incompleto" unless exactly the declared size arrived;
  // ErrExiste when a file appeared at the final path meanwhile and
  // overwriting was not confirmed. On any error the partial file is gone.
  virtual comum::Erro Concluir() = 0;
  virtual void Descartar() = 0;
  virtual int64_t Tamanho() const = 0;
  virtual int64_t Escrito() const = 0;
  virtual std::string Parcial() const = 0;
};
comum::Resultado<std::unique_ptr<Recebimento>> Receber(const std::string& caminho, int64_t tamanho,
                                                       bool sistema, bool sobrescrever);

}  // namespace arquivo
