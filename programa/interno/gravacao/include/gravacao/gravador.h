// The session recording on this computer: the page hands the recorded WebM
// in numbered chunks, and the recorder writes them, in order, to the file the
// technician chose (created with permission 0600). One recording at a time
// per process; every request is serialised by one lock, so chunk order is
// checked against one counter.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "comum/erro.h"

namespace gravacao {

// A "gravacao" request from the page.
struct PedidoGravacao {
  std::string acao;      // "abrir", "pedaco", "fechar" or "descartar"
  std::string rotulo;    // "abrir": the machine's name or ID
  int64_t numero = 0;    // "pedaco": the chunk number (the first is 1)
  std::string mensagem;  // "pedaco": the bytes in standard Base64
};

// The largest chunk accepted, in bytes (after Base64 decoding).
inline constexpr size_t kMaximoPedaco = 786432;

// "sessao-<machine>-<yyyy-mm-dd_hh-mm>.webm", with the machine's name made of
// letters, digits, ".", "_" and "-" only (at most 40 bytes, else "maquina").
std::string nomeSugeridoDaGravacao(std::string_view maquina, std::chrono::system_clock::time_point agora);

// The chosen path with ".webm" appended unless its extension already is
// webm (in any case).
std::string comExtensaoWebm(std::string caminho);

class Gravador {
 public:
  // The save dialog: an empty path means cancelled.
  using Escolher = std::function<comum::Resultado<std::string>(const std::string& sugestao)>;
  using Criar = std::function<comum::Resultado<std::FILE*>(const std::string& caminho)>;
  using Apagar = std::function<comum::Erro(const std::string& caminho)>;
  using Agora = std::function<std::chrono::system_clock::time_point()>;

  // `criar`, `apagar` and `agora` default to the real file system and clock.
  explicit Gravador(Escolher escolher, Criar criar = {}, Apagar apagar = {}, Agora agora = {});
  ~Gravador();
  Gravador(const Gravador&) = delete;
  Gravador& operator=(const Gravador&) = delete;

  // The answer's body (a JSON object as text) or the error for the page.
  comum::Resultado<std::string> atender(const PedidoGravacao& p);

 private:
  comum::Resultado<std::string> abrir(const std::string& rotulo);
  comum::Resultado<std::string> pedaco(int64_t numero, std::string_view mensagem);
  std::string fechar();
  void descartar();

  std::mutex mu_;
  std::FILE* arq_ = nullptr;
  std::string caminho_;
  int64_t proximo_ = 0;
  int64_t bytes_ = 0;
  Escolher escolher_;
  Criar criar_;
  Apagar apagar_;
  Agora agora_;
};

// The file the recording goes to: write only, created or truncated, 0600.
comum::Resultado<std::FILE*> criarArquivoDeGravacao(const std::string& caminho);

}  // namespace gravacao
