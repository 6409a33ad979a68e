/*
 * Runs a helper process and speaks a packet protocol with it: commands go to its input pipe,
 * packets come back through a buffered reader on its output. A start installs both pipe ends, or
 * takes them from the conectar callback without launching anything. Those ends and the process
 * handle change under mu_, but a reader holds that lock only while copying its pointer, so a
 * blocked read does not hold up commands or shutdown. Reopening drops the old helper, starts
 * another and repeats the monitor choice.
 */
#include "video/gerente.h"

#include <cstring>
#include <thread>

#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/log.h"
#include "video/protocolo.h"

namespace video {

using Relogio = std::chrono::steady_clock;

LeitorBuffer::LeitorBuffer(std::shared_ptr<plataforma::Leitor> fonte, size_t tamanho)
    : fonte_(std::move(fonte)), buf_(tamanho) {}

// Fills destino completely or fails; on failure the bytes already taken are gone, so a read cannot
// be resumed. With a 100-byte buffer and 250 bytes wanted, reads go straight to the destination
// until fewer than 100 are missing.
comum::Erro LeitorBuffer::LerExato(std::span<uint8_t> destino, plataforma::PrazoFluxo prazo) {
  size_t feito = 0;
  while (feito < destino.size()) {
    if (ini_ < fim_) {
      size_t n = std::min(fim_ - ini_, destino.size() - feito);
      std::memcpy(destino.data() + feito, buf_.data() + ini_, n);
      ini_ += n;
      feito += n;
      continue;
    }
    // Large remainders go straight into the destination.
    size_t falta = destino.size() - feito;
    auto r = falta >= buf_.size() ? fonte_->Ler(destino.subspan(feito), prazo)
                                  : fonte_->Ler(buf_, prazo);
    if (!r) return r.Falha();
    // Plain ErrEOF means the stream ended before the first byte of this request; a cut after that
    // is ErrEOFInesperado.
    if (*r == 0) return feito == 0 ? ErrEOF : ErrEOFInesperado;
    if (falta >= buf_.size()) {
      feito += *r;
    } else {
      ini_ = 0;
      fim_ = *r;
    }
  }
  return {};
}

GerenteVideo::~GerenteVideo() { matar(); }

// Each step that can fail comes before the lock is taken, so a failed start leaves the current
// pipes and process in place.
comum::Erro GerenteVideo::subir() {
  if (conectar) {
    auto f = conectar();
    if (!f) return f.Falha();
    std::lock_guard<std::mutex> g(mu_);
    ent_ = f->escritor;
    sai_ = std::make_shared<LeitorBuffer>(f->leitor, kTamBuffer);
    return {};
  }
  if (caminho.empty()) return comum::Erro("sem caminho do ajudante");
  if (token != 0) return comum::Erro("iniciar o ajudante em outra conta não é suportado aqui");
  // Read once; what is checked is what runs.
  auto bytes = comum::LerArquivo(caminho, 256 << 20);
  if (!bytes) return bytes.Falha();
  if (conferir) {
    if (auto e = conferir(*bytes)) return e;
  }
  auto p = plataforma::LancarDaMemoria(*bytes, "zav-video", args);
  if (!p) return p.Falha();
  std::unique_ptr<plataforma::ProcessoFilho> proc = std::move(*p);
  // The thread holds its own reader and touches no member, so it may outlive this object.
  std::thread(encaminharStderr, proc->Erros()).detach();
  auto leitor = std::make_shared<LeitorBuffer>(proc->Saida(), kTamBuffer);
  std::lock_guard<std::mutex> g(mu_);
  if (cmd_) cmd_->Matar();
  cmd_ = std::move(proc);
  ent_ = cmd_->Entrada();
  sai_ = std::move(leitor);
  return {};
}

void GerenteVideo::matar() {
  std::lock_guard<std::mutex> g(mu_);
  if (ent_) {
    ent_->Fechar();
    ent_.reset();
  }
  if (cmd_) {
    cmd_->Matar();  // reaped in the background
    cmd_.reset();
  }
  // Whatever the old helper still had in the pipe belongs to a closed
  // session; a reader already inside Receber finishes on the old pipe.
  sai_.reset();
}

int GerenteVideo::Pid() {
  std::lock_guard<std::mutex> g(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

// Writing under mu_ keeps commands from different threads whole and stops matar from closing the
// pipe in mid-write.
comum::Erro GerenteVideo::ctrl(std::span<const uint8_t> comando) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ent_) return ErrPipeFechado;
  return ent_->Escrever(comando);
}

comum::Erro GerenteVideo::Ajustar(uint8_t codec, int passo, int kbps) {
  auto c = ComandoAjustar(codec, static_cast<uint8_t>(passo), static_cast<uint32_t>(kbps));
  return ctrl(c);
}

comum::Erro GerenteVideo::Keyframe() {
  const uint8_t k = kCmdKeyframe;
  return ctrl({&k, 1});
}

comum::Erro GerenteVideo::EscolherMonitor(uint8_t monitor) {
  // Stored before sending, so that Reabrir repeats the choice even if this send fails.
  monitor_ = monitor;
  const std::array<uint8_t, kTamMonitor> c{kCmdMonitor, monitor};
  return ctrl(c);
}

void GerenteVideo::Fechar() {
  const uint8_t x = kCmdParar;
  (void)ctrl({&x, 1});
  matar();
}

comum::Erro GerenteVideo::Reabrir() {
  matar();
  if (auto e = subir()) return e;
  if (int m = monitor_.load(); m >= 0) {
    const std::array<uint8_t, kTamMonitor> c{kCmdMonitor, static_cast<uint8_t>(m)};
    (void)ctrl(c);
  }
  return {};
}

comum::Resultado<Pacote> GerenteVideo::Receber() {
  std::shared_ptr<LeitorBuffer> sai;
  {
    std::lock_guard<std::mutex> g(mu_);
    sai = sai_;
  }
  if (!sai) return ErrPipeFechado;
  // One deadline covers header and body together; the body gets no fresh period.
  const auto prazo = Relogio::now() + prazoPacote;
  auto tempoEsgotado = [&](const comum::Erro& e) {
    if (!e.Eh(plataforma::ErrPrazo)) return e;
    return comum::Errof("o ajudante de %s ficou %d s sem mandar pacote: %w", qual,
                        static_cast<int>(prazoPacote.count() / 1000), e);
  };
  if (auto e = sai->LerExato(cab_, prazo)) return tempoEsgotado(e);
  Cabecalho c = DecodificarCabecalho(std::span<const uint8_t, 8>(cab_));
  Pacote p;
  p.tipo = c.tipo;
  p.chave = c.chave;
  p.ms = c.ms;
  if (c.tamanho == 0) return p;
  // Checked before the resize, so a corrupt header cannot cause a huge allocation. The body stays
  // unread, so the stream no longer stands at a packet boundary.
  if (c.tamanho > kMaxCorpo) return comum::Errof("pacote de vídeo grande demais: %d", c.tamanho);
  p.corpo.resize(c.tamanho);
  if (auto e = sai->LerExato(p.corpo, prazo)) {
    // The header has already arrived, so an end before the first body byte is still a cut packet.
    return tempoEsgotado(e.Eh(ErrEOF) ? ErrEOFInesperado : e);
  }
  return p;
}

std::shared_ptr<SessaoVideo> abrir(std::shared_ptr<GerenteVideo> g, const std::string& qual) {
  if (!g || (g->caminho.empty() && !g->conectar)) return nullptr;
  g->qual = qual;
  if (auto e = g->subir()) {
    comum::Logf("", "helper de %s não subiu: %v", qual, e);
    return nullptr;
  }
  return g;
}

void encaminharStderr(std::shared_ptr<plataforma::Leitor> erros) {
  constexpr size_t kMaxLinha = 65536;
  std::string linha;
  bool cortada = false;  // dropping the rest of an over-long line
  std::vector<uint8_t> buf(4096);
  auto emitir = [&] {
    if (!linha.empty()) comum::Log("zav-video: ", linha);
    linha.clear();
  };
  for (;;) {
    auto r = erros->Ler(buf, plataforma::PrazoFluxo::max());
    if (!r || *r == 0) break;
    for (size_t i = 0; i < *r; i++) {
      char ch = static_cast<char>(buf[i]);
      if (ch == '\n') {
        if (!cortada) {
          if (!linha.empty() && linha.back() == '\r') linha.pop_back();
          emitir();
        }
        cortada = false;
        continue;
      }
      if (cortada) continue;
      // A line of exactly kMaxLinha bytes passes whole, because its newline is handled above; one
      // more byte cuts it.
      if (linha.size() == kMaxLinha) {
        linha += "…";
        emitir();
        cortada = true;
        continue;
      }
      linha.push_back(ch);
    }
  }
  if (!cortada) emitir();
}

}  // namespace video
