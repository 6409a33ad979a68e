// Peer without a remote end: answers to canned offers, signal errors, the
// trust deadline and closing. The browser end-to-end runs are in testes/peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comum/assinador_memoria.h"
#include "comum/cripto.h"
#include "conexao/peer.h"
#include "estrada/handshake.h"
#include "estrada/sinal.h"
#include "oferta_fixture.h"

namespace conexao {
namespace {

using namespace std::chrono_literals;

#define ESPERAR_OK(expr)            \
  do {                              \
    comum::Erro e_ = (expr);        \
    ASSERT_FALSE(e_) << e_.Texto(); \
  } while (0)

using AssinadorDeTeste = comum::AssinadorMemoria;

struct Enviados {
  std::mutex mu;
  std::vector<estrada::Sinal> sinais;
  std::atomic<int> fechou{0};
  std::vector<estrada::Sinal> deTipo(const std::string& t) {
    std::lock_guard l(mu);
    std::vector<estrada::Sinal> out;
    for (auto& s : sinais)
      if (s.sinal == t) out.push_back(s);
    return out;
  }
};

ConfigPeer configDeTeste(Enviados& env, bool distribuivel = false) {
  ConfigPeer cfg;
  cfg.Sessao = "sessao-teste";
  cfg.PortaMin = 50000;
  cfg.PortaMax = 50019;
  cfg.InterfacesVPN = {"wg", "wireguard", "tun", "tap", "zt", "tailscale", "openvpn", "vpn"};
  cfg.CodecsAjudante = {"video/VP9", "video/VP8"};
  cfg.Distribuivel = distribuivel;
  if (!distribuivel) cfg.Assinador = std::make_shared<AssinadorDeTeste>();
  cfg.EnviarSinal = [&env](const std::string& j) {
    auto s = estrada::LerSinal(j);
    if (!s) return s.Falha();
    std::lock_guard l(env.mu);
    env.sinais.push_back(*s);
    return comum::Erro();
  };
  cfg.AoFechar = [&env] { env.fechou++; };
  return cfg;
}

std::string oferta(const std::vector<std::string>& codecs, bool audio,
                   const std::vector<std::string>& extensoes = {}) {
  estrada::Sinal s;
  s.sinal = "oferta";
  s.sdp = teste::OfertaDeTeste(codecs, audio, teste::kImpOferta, extensoes);
  s.nonce = "0123456789abcdef0123456789abcdef";
  s.compromisso = estrada::Compromisso(comum::BytesAleatorios(32));
  return estrada::EscreverSinal(s);
}

TEST(Peer, RespondeComVP8QuandoAOfertaPoeVP9Antes) {
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env));
  ASSERT_TRUE(p.Ok()) << p.Falha().Texto();
  auto& peer = **p;
  ESPERAR_OK(peer.ProcessarSinal(oferta({"vp9", "vp8"}, false)));
  EXPECT_EQ(peer.CodecEscolhido(), "video/VP8");
  EXPECT_FALSE(peer.TemAudio());
  auto respostas = env.deTipo("resposta");
  ASSERT_EQ(respostas.size(), 1u);
  const auto& r = respostas[0];
  EXPECT_TRUE(estrada::NonceValido(r.nonce));
  EXPECT_TRUE(estrada::DecodificarR(r.r).Ok());
  // VP8 keeps the offer's payload type (97 here) and the agent only sends.
  EXPECT_NE(r.sdp.find("a=rtpmap:97 VP8/90000"), std::string::npos) << r.sdp;
  EXPECT_NE(r.sdp.find("a=sendonly"), std::string::npos);
  EXPECT_EQ(r.sdp.find("m=audio"), std::string::npos);
  EXPECT_EQ(r.sdp.find("a=extmap"), std::string::npos);  // none offered, none answered
  EXPECT_EQ(r.sdp.find("rtx/"), std::string::npos);     // nor retransmission
  auto imp = estrada::NormalizarImpressaoDTLS(r.sdp);
  ASSERT_TRUE(imp.Ok());
  // Maker's edition: the proof follows the answer.
  auto provas = env.deTipo("prova");
  ASSERT_EQ(provas.size(), 1u);
  EXPECT_EQ(provas[0].assin.size(), 88u);
  // Nothing is trusted nor released yet.
  EXPECT_EQ(peer.ImpDoTecnico(), "");
  EXPECT_EQ(peer.EnviarControle(comum::Json{{"tipo", "x"}}).Texto(), "canal de controle ainda não aberto");
}

// A lost packet is sent again when the technician asks (the frame is not
// lost with it): the answer takes the offer's retransmission format for the
// chosen codec.
TEST(Peer, RetransmiteQuandoAOfertaDa) {
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env));
  ASSERT_TRUE(p.Ok()) << p.Falha().Texto();
  ESPERAR_OK((*p)->ProcessarSinal(oferta({"vp9+rtx", "vp8+rtx"}, false)));
  auto respostas = env.deTipo("resposta");
  ASSERT_EQ(respostas.size(), 1u);
  const std::string& sdp = respostas[0].sdp;
  EXPECT_NE(sdp.find("a=rtpmap:98 VP8/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:99 rtx/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("apt=98"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("apt=96"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=ssrc-group:FID"), std::string::npos) << sdp;
}

