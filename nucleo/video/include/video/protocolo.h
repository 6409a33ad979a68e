// The pipe protocol between the agent and the video helper (both sides use
// this header; it depends on nothing but the standard library).
//
// Helper -> agent (standard output): packets of an 8-byte header and a body.
//   0-3 body length, u32 big-endian (at most kMaxCorpo)
//   4   kind: 255 status, 10 audio, anything else a video frame
//   5   key flag (non-zero = key frame)
//   6-7 encode time in ms, u16 big-endian
// Agent -> helper (standard input): fixed-size commands, no length prefix.
//   'A' codec step kbps(u32 BE)   7 bytes
//   'K'                           1 byte
//   'M' monitor                   2 bytes (monitor number, 255 all of them)
//   'X'                           1 byte
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace video {

inline constexpr uint32_t kMaxCorpo = 0x400000;  // 4 MiB
inline constexpr uint8_t kTipoStatus = 255;
inline constexpr uint8_t kTipoAudio = 10;
// Status codes (first body byte of a status packet).
inline constexpr uint8_t kStatusTelaSeguraSim = 0;
inline constexpr uint8_t kStatusFonteDXGI = 2;
inline constexpr uint8_t kStatusFonteGDI = 3;

inline constexpr uint8_t kCmdAjustar = 'A';
inline constexpr uint8_t kCmdKeyframe = 'K';
inline constexpr uint8_t kCmdParar = 'X';
inline constexpr uint8_t kCmdMonitor = 'M';
inline constexpr size_t kTamAjustar = 7;
inline constexpr size_t kTamMonitor = 2;
// The monitor number that means the whole desktop.
inline constexpr uint8_t kTodosMonitores = 255;

inline constexpr uint8_t kCodecVP8 = 1;
inline constexpr uint8_t kCodecVP9 = 2;
inline constexpr uint8_t kCodecH264 = 3;

struct Cabecalho {
  uint32_t tamanho = 0;
  uint8_t tipo = 0;
  bool chave = false;
  uint16_t ms = 0;
};

inline std::array<uint8_t, 8> CodificarCabecalho(const Cabecalho& c) {
  return {static_cast<uint8_t>(c.tamanho >> 24), static_cast<uint8_t>(c.tamanho >> 16),
          static_cast<uint8_t>(c.tamanho >> 8),  static_cast<uint8_t>(c.tamanho),
          c.tipo,                                static_cast<uint8_t>(c.chave ? 1 : 0),
          static_cast<uint8_t>(c.ms >> 8),       static_cast<uint8_t>(c.ms)};
}

inline Cabecalho DecodificarCabecalho(std::span<const uint8_t, 8> b) {
  Cabecalho c;
  c.tamanho = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  c.tipo = b[4];
  c.chave = b[5] != 0;
  c.ms = static_cast<uint16_t>((b[6] << 8) | b[7]);
  return c;
}

inline std::array<uint8_t, kTamAjustar> ComandoAjustar(uint8_t codec, uint8_t passo, uint32_t kbps) {
  return {kCmdAjustar, codec, passo, static_cast<uint8_t>(kbps >> 24),
          static_cast<uint8_t>(kbps >> 16), static_cast<uint8_t>(kbps >> 8),
          static_cast<uint8_t>(kbps)};
}

// Incremental reader of the agent's commands (the helper side). Bytes that
// start no known command are skipped.
struct Comando {
  uint8_t qual = 0;  // 'A', 'K', 'M' or 'X'
  uint8_t codec = 0, passo = 0;
  uint32_t kbps = 0;
  uint8_t monitor = 0;
};

class LeitorComandos {
 public:
  // Feeds one byte; gives a command when one is complete.
  std::optional<Comando> Byte(uint8_t b) {
    if (n_ == 0) {
      if (b == kCmdKeyframe || b == kCmdParar) return Comando{b};
      if (b != kCmdAjustar && b != kCmdMonitor) return std::nullopt;
    }
    buf_[n_++] = b;
    if (buf_[0] == kCmdMonitor) {
      if (n_ < kTamMonitor) return std::nullopt;
      n_ = 0;
      Comando c{kCmdMonitor};
      c.monitor = buf_[1];
      return c;
    }
    if (n_ < kTamAjustar) return std::nullopt;
    n_ = 0;
    return Comando{kCmdAjustar, buf_[1], buf_[2],
                   (uint32_t{buf_[3]} << 24) | (uint32_t{buf_[4]} << 16) |
                       (uint32_t{buf_[5]} << 8) | buf_[6]};
  }

 private:
  std::array<uint8_t, kTamAjustar> buf_{};
  size_t n_ = 0;
};

}  // namespace video
