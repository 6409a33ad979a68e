// Screen capture of one X11 monitor (the primary one unless the agent chose
// another) or of the whole screen, through MIT-SHM, with XDamage
// telling when something changed (without it, every call is "changed" and
// the caller compares frames itself).
//
// Beneath the privacy curtain: while the root window's "_TELVO_CORTINA"
// property lists curtain windows, the top-level windows are redirected
// (Composite, automatic, so the screen itself still shows the curtain) and
// each capture composes them with RENDER, bottom to top, leaving the curtain
// windows out. Damage is not trusted then: the caller compares frames.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ajudante {

struct Retangulo {
  int x = 0, y = 0, largura = 0, altura = 0;
  bool operator==(const Retangulo&) const = default;
};

class CapturaX11 {
 public:
  // Opens $DISPLAY (or `tela` when not empty) and prepares a shared-memory
  // image of the primary monitor. `area`, when non-empty, captures that
  // rectangle of the screen instead (a chosen monitor, benchmarks).
  static std::unique_ptr<CapturaX11> Abrir(const std::string& tela, std::string* erro,
                                          Retangulo area = {});
  ~CapturaX11();

  const Retangulo& Area() const { return area_; }
  bool TemDamage() const;
  // True while capturing beneath a curtain.
  bool PorBaixo() const;
  // Descriptor of the X connection, for poll().
  int Fd() const;
  // Reads pending X events; true when the screen was damaged since the last
  // capture (always true without XDamage).
  bool LerEventos();
  // Copies the area into the shared image (BGRX, 4 bytes a pixel).
  bool Capturar();
  const uint8_t* Dados() const;
  int Passo() const;  // bytes per line
  // True when the pointer moved since the last call (a round trip).
  bool PonteiroMexeu();
  // Draws the pointer (XFixes cursor image) over the captured image.
  void DesenharPonteiro();
  static constexpr int kTodos = 255;
  // The rectangle of monitor `numero` (RandR's order) now, the whole screen
  // for kTodos, the primary monitor for a negative or unknown number (round
  // trips).
  Retangulo AreaDoMonitor(int numero) const;

 private:
  CapturaX11() = default;
  bool prepararImagem(std::string* erro);
  void liberarImagem();
  void lerCortinas();
  bool capturarPorBaixo();
  void largarComposicao();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Retangulo area_;
  unsigned long damage_ = 0;
  bool dano_ = true;
  int ultimoX_ = -1, ultimoY_ = -1;
};

}  // namespace ajudante
