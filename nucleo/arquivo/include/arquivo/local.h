// This computer's side of the technician's file window: the shell's "local"
// requests ("listar", "ler", "abrir", "pedaco", "fechar", "descartar",
// "apagar", "criar_pasta") over the file operations of arquivo.h. "ler"
// answers up to "tamanho" bytes (at most 4 MiB; 64 KiB when not given) at
// "numero", in Base64.
//
// The page may only write where the technician took it: "abrir" (receiving a
// file) is accepted in a folder the window listed, or one it created, and
// nowhere else ("pasta não aberta pela janela").
//
// Threads: every request may come on its own task; the table of receptions
// and the set of opened folders are guarded by one mutex. Destroying the
// object discards every unfinished reception.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "arquivo/arquivo.h"
#include "comum/json.h"

namespace arquivo {

struct PedidoLocal {
  std::string acao, caminho, mensagem;
  int64_t numero = 0, tamanho = 0;
  uint32_t transf = 0;
  bool sistema = false, sobrescrever = false;
};

struct RespostaLocal {
  std::string erro;
  comum::JsonOrdenado local;  // null when there is nothing to say
};

class Local {
 public:
  ~Local() { DescartarTudo(); }
  RespostaLocal Atender(const PedidoLocal& p);
  void Descartar(uint32_t transf);
  void DescartarTudo();

 private:
  bool aberta(const std::string& pasta);
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<Recebimento>> gravando_;
  std::set<std::string> abertas_;
};

}  // namespace arquivo
