// This computer's clipboard for the session window: the "area" requests.
//
//   "ler"     -> nothing new since the last read or our own write; else the
//                copied files ("arquivos") or the text ("texto", left out
//                when longer than 262,144 bytes)
//   "gravar"  -> the machine's text on this clipboard
//   "virtual" -> the machine's copied files offered here; a paste posts
//                {"evento":"puxar_maquina","id":N,"indice":i} per file, and
//                the page feeds pull N with "pedaco" (Base64) and "fim"
//                (error text, empty when whole); a pull this side gives up
//                posts {"evento":"puxar_cancelar","id":N}
//
// Files from the machine land in a private folder made on the first offer and
// removed by `Fechar`, with every pull still running ended ("a sessão
// acabou").
//
// Threads: each request on its own task; the clipboard and its sequence
// under one mutex, the offer under another.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "area/colagem.h"
#include "plataforma/area.h"
#include "ponte/pedido.h"
#include "ponte/mensagens.h"

namespace telvo2 {

class AreaDoComputador {
 public:
  // `postar` sends one event to the page (any thread).
  explicit AreaDoComputador(std::function<void(std::string)> postar) : postar_(std::move(postar)) {}
  ~AreaDoComputador() { Fechar(); }
  ponte::Resposta Atender(const ponte::Pedido& p);
  void Fechar();

 private:
  plataforma::AreaTexto* areaAberta(std::string& erro);
  ponte::Resposta ler();
  ponte::Resposta oferecer(const ponte::Pedido& p);
  void postar(std::string texto);

  std::function<void(std::string)> postar_;
  std::mutex muPostar_;
  std::atomic<bool> fechada_{false};

  std::mutex areaMu_;
  std::unique_ptr<plataforma::AreaTexto> area_;
  uint64_t ultimaSeq_ = 0;

  std::mutex colarMu_;
  std::string pasta_;
  uint32_t ofertas_ = 0;
  std::shared_ptr<area::Colagem> colagem_;
};

}  // namespace telvo2
