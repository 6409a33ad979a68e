// A browser-like offer for tests: receive-only video (the given codecs in
// order, the given "a=extmap:ID URI" header extensions), optional
// receive-only Opus audio, and the data channels' section.
#pragma once
#include <string>
#include <vector>

namespace conexao::teste {

inline const char* kImpOferta =
    "sha-256 3C:4A:62:9B:1E:0F:77:D2:91:AA:5B:0C:66:E3:18:2F:90:4D:B7:21:5E:C8:03:7A:9F:11:64:E0:2B:D5:48:86";

inline std::string OfertaDeTeste(const std::vector<std::string>& codecs, bool audio,
                                 const std::string& impressao = kImpOferta,
                                 const std::vector<std::string>& extensoes = {}) {
  std::string fp = "a=fingerprint:sha-256 " + impressao.substr(8) + "\r\n";
  std::string mids = audio ? "0 1 2" : "0 2";
  std::string s =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE " + mids + "\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  std::string pts, mapas;
  int pt = 96;
  for (std::string c : codecs) {
    // "vp8+rtx": the codec, then its retransmission format.
    const bool rtx = c.size() > 4 && c.ends_with("+rtx");
    if (rtx) c.resize(c.size() - 4);
    pts += " " + std::to_string(pt);
    std::string nome = c == "vp8" ? "VP8" : c == "vp9" ? "VP9" : "H264";
    mapas += "a=rtpmap:" + std::to_string(pt) + " " + nome + "/90000\r\n";
    mapas += "a=rtcp-fb:" + std::to_string(pt) + " nack\r\n";
    mapas += "a=rtcp-fb:" + std::to_string(pt) + " nack pli\r\n";
    mapas += "a=rtcp-fb:" + std::to_string(pt) + " ccm fir\r\n";
    if (nome == "H264")
      mapas += "a=fmtp:" + std::to_string(pt) +
               " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    if (rtx) {
      pts += " " + std::to_string(pt + 1);
      mapas += "a=rtpmap:" + std::to_string(pt + 1) + " rtx/90000\r\n";
      mapas += "a=fmtp:" + std::to_string(pt + 1) + " apt=" + std::to_string(pt) + "\r\n";
      ++pt;
    }
    ++pt;
  }
  s += "m=video 9 UDP/TLS/RTP/SAVPF" + pts + "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n" + fp +
       "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  for (const auto& e : extensoes) s += "a=extmap:" + e + "\r\n";
  s += mapas;
  if (audio) {
    s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n" + fp +
         "a=setup:actpass\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
  }
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n" + fp +
       "a=setup:actpass\r\na=mid:2\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return s;
}

}  // namespace conexao::teste
