// Commands from the agent, read on standard input by a thread of their own
// and handed to the capture loop; a descriptor (eventfd) wakes the loop.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace ajudante {

struct Ajuste {
  uint8_t codec = 1, passo = 1;
  uint32_t kbps = 4000;
};

class Comandos {
 public:
  Comandos();
  ~Comandos();
  // Starts the reader thread on descriptor `fd` (standard input).
  void Iniciar(int fd);
  int FdAcordar() const { return acordar_; }
  void LimparAcordar();
  bool Parar() const { return parar_.load(); }
  void PedirParada();
  // The last "A" not yet taken, if any.
  bool TomarAjuste(Ajuste* a);
  bool TomarKeyframe() { return chave_.exchange(false); }
  // The monitor chosen since the last call (255: all), if any.
  bool TomarMonitor(int* m) {
    int v = monitor_.exchange(-1);
    if (v < 0) return false;
    *m = v;
    return true;
  }

 private:
  void ler(int fd);
  void sinalizar();
  int acordar_ = -1;
  std::mutex mu_;
  bool temAjuste_ = false;
  Ajuste ajuste_;
  std::atomic<bool> chave_{false};
  std::atomic<int> monitor_{-1};
  std::atomic<bool> parar_{false};
};

}  // namespace ajudante
