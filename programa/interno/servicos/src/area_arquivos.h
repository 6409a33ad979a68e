// The machine's side of files crossing the clipboard, on the "arquivos"
// channel:
//
//   technician -> machine: {"op":"colar_lista","id","itens":[{rel,pasta,
//     tamanho,modificado}]} offers the technician's copied files on this
//     clipboard (answered {"op":"colar_lista","id"} or an "erro"); a paste
//     here asks {"op":"puxar","id":N,"indice":i} with N >= 0x80000000, and
//     the page sends frames [N][bytes] then {"op":"fim","id":N} or
//     {"op":"erro","id":N,"erro"}; we stop a pull with {"op":"cancelar","id":N}.
//   machine -> technician: files copied here are announced once per copy as
//     {"op":"colar_oferta","id","itens":[{rel,pasta,tamanho,modificado,
//     caminho}]}; the page fetches them with the channel's ordinary "baixar".
//
// Threads: `Receber` on the channel's thread; a watcher thread checks the
// clipboard every second; pastes are made on the clipboard's worker thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "area/colagem.h"
#include "arquivo/servidor.h"
#include "plataforma/area.h"

namespace servicos {

inline constexpr uint32_t kPuxadaDaMaquina = 0x80000000u;

class ArquivosDaArea {
 public:
  // `recusa` empty: files may cross; otherwise (or without a clipboard)
  // every list is refused with it and nothing copied here is announced.
  ArquivosDaArea(plataforma::AreaTexto* area, arquivo::SaidaCanal saida, std::string recusa);
  // Ends a pull being made and removes every file that came.
  ~ArquivosDaArea();

  // Takes the channel's clipboard messages; false for the others.
  bool Receber(std::span<const uint8_t> msg, bool texto);

 private:
  void colarLista(int64_t id, const comum::Json& m);
  void vigiar(std::stop_token parar);
  void mandar(const comum::JsonOrdenado& j);

  plataforma::AreaTexto* area_;
  arquivo::SaidaCanal saida_;
  std::string recusa_;
  std::mutex mu_;
  std::string pasta_;
  uint32_t ofertas_ = 0;
  std::shared_ptr<area::Colagem> colagem_;
  std::jthread vigia_;
};

// The items of a copy made here: each path and, for folders, what they hold
// (depth first, links skipped), at most 10,000; "rel" joins names with "\".
comum::JsonOrdenado ItensDaCopia(const std::vector<std::string>& caminhos);

}  // namespace servicos
