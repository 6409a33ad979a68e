// Pacing of the video's packets. An encoder sends each frame's packets at
// once; a key frame or a frame of a whole changed screen is then a burst of
// tens of packets that overflows the queue of a slow link (picture lost, a
// key frame asked for, another burst). The pacer lets them out at a margin
// over the rate the encoder is given, from a token bucket that holds only a
// few packets' worth, and keeps the frames waiting in order so the age of the
// oldest one tells how far behind the link the video is.
//
// Plain logic with the time passed in; the engine calls it from its
// streaming thread (Reservar, Saiu), the pump's thread (Alvo, Entrou) and the
// statistics' thread (TomarEspera), under a lock of its own.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace conexao::interno {

class Ritmador {
 public:
  using Tempo = std::chrono::steady_clock::time_point;
  // The bucket fills at this many times the encoder's rate: room for its
  // overshoot (the pump corrects the encoder's target to what it really
  // sends) and for a key frame to pass in a few frame times, yet never the
  // whole frame in one burst. Near the rate: when the screen turns busy the
  // encoder sends far above its rate for a second before the size or the
  // rate follows, and that second waits here rather than overflowing a link
  // just above the rate (at 1.5 times, a 5 Mbit/s link under 4 Mbit/s of
  // video lost 12% of its packets then, retransmissions with them; at 1.3
  // none, and 1.2 only added delay on fast links).
  static constexpr double kFator = 1.3;
  // The bucket holds this much of its rate, and never less than kRajadaMinima.
  static constexpr std::chrono::milliseconds kRajada{10};
  static constexpr size_t kRajadaMinima = 4 * 1200;
  // Pacing spreads bursts; it must not hold the video back for long. When
  // the oldest frame has waited this long (an encoder far above its rate),
  // packets leave as they come until the queue has cleared. What then
  // leaves at once is the whole queue, more than a slow link's own queue
  // holds: packets are lost, retransmissions with them, and the browser
  // waits 3 s for a key frame. So the limit is well above the half second
  // of frames too big for the link that a screen turning busy at 1920x1080
  // sends before the size is halved: such a burst costs delay, not loss.
  static constexpr std::chrono::milliseconds kEsperaMaxima{600};

  // kbps 0: nothing is held back.
  void Alvo(int kbps) { kbps_ = kbps < 0 ? 0 : kbps; }
  int Alvo() const { return kbps_; }
  // When a packet of `bytes` ready at `agora` may leave; the bucket counts it
  // as gone then.  Frames counted by Entrou give the queue's age.
  Tempo Reservar(size_t bytes, Tempo agora);

  // A frame entered the queue at `t`; the oldest one's last packet left at
  // `agora`.
  void Entrou(Tempo t) { fila_.push_back(t); }
  void Desfazer() {  // the last frame did not enter after all
    if (!fila_.empty()) fila_.pop_back();
  }
  void Saiu(Tempo agora);
  // Frames the encoder gave that have not wholly left.
  size_t Quadros() const { return fila_.size(); }
  // The longest wait since the last call: of the frames that left meanwhile
  // and of the oldest still waiting (zero with none).
  std::chrono::milliseconds TomarEspera(Tempo agora);

 private:
  int kbps_ = 0;
  double fichas_ = 0;  // tokens (bytes) at ultimo_; below zero: owed
  Tempo ultimo_{};     // the last departure (long ago: the bucket starts full)
  std::deque<Tempo> fila_;
  Tempo::duration pior_{};
};

}  // namespace conexao::interno
