#include "tela/tela.h"

#include <algorithm>
#include <cmath>

#include "comum/formatar.h"
#include "tela/evento.h"

namespace tela {

using plataforma::Entrada;
using plataforma::EntradaMouse;
using plataforma::EntradaTeclado;

namespace {

constexpr uint32_t kMoverAbsoluto =
    plataforma::kMouseMover | plataforma::kMouseAbsoluto | plataforma::kMouseVirtual;  // 0xC001

// Clamps into 0..1; NaN counts as 0.
double limitarFracao(double v) {
  if (!(v > 0)) return 0;
  return v > 1 ? 1 : v;
}

// 0..1 -> 0..65535, truncated toward zero.
int32_t paraAbsoluto(double fracao) {
  return static_cast<int32_t>(std::trunc(limitarFracao(fracao) * 65535.0));
}

// One pixel coordinate onto an edge of `inicio`..`inicio + tamanho - 1` as a
// fraction of the span; a span of one pixel is always 0.
double fracaoDoPixel(int64_t p, int inicio, int tamanho) {
  if (tamanho <= 1) return 0;
  int64_t ultimo = static_cast<int64_t>(inicio) + tamanho - 1;
  p = std::clamp<int64_t>(p, inicio, ultimo);
  return static_cast<double>(p - inicio) / static_cast<double>(tamanho - 1);
}

}  // namespace

comum::JsonOrdenado MonitorParaJSON(const Monitor& m) {
  return {{"n", m.N}, {"x", m.X}, {"y", m.Y}, {"l", m.L}, {"a", m.A}, {"principal", m.Principal}};
}

Tela::Tela(plataforma::Tela& so, comum::Relogio& relogio) : so_(so), relogio_(relogio) {}

comum::Erro Tela::enviar(const std::vector<Entrada>& itens) {
  if (itens.empty()) return {};
  return so_.Enviar(itens);
}

comum::Erro Tela::Aplicar(std::string_view tipo, std::string_view corpo) {
  Evento e;
  if (!corpo.empty()) {
    auto d = DecodificarEvento(corpo);
    if (!d.Ok()) return comum::Errof("evento %q ilegivel: %w", tipo, d.Falha());
    e = std::move(*d);
  }
  if (tipo == "mover") return e.Norm ? MoverMouseNorm(e.Nx, e.Ny) : MoverMouse(e.X, e.Y);
  if (tipo == "clicar") {
    comum::Erro erro;
    if (e.Norm) {
      erro = MoverMouseNorm(e.Nx, e.Ny);
    } else if (e.X != 0 || e.Y != 0) {
      erro = MoverMouse(e.X, e.Y);
    }
    if (erro) return erro;
    return ClicarMouse(e.Botao, e.Aperta);
  }
  if (tipo == "rolar") {
    if (e.Quanto == 0) return {};
    return RolarMouse(static_cast<int>(std::clamp<int64_t>(e.Quanto, -10, 10)));
  }
  if (tipo == "tecla") {
    if (e.Tecla < 1 || e.Tecla > 254) return comum::Errof("codigo de tecla fora da faixa: %d", e.Tecla);
    return Tecla(static_cast<uint16_t>(e.Tecla), e.Aperta, e.Estendida);
  }
  if (tipo == "digitar") {
    if (e.Texto.empty()) return {};
    if (e.Texto.size() > kMaxTexto) {
      return comum::Errof("texto de %d caracteres: o limite e %d", e.Texto.size(), kMaxTexto);
    }
    return Digitar(e.Texto);
  }
  return comum::Errof("tipo de entrada desconhecido: %q", tipo);
}

Retangulo Tela::Tamanho() {
  Retangulo v = so_.TelaVirtual();
  if (v.l > 0 && v.a > 0) return v;
  Retangulo p = so_.TelaPrincipal();
  return {0, 0, p.l, p.a};
}

std::pair<double, double> Tela::ParaVirtual(double nx, double ny) {
  auto r = MonitorMostrado();
  Retangulo v = so_.TelaVirtual();
  if (r && r->l > 0 && r->a > 0 && v.l > 1 && v.a > 1) {
    double vx = (r->x + nx * (r->l - 1) - v.x) / (v.l - 1);
    double vy = (r->y + ny * (r->a - 1) - v.y) / (v.a - 1);
    return {vx, vy};
  }
  return {nx, ny};
}

comum::Erro Tela::MoverMouseNorm(double nx, double ny) {
  auto [vx, vy] = ParaVirtual(limitarFracao(nx), limitarFracao(ny));
  return enviar({EntradaMouse{paraAbsoluto(vx), paraAbsoluto(vy), 0, kMoverAbsoluto}});
}

comum::Erro Tela::MoverMouse(int64_t x, int64_t y) {
  Retangulo t = Tamanho();
  if (t.l <= 0 || t.a <= 0) return comum::Erro("nao sei o tamanho da tela para posicionar o mouse");
  return enviar({EntradaMouse{paraAbsoluto(fracaoDoPixel(x, t.x, t.l)),
                              paraAbsoluto(fracaoDoPixel(y, t.y, t.a)), 0, kMoverAbsoluto}});
}

comum::Erro Tela::ClicarMouse(std::string_view botao, bool aperta) {
  uint32_t flags;
  if (botao == "meio") {
    flags = aperta ? plataforma::kMouseMeioDesce : plataforma::kMouseMeioSobe;
  } else if (botao == "direito") {
    flags = aperta ? plataforma::kMouseDireitoDesce : plataforma::kMouseDireitoSobe;
  } else {
    flags = aperta ? plataforma::kMouseEsquerdoDesce : plataforma::kMouseEsquerdoSobe;
  }
  return enviar({EntradaMouse{0, 0, 0, flags}});
}

comum::Erro Tela::RolarMouse(int quanto) {
  return enviar({EntradaMouse{0, 0, static_cast<uint32_t>(quanto * 120), plataforma::kMouseRoda}});
}

comum::Erro Tela::Tecla(uint16_t vk, bool aperta, bool estendida) {
  uint32_t flags = (aperta ? 0 : plataforma::kTeclaSobe) | (estendida ? plataforma::kTeclaEstendida : 0);
  return enviar({EntradaTeclado{vk, 0, flags}});
}

comum::Erro Tela::Digitar(std::string_view s) {
  std::vector<Entrada> itens;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t n = 1;
    size_t tam = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (tam == 1) {
      cp = b;
    } else if (tam > 1 && i + tam <= s.size()) {
      char32_t c = b & (0x7F >> tam);
      bool ok = true;
      for (size_t k = 1; k < tam && ok; k++) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        ok = (cont & 0xC0) == 0x80;
        c = (c << 6) | (cont & 0x3F);
      }
      static constexpr char32_t minimo[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && c >= minimo[tam] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        cp = c;
        n = tam;
      }
    }
    i += n;
    if (cp > 0xFFFF) continue;
    auto u = static_cast<uint16_t>(cp);
    itens.push_back(EntradaTeclado{0, u, plataforma::kTeclaUnicode});
    itens.push_back(EntradaTeclado{0, u, plataforma::kTeclaUnicode | plataforma::kTeclaSobe});
  }
  return enviar(itens);
}

