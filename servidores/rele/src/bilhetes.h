// The tickets a relay has seen used, so that each is good for one connection.
// A ticket is kept as 16 bytes of its digest in two flat arrays, a ring in
// order of use and an open-addressing table over it: nothing is allocated per
// ticket, so a million remembered tickets take about 24 MB and do not pin
// the pages the connections leave behind.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace servidor_rele {

class BilhetesUsados {
 public:
  using Resumo = std::array<uint8_t, 16>;  // random bytes (part of a SHA-256)
  static constexpr size_t kMaximo = 1u << 30;

  explicit BilhetesUsados(size_t maximo) : maximo_(maximo < 1 ? 1 : maximo > kMaximo ? kMaximo : maximo) {}
  // Marks `r` used; false if it already was. Past `maximo` the oldest ticket
  // is forgotten.
  bool Usar(const Resumo& r);
  size_t Tamanho() const { return anel_.size(); }

 private:
  size_t casa(const Resumo& r) const;
  // The table slot that holds `r`, or the empty slot where it would go.
  size_t lugar(const Resumo& r) const;
  void tirar(const Resumo& r);
  void refazerTabela(size_t capacidade);

  size_t maximo_;
  std::vector<Resumo> anel_;     // in order of use; a ring once full
  size_t maisAntigo_ = 0;        // the oldest in anel_ once full
  std::vector<uint32_t> tabela_;  // index in anel_ + 1; 0 is empty
};

}  // namespace servidor_rele
