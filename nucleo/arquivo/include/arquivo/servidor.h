// The machine's side of the "arquivos" channel: answers the technician's file
// window with the file operations of arquivo.h.
//
//   text {"op": ..., "id": n}:
//     listar      -> {"op":"listar","id",caminho,itens,truncado?,casa?}
//     criar_pasta -> {"op":"criar_pasta","id"}          apagar -> {"op":"apagar","id"}
//     enviar      -> {"op":"enviar","id"} (ready) | {"op":"fim","id"} (empty file)
//                    then frames [id][bytes] ... -> {"op":"fim","id"} | erro
//     baixar      -> {"op":"inicio","id","tamanho"}, frames, {"op":"fim","id"} | erro
//                    with "janela": n (bytes, at most 64 MiB) the "inicio" says
//                    {"janela": n} and the frames stay within n bytes past
//                    what the page confirmed ("recebido")
//     recebido    {"id","bytes"}: bytes of that download written so far; no answer
//     cancelar    -> no answer; the transfer stops and its partial file goes
//   refusals: {"op":"erro","id","erro":text,"sistema"?:true,"existe"?:true}
//   binary: 4-byte big-endian transfer number + data
//
// Threads: `Receber` is called by one thread at a time (the channel's). Each
// download runs on a thread of its own that respects the channel's buffer
// (above 1 MB waiting it pauses until below 256 KB) and, when asked, the
// page's window of unconfirmed bytes. Destroying the server
// stops the downloads and discards every reception, so no partial file is
// left when the session ends.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "arquivo/arquivo.h"
#include "comum/codificacao.h"
#include "comum/erro.h"

namespace arquivo {

struct SaidaCanal {
  std::function<comum::Erro(const std::string& texto)> texto;
  std::function<comum::Erro(std::span<const uint8_t> quadro)> binario;
  // Bytes written on the channel and not yet sent.
  std::function<uint64_t()> acumulado;
};

// Frames stay within the 64 KiB message size the agent's data channels
// advertise: 4 bytes of transfer number + at most 65,532 of data.
inline constexpr size_t kPedaco = 65'532;
inline constexpr uint64_t kLimiteCanal = 1'048'576;
inline constexpr uint64_t kRetomarCanal = 262'144;
inline constexpr int64_t kJanelaMaxima = 64 << 20;

class Servidor {
 public:
  // `recusa` empty: the session may use files; otherwise every request is
  // refused with that text.
  Servidor(SaidaCanal saida, std::string recusa);
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  void Receber(std::span<const uint8_t> msg, bool texto);

 private:
  struct Baixa;
  void tratarTexto(std::string_view texto);
  void tratarQuadro(std::span<const uint8_t> q);
  void responder(comum::JsonOrdenado j);
  void recusar(int64_t id, const comum::Erro& e);
  void enviar(int64_t id, const comum::Json& m);
  void baixar(int64_t id, const std::string& caminho, int64_t janela);
  void confirmar(int64_t id, int64_t bytes);
  void cancelar(int64_t id);
  void colherBaixas();

  SaidaCanal saida_;
  std::string recusa_;
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<Recebimento>> recebendo_;
  std::map<int64_t, std::unique_ptr<Baixa>> baixando_;
};

}  // namespace arquivo
