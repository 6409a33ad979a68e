// The video loop:
//
//   X damage / commands / timers --poll--> capture (XShm) --> I420 --> libvpx
//        --> packet on stdout
//
// Frames are made only when the screen changed (XDamage) or a key frame is
// due, at most `quadrosPorSegundo` a second (half that at steps 2 and 3;
// step 3 also encodes at half the width and height). While
// nothing changes an empty status packet goes out every second, so the agent
// can tell a quiet helper from a stuck one.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "captura_x11.h"
#include "codificador_vpx.h"
#include "laco.h"

namespace ajudante {

namespace {
using Relogio = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBatimento{1000};
constexpr milliseconds kConferirMonitor{2000};
// Pointer moves raise no damage: its position is looked at every 100 ms, and
// every 33 ms for a second after it moved.
constexpr milliseconds kOlharPonteiroParado{100};
constexpr milliseconds kOlharPonteiroMexendo{33};
}  // namespace

int RodarVideo(const OpcoesVideo& o, Comandos& cmd, Saida& saida) {
  std::string erro;
  auto cap = CapturaX11::Abrir(o.tela, &erro);
  if (!cap) {
    std::fprintf(stderr, "%s\n", erro.c_str());
    return 1;
  }
  if (!cap->TemDamage()) std::fprintf(stderr, "sem XDamage: comparando quadros\n");

  // Nothing is encoded before the first "A": the agent sends it first, and
  // a frame of the wrong codec would only confuse the receiver.
  Ajuste atual;
  bool ajustado = false;
  CodificadorVpx enc;
  bool chave = true;         // the first frame is a key frame
  bool mudou = true;
  std::vector<uint8_t> anterior;  // previous frame, only without XDamage
  const auto inicio = Relogio::now();
  auto proximoQuadro = inicio;
  auto ultimoPacote = inicio;
  auto proximaConferencia = inicio + kConferirMonitor;
  auto proximoPonteiro = inicio;
  auto ponteiroMexeuEm = inicio - std::chrono::hours(1);
  int monitor = -1;  // the primary monitor until the agent chooses one
  bool avisouH264 = false;
  bool falhouCaptura = false;

  // Steps 2 and 3 halve the frame rate.
  auto quadrosNoPasso = [&](int passo) {
    return std::max(1, o.quadrosPorSegundo) / (passo >= 2 ? 2 : 1);
  };
  auto iniciarCodificador = [&]() -> bool {
    const auto& a = cap->Area();
    if (!enc.Iniciar(atual.codec == 2 ? 2 : 1, a.largura, a.altura, atual.kbps, atual.passo,
                     o.threads, &erro, quadrosNoPasso(atual.passo))) {
      std::fprintf(stderr, "%s\n", erro.c_str());
      return false;
    }
    std::fprintf(stderr, "%s %dx%d %u kbit/s passo %d, %d threads\n",
                 enc.Codec() == 2 ? "VP9" : "VP8", enc.LarguraCodificada(),
                 enc.AlturaCodificada(), atual.kbps, atual.passo, enc.Threads());
    chave = true;
    return true;
  };

  while (!cmd.Parar() && !saida.Quebrada()) {
    Ajuste a;
    if (cmd.TomarAjuste(&a)) {
      if (a.codec == 3 && !avisouH264) {
        std::fprintf(stderr, "H.264 não disponível aqui; seguindo em VP8\n");
        avisouH264 = true;
      }
      if (a.passo < 1 || a.passo > 3) a.passo = 1;
      int codecNovo = a.codec == 2 ? 2 : 1;
      // Step 3 changes the picture's size: a new encoder (and a key frame).
      bool recriar = !enc.Iniciado() || codecNovo != enc.Codec() ||
                     (a.passo == 3) != (atual.passo == 3);
      atual = a;
      ajustado = true;
      if (recriar) {
        if (!iniciarCodificador()) return 1;
      } else {
        enc.AjustarKbps(a.kbps);
        enc.AjustarPasso(a.passo, quadrosNoPasso(a.passo));
      }
    }
    if (cmd.TomarKeyframe()) chave = true;
    if (cmd.TomarMonitor(&monitor)) proximaConferencia = Relogio::now();  // look at once
    mudou = cap->LerEventos() || mudou;

    const auto intervalo = milliseconds(1000 / quadrosNoPasso(atual.passo));
    auto agora = Relogio::now();

    if (agora >= proximaConferencia) {
      proximaConferencia = agora + kConferirMonitor;
      Retangulo m = cap->AreaDoMonitor(monitor);
      if (!(m == cap->Area())) {
        std::fprintf(stderr, "mostrando %dx%d em %d,%d\n", m.largura, m.altura, m.x, m.y);
        cap.reset();
        cap = CapturaX11::Abrir(o.tela, &erro, m);
        if (!cap) {
          std::fprintf(stderr, "%s\n", erro.c_str());
          return 1;
        }
        if (!iniciarCodificador()) return 1;
        anterior.clear();
        mudou = true;
      }
    }

    if (ajustado && agora >= proximoPonteiro) {
      if (cap->PonteiroMexeu()) {
        mudou = true;
        ponteiroMexeuEm = agora;
      }
      proximoPonteiro = agora + (agora - ponteiroMexeuEm < kBatimento ? kOlharPonteiroMexendo
                                                                      : kOlharPonteiroParado);
    }

    if (ajustado && (mudou || chave) && agora >= proximoQuadro) {
      if (!enc.Iniciado() && !iniciarCodificador()) return 1;
      mudou = false;
      if (!cap->Capturar()) {
        if (!falhouCaptura) std::fprintf(stderr, "falha na captura\n");  // once per streak
        falhouCaptura = true;
        mudou = true;  // try again on the next turn
        proximoQuadro = agora + intervalo;
        continue;
      }
      falhouCaptura = false;
      bool igual = false;
      if (!cap->TemDamage()) {
        size_t tam = static_cast<size_t>(cap->Passo()) * cap->Area().altura;
        igual = anterior.size() == tam && std::memcmp(anterior.data(), cap->Dados(), tam) == 0;
        if (!igual) anterior.assign(cap->Dados(), cap->Dados() + tam);
        mudou = true;  // without damage events, look again next slot
      }
      if (!igual || chave) {
        cap->DesenharPonteiro();
        auto t0 = Relogio::now();
        int64_t pts = std::chrono::duration_cast<milliseconds>(t0 - inicio).count();
        std::vector<std::pair<std::vector<uint8_t>, bool>> quadros;
        bool pedida = chave;
        chave = false;
        bool ok = enc.Codificar(cap->Dados(), cap->Passo(), pedida, pts,
                                static_cast<unsigned>(intervalo.count()),
                                [&](std::span<const uint8_t> q, bool k) {
                                  quadros.emplace_back(std::vector<uint8_t>(q.begin(), q.end()), k);
                                });
        auto ms = std::chrono::duration_cast<milliseconds>(Relogio::now() - t0).count();
        if (!ok) {
          std::fprintf(stderr, "falha ao codificar\n");
          chave = true;
        }
        // The rate control may drop a frame; a key frame asked for is kept
        // asked for until one goes out.
        if (pedida && std::none_of(quadros.begin(), quadros.end(), [](auto& q) { return q.second; }))
          chave = true;
        // A dropped frame leaves the screen as it is now unsent: the next
        // slot encodes it again (damage events alone would wait for the next
        // change, which may never come).
        if (ok && quadros.empty()) mudou = true;
        for (auto& [q, k] : quadros) {
          if (!saida.Enviar(static_cast<uint8_t>(enc.Codec()), k, static_cast<unsigned>(ms), q))
            return 0;
        }
        if (!quadros.empty()) ultimoPacote = Relogio::now();
      }
      proximoQuadro = agora + intervalo;
      continue;
    }

    if (agora - ultimoPacote >= kBatimento) {
      if (!saida.Enviar(video::kTipoStatus, false, 0, {})) return 0;
      ultimoPacote = agora;
    }

    // Sleep until something happens: X events, a command, the next frame slot
    // (only when one is wanted), the heartbeat or the monitor check.
    // Xlib may hold events it already read from the socket: drain them first.
    mudou = cap->LerEventos() || mudou;
    auto ate = std::min(ultimoPacote + kBatimento, proximaConferencia);
    if (ajustado) ate = std::min(ate, proximoPonteiro);
    if (ajustado && (mudou || chave)) ate = std::min(ate, proximoQuadro);
    int espera = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(ate - agora).count()));
    pollfd p[2] = {{cap->Fd(), POLLIN, 0}, {cmd.FdAcordar(), POLLIN, 0}};
    ::poll(p, 2, espera);
    if (p[1].revents) cmd.LimparAcordar();
  }
  return 0;
}

}  // namespace ajudante