comum::Erro Tela::Travar() { return so_.Travar(); }

comum::Resultado<std::vector<Monitor>> Tela::Monitores() {
  std::lock_guard l(muMonitores_);
  auto lista = so_.Monitores();
  if (!lista.Ok()) return lista.Falha();
  std::vector<Monitor> r;
  for (const auto& m : *lista) {
    r.push_back({static_cast<int>(r.size()), m.r.x, m.r.y, m.r.l, m.r.a, m.principal});
  }
  return r;
}

std::optional<Retangulo> Tela::MonitorPrincipal() {
  std::lock_guard l(muPrincipal_);
  auto agora = relogio_.Agora();
  if (principal_ && atualizado_ && agora - *atualizado_ < std::chrono::seconds(3)) return principal_;
  atualizado_ = agora;
  auto lista = Monitores();
  if (!lista.Ok()) return principal_;
  for (const auto& m : *lista) {
    if (m.Principal) {
      principal_ = Retangulo{m.X, m.Y, m.L, m.A};
      break;
    }
  }
  return principal_;
}

void Tela::EscolherMonitor(int n) {
  escolha_ = (n == kTodosMonitores || (n >= 0 && n < kTodosMonitores)) ? n : -1;
  std::lock_guard l(muPrincipal_);
  mostradoEm_.reset();
}

std::string Tela::MonitorMostradoNome(const std::vector<Monitor>& lista) const {
  int e = escolha_.load();
  if (e == kTodosMonitores) return "todos";
  for (const auto& m : lista)
    if (m.N == e) return std::to_string(m.N);
  for (const auto& m : lista)
    if (m.Principal) return std::to_string(m.N);
  return "";
}

std::optional<Retangulo> Tela::MonitorMostrado() {
  int e = escolha_.load();
  if (e < 0) return MonitorPrincipal();
  {
    std::lock_guard l(muPrincipal_);
    auto agora = relogio_.Agora();
    if (mostrado_ && mostradoEm_ && agora - *mostradoEm_ < std::chrono::seconds(3)) return mostrado_;
    mostradoEm_ = agora;
  }
  std::optional<Retangulo> r;
  if (e == kTodosMonitores) {
    Retangulo v = so_.TelaVirtual();
    if (v.l > 0 && v.a > 0) r = v;
  } else if (auto lista = Monitores(); lista.Ok()) {
    for (const auto& m : *lista)
      if (m.N == e) r = Retangulo{m.X, m.Y, m.L, m.A};
  }
  if (!r) r = MonitorPrincipal();
  std::lock_guard l(muPrincipal_);
  mostrado_ = r;
  return r;
}

}  // namespace tela
