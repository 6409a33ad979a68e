#include "codificador_vpx.h"

#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace ajudante {

// Threads by picture size. One thread gives VP8 about 30 frames/s and VP9
// only 12-17 at 1920x1080 with the whole screen changing, both 30 at
// 1280x720. VP9 shares the work by tile columns at least 256 pixels wide
// (four at 1920 wide), VP8 by rows: two threads from 1280x720, four from
// 1920x1080, six above. Threads beyond the free cores only wait on each
// other: on 2 busy cores (zav_video_bench, 1920x1080 VP8) two threads gave
// 4.6 frames/s and four 3.5 where one gave 38, hence one core kept free.
int ThreadsDoCodificador(int largura, int altura, unsigned nucleos) {
  const long pixels = static_cast<long>(largura) * altura;
  int porTamanho = 1;
  if (pixels > 1920L * 1080) porTamanho = 6;
  else if (pixels > 1280L * 720) porTamanho = 4;
  else if (pixels >= 1280L * 720) porTamanho = 2;
  // One core stays free for capture, the conversion and the agent's peer.
  const int livres = nucleos > 1 ? static_cast<int>(nucleos) - 1 : 1;
  return std::clamp(porTamanho, 1, livres);
}

unsigned PctMaximoChave(int quadrosPorSegundo) {
  // An average frame is 1000 / fps ms of the link; a key frame may take
  // kMsChave ms of it, never less than three average frames.
  unsigned pct = kMsChave * static_cast<unsigned>(std::max(1, quadrosPorSegundo)) / 10;
  return std::max(pct, 300u);
}

struct CodificadorVpx::Impl {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t* img = nullptr;
  bool aberto = false;
  int passo = 1;
  int threads = 1;
  int largura = 0, altura = 0;  // the screen's size (the picture's at steps 1, 2)
  std::vector<uint8_t> reduzida;  // BGRX at half size, step 3

  void fechar() {
    if (aberto) vpx_codec_destroy(&ctx);
    aberto = false;
    if (img) vpx_img_free(img);
    img = nullptr;
  }
};

CodificadorVpx::CodificadorVpx() : impl_(std::make_unique<Impl>()) {}
CodificadorVpx::~CodificadorVpx() { impl_->fechar(); }
bool CodificadorVpx::Iniciado() const { return impl_->aberto; }
int CodificadorVpx::Threads() const { return impl_->threads; }
int CodificadorVpx::LarguraCodificada() const { return static_cast<int>(impl_->cfg.g_w); }
int CodificadorVpx::AlturaCodificada() const { return static_cast<int>(impl_->cfg.g_h); }

namespace {
// Speed settings: steps 2 and 3 trade quality for encoder time.
int velocidade(int codec, int passo) {
  if (codec == 2) return passo >= 2 ? 9 : 8;
  return passo >= 2 ? 16 : 10;
}

// VP9 splits the picture into tile columns (at least 256 pixels wide) that
// its threads share: one column per thread, as far as the width allows.
int colunasLog2(int largura, int threads) {
  int log2 = 0;
  while ((2 << log2) <= threads && largura / (2 << log2) >= 256) log2++;
  return log2;
}
}  // namespace