TEST(Peer, AceitaOAtrasoDeExibicaoZeroSoEle) {
  // The browser offers many header extensions; the agent takes the one that
  // asks for each frame to be shown at once, under the offer's id.
  const std::string atraso = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env));
  ASSERT_TRUE(p.Ok());
  ESPERAR_OK((*p)->ProcessarSinal(oferta(
      {"vp8"}, false, {"2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", "12 " + atraso})));
  auto r = env.deTipo("resposta");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].sdp.find("a=extmap:12 " + atraso), std::string::npos) << r[0].sdp;
  EXPECT_EQ(r[0].sdp.find("abs-send-time"), std::string::npos) << r[0].sdp;
}

TEST(Peer, OfertaComAudioEDistribuivelSemProva) {
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env, true));
  ASSERT_TRUE(p.Ok());
  ESPERAR_OK((*p)->ProcessarSinal(oferta({"vp9"}, true)));
  EXPECT_EQ((*p)->CodecEscolhido(), "video/VP9");
  EXPECT_TRUE((*p)->TemAudio());
  auto r = env.deTipo("resposta");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(r[0].sdp.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << r[0].sdp;
  EXPECT_TRUE(env.deTipo("prova").empty());
}

TEST(Peer, ErrosDeSinal) {
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env));
  ASSERT_TRUE(p.Ok());
  auto& peer = **p;
  EXPECT_EQ(peer.ProcessarSinal(R"({"sinal":"prova","assin":"AAAA"})").Texto(), "prova/revela antes da oferta");
  EXPECT_EQ(peer.ProcessarSinal(R"({"sinal":"revela","r":"AAAA"})").Texto(), "prova/revela antes da oferta");
  EXPECT_TRUE(peer.ProcessarSinal(R"({"sinal":"candidato","c":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0}})"));
  EXPECT_TRUE(peer.ProcessarSinal("{nao json"));
  EXPECT_FALSE(peer.ProcessarSinal(R"({"sinal":"outro"})"));  // ignored
  auto soH264 = peer.ProcessarSinal(oferta({"h264"}, false));
  EXPECT_EQ(soH264.Texto(), "nenhum codec em comum com o técnico");
  // An offer was taken (even a refused one): the session ends there, and
  // a second offer is refused.
  EXPECT_EQ(peer.ProcessarSinal(oferta({"vp8"}, false)).Texto(), "oferta repetida");
}

TEST(Peer, SegundaOfertaRecusada) {
  Enviados env;
  auto p = Peer::NovoPeer(configDeTeste(env));
  ASSERT_TRUE(p.Ok());
  ESPERAR_OK((*p)->ProcessarSinal(oferta({"vp8"}, false)));
  EXPECT_EQ((*p)->ProcessarSinal(oferta({"vp8"}, false)).Texto(), "oferta repetida");
  // A reveal that does not match the commitment is an error.
  EXPECT_EQ((*p)->ProcessarSinal(
                    estrada::EscreverSinal({.sinal = "revela", .r = comum::Base64(comum::BytesAleatorios(32))}))
                .Texto(),
            "o revela não bate com o compromisso");
}

TEST(Peer, SemConfiancaNoPrazoFechaUmaVez) {
  Enviados env;
  auto cfg = configDeTeste(env);
  cfg.PrazoConfianca = 300ms;
  auto p = Peer::NovoPeer(cfg);
  ASSERT_TRUE(p.Ok());
  ESPERAR_OK((*p)->ProcessarSinal(oferta({"vp8"}, false)));
  for (int i = 0; i < 100 && env.fechou == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(env.fechou, 1);
  (*p)->Fechar();
  EXPECT_EQ(env.fechou, 1);
  EXPECT_FALSE((*p)->EsperarControle(10ms));
}

TEST(Peer, FecharDeVariasThreadsEDeDentroDoAoFechar) {
  Enviados env;
  auto cfg = configDeTeste(env);
  Peer* bruto = nullptr;
  cfg.AoFechar = [&] {
    env.fechou++;
    bruto->Fechar();  // re-entrant: returns at once
  };
  auto p = Peer::NovoPeer(cfg);
  ASSERT_TRUE(p.Ok());
  bruto = p->get();
  ESPERAR_OK(bruto->ProcessarSinal(oferta({"vp8"}, true)));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { bruto->Fechar(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(env.fechou, 1);
  // After closing, signals fail and sends do nothing.
  bruto->EnviarQuadro(comum::BytesDe("quadro"));
  EXPECT_TRUE(bruto->ProcessarSinal(
      R"({"sinal":"candidato","c":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0}})"));
  p->reset();
  EXPECT_EQ(env.fechou, 1);
}

TEST(Peer, FaixaDePortasInvertida) {
  Enviados env;
  auto cfg = configDeTeste(env);
  cfg.PortaMin = 50019;
  cfg.PortaMax = 50000;
  auto p = Peer::NovoPeer(cfg);
  EXPECT_FALSE(p.Ok());
}

}  // namespace
}  // namespace conexao
