// Child processes started from bytes held in memory, with three pipes.
//
// The caller reads an executable once, checks it (digest) and hands the very
// same bytes here; they are run from an anonymous sealed memory file, so the
// file on disk can be swapped afterwards without effect, and no name is ever
// looked up on PATH.
//
// Threads: one reader per `Leitor` at a time; `Escritor::Escrever` is not
// serialised here (callers hold their own lock). `Matar` may be called from
// any thread; the exit is reaped by a background task.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace plataforma {

using PrazoFluxo = std::chrono::steady_clock::time_point;

// The read end of a byte stream.
class Leitor {
 public:
  virtual ~Leitor() = default;
  // Reads up to `destino.size()` bytes, waiting at most until `prazo`.
  // 0 means end of stream. Passing the time limit gives an error that
  // `Eh(ErrPrazo)`.
  virtual comum::Resultado<size_t> Ler(std::span<uint8_t> destino, PrazoFluxo prazo) = 0;
};

// The write end of a byte stream.
class Escritor {
 public:
  virtual ~Escritor() = default;
  // Writes everything (retrying short writes); a closed reader gives an error.
  virtual comum::Erro Escrever(std::span<const uint8_t> dados) = 0;
  // Closes the stream; later writes fail.
  virtual void Fechar() = 0;
};

inline const comum::Erro ErrPrazo = comum::Erro::Sentinela("tempo esgotado na leitura");

class ProcessoFilho {
 public:
  virtual ~ProcessoFilho() = default;  // kills the child if still running
  virtual std::shared_ptr<Escritor> Entrada() = 0;
  virtual std::shared_ptr<Leitor> Saida() = 0;
  virtual std::shared_ptr<Leitor> Erros() = 0;
  virtual int Pid() const = 0;
  // Kills the child (if running) and reaps it in the background. Idempotent.
  virtual void Matar() = 0;
};

// Starts `executavel` (the bytes of an executable) with argv[0] = `nome` and
// the given arguments, the caller's environment unchanged, standard input,
// output and error on pipes, every other descriptor closed.
comum::Resultado<std::unique_ptr<ProcessoFilho>> LancarDaMemoria(
    std::span<const uint8_t> executavel, const std::string& nome,
    const std::vector<std::string>& args);

// Starts the executable at `caminho` with these arguments, detached: it gets
// no pipes (standard streams on /dev/null), its own session, and is never
// waited for; it outlives this process. An error when it could not start.
comum::Erro IniciarSemEsperar(const std::filesystem::path& caminho, const std::vector<std::string>& args);

// Full path of the running executable, or an error.
comum::Resultado<std::filesystem::path> CaminhoDoExecutavel();

}  // namespace plataforma