bool CodificadorVpx::Iniciar(int codec, int largura, int altura, unsigned kbps, int passo,
                             int threads, std::string* erro, int quadrosPorSegundo) {
  auto& i = *impl_;
  i.fechar();
  codec_ = codec == 2 ? 2 : 1;
  i.largura = largura;
  i.altura = altura;
  i.passo = passo;
  // Step 3 halves both sides (even sizes for I420).
  const int lc = passo == 3 ? std::max(2, (largura / 2) & ~1) : largura;
  const int ac = passo == 3 ? std::max(2, (altura / 2) & ~1) : altura;
  i.threads = threads > 0 ? threads
                          : ThreadsDoCodificador(lc, ac, std::thread::hardware_concurrency());
  vpx_codec_iface_t* iface = codec_ == 2 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (vpx_codec_enc_config_default(iface, &i.cfg, 0)) {
    *erro = "vpx_codec_enc_config_default falhou";
    return false;
  }
  i.cfg.g_w = static_cast<unsigned>(lc);
  i.cfg.g_h = static_cast<unsigned>(ac);
  i.cfg.g_timebase = {1, 1000};
  i.cfg.g_threads = static_cast<unsigned>(i.threads);
  i.cfg.g_lag_in_frames = 0;
  i.cfg.g_pass = VPX_RC_ONE_PASS;
  i.cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  i.cfg.rc_end_usage = VPX_CBR;
  i.cfg.rc_target_bitrate = kbps;
  // Rate control for a link that must not fall behind:
  // - the whole quantizer range, so that a busy screen (a video, a scrolled
  //   page at 1920x1080) can still be brought down to the target; with the
  //   top at 56 VP8 sent three times its rate there;
  i.cfg.rc_min_quantizer = 4;
  i.cfg.rc_max_quantizer = 63;
  // - a small buffer model: the encoder may borrow at most half a second
  //   of the link and aims at 0.4 s, so no burst after a still screen takes
  //   more than a quarter of any 2-second window. It starts half full: the
  //   frames after the first key frame (and after a change of size, when
  //   the screen is busy and the link may already be full) stay under the
  //   rate until the level is back, instead of spending 0.4 s of the link at
  //   once;
  i.cfg.rc_buf_initial_sz = 200;
  i.cfg.rc_buf_optimal_sz = 400;
  i.cfg.rc_buf_sz = 500;
  // - undershoot 100: when the buffer runs low the frame target may fall to
  //   half at once; overshoot 15: a full buffer (a quiet screen) raises it by
  //   7.5% at most, so quiet time is not banked for a later burst;
  i.cfg.rc_undershoot_pct = 100;
  i.cfg.rc_overshoot_pct = 15;
  // - frame dropping: below 30% of the optimal level the next frames are
  //   skipped (the receiver keeps the last picture) until the link caught
  //   up; a late frame is worse than a missing one.
  i.cfg.rc_dropframe_thresh = 30;
  // Key frames only when asked (first frame, "K", codec change).
  i.cfg.kf_mode = VPX_KF_DISABLED;
  if (vpx_codec_enc_init(&i.ctx, iface, &i.cfg, 0)) {
    *erro = std::string("vpx_codec_enc_init: ") + vpx_codec_error(&i.ctx);
    return false;
  }
  i.aberto = true;
  vpx_codec_control(&i.ctx, VP8E_SET_CPUUSED, velocidade(codec_, passo));
  vpx_codec_control(&i.ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
  // A key frame is as large as the whole picture needs: bounded to about
  // kMsChave ms of the link, its quality comes back over the next frames.
  vpx_codec_control(&i.ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, PctMaximoChave(quadrosPorSegundo));
  if (codec_ == 2) {
    vpx_codec_control(&i.ctx, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
    vpx_codec_control(&i.ctx, VP9E_SET_AQ_MODE, 3);
    vpx_codec_control(&i.ctx, VP9E_SET_TILE_COLUMNS, colunasLog2(lc, i.threads));
    vpx_codec_control(&i.ctx, VP9E_SET_ROW_MT, i.threads > 1 ? 1 : 0);
  } else {
    // Screen content with the stricter rate control: a frame far over its
    // budget is dropped and the next one encoded coarser.
    vpx_codec_control(&i.ctx, VP8E_SET_SCREEN_CONTENT_MODE, 2);
    vpx_codec_control(&i.ctx, VP8E_SET_STATIC_THRESHOLD, 100);
    if (i.threads > 1)
      vpx_codec_control(&i.ctx, VP8E_SET_TOKEN_PARTITIONS, i.threads >= 4 ? 2 : 1);
  }
  i.img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, i.cfg.g_w, i.cfg.g_h, 32);
  if (!i.img) {
    *erro = "vpx_img_alloc falhou";
    i.fechar();
    return false;
  }
  if (passo == 3) i.reduzida.assign(static_cast<size_t>(lc) * ac * 4, 0);
  return true;
}

void CodificadorVpx::AjustarKbps(unsigned kbps) {
  auto& i = *impl_;
  if (!i.aberto || i.cfg.rc_target_bitrate == kbps) return;
  i.cfg.rc_target_bitrate = kbps;
  vpx_codec_enc_config_set(&i.ctx, &i.cfg);
}

void CodificadorVpx::AjustarPasso(int passo, int quadrosPorSegundo) {
  auto& i = *impl_;
  if (!i.aberto || i.passo == passo) return;
  i.passo = passo;
  vpx_codec_control(&i.ctx, VP8E_SET_CPUUSED, velocidade(codec_, passo));
  vpx_codec_control(&i.ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, PctMaximoChave(quadrosPorSegundo));
}

bool CodificadorVpx::Codificar(const uint8_t* bgrx, int passoLinha, bool forcarChave,
                               int64_t ptsMs, unsigned duracaoMs, const AoQuadro& ao) {
  auto& i = *impl_;
  if (!i.aberto) return false;
  vpx_image_t* m = i.img;
  const int lc = static_cast<int>(i.cfg.g_w), ac = static_cast<int>(i.cfg.g_h);
  if (!i.reduzida.empty()) {
    libyuv::ARGBScale(bgrx, passoLinha, i.largura, i.altura, i.reduzida.data(), lc * 4, lc, ac,
                      libyuv::kFilterBox);
    bgrx = i.reduzida.data();
    passoLinha = lc * 4;
  }
  // X11's 32-bit ZPixmap is B,G,R,X in memory: libyuv calls that ARGB.
  libyuv::ARGBToI420(bgrx, passoLinha, m->planes[0], m->stride[0], m->planes[1], m->stride[1],
                     m->planes[2], m->stride[2], lc, ac);
  vpx_enc_frame_flags_t flags = forcarChave ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&i.ctx, m, ptsMs, duracaoMs ? duracaoMs : 1, flags, VPX_DL_REALTIME))
    return false;
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&i.ctx, &it)) {
    if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    ao({static_cast<const uint8_t*>(p->data.frame.buf), p->data.frame.sz},
       (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
  }
  return true;
}

}  // namespace ajudante
