// Reading the technician's offer: its video codecs, whether it has Opus, the
// codec the agent sends, the payload types and header-extension ids it gave;
// DTLS certificate fingerprints.
#include <algorithm>
#include <cctype>

#include "comum/cripto.h"
#include "conexao/peer.h"
#include "motor.h"

namespace conexao {
namespace {

// Splits on LF and drops one CR at the end, so both line endings parse alike. The bound includes
// sdp.size(), so "a\r\nb\n" gives "a", "b" and a last empty line, and empty input gives one empty
// line.
std::vector<std::string> linhas(std::string_view sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t fim = sdp.find('\n', pos);
    if (fim == std::string_view::npos) fim = sdp.size();
    std::string l(sdp.substr(pos, fim - pos));
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
    pos = fim + 1;
  }
  return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values other
// than EOF.
std::string maiusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Keeps the order of the rtpmap lines, which EscolherCodec later uses as its fallback order.
// "a=rtpmap:96 VP8/90000" adds "video/VP8".
std::vector<std::string> CodecsDaOferta(std::string_view sdp) {
  std::vector<std::string> out;
  bool video = false;
  for (const auto& l : linhas(sdp)) {
    if (l.rfind("m=", 0) == 0) {
      // Each m= line resets the flag, so an rtpmap in a later audio section is not taken for
      // video.
      video = l.rfind("m=video", 0) == 0;
      continue;
    }
    if (!video || l.rfind("a=rtpmap:", 0) != 0) continue;
    std::string m = maiusculas(l);
    const char* achado = nullptr;
    if (m.find(" VP9/") != std::string::npos) achado = "video/VP9";
    else if (m.find(" VP8/") != std::string::npos) achado = "video/VP8";
    else if (m.find(" H264/") != std::string::npos) achado = "video/H264";
    // An offer may list one codec under several payload types; only its first appearance counts.
    if (achado && std::find(out.begin(), out.end(), achado) == out.end()) out.push_back(achado);
  }
  return out;
}

bool OfertaTemAudio(std::string_view sdp) {
  bool audio = false;
  for (const auto& l : linhas(sdp)) {
    if (l.rfind("m=", 0) == 0) audio = l.rfind("m=audio", 0) == 0;
    if (audio && maiusculas(l).find("OPUS/") != std::string::npos) return true;
  }
  return false;
}

// H264 and then VP8 win whatever the order of the offer; only after them does the offer's order
// decide. With VP9 and VP8 on both sides the result is VP8, even if VP9 was offered first.
comum::Resultado<std::string> EscolherCodec(const std::vector<std::string>& daOferta,
                                            const std::vector<std::string>& ajudante) {
  auto tem = [](const std::vector<std::string>& v, const std::string& c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  };
  for (const char* pref : {"video/H264", "video/VP8"})
    if (tem(ajudante, pref) && tem(daOferta, pref)) return std::string(pref);
  for (const auto& c : daOferta)
    if (tem(ajudante, c)) return c;
  return comum::Erro("nenhum codec em comum com o técnico");
}

namespace interno {

// The line is upper-cased but codificacao is not, so callers must pass it in capitals. For
// "a=rtpmap:96 H264/90000" the space is at 11, so the number is the 2 characters from 9 on.
int TipoDaOferta(std::string_view sdp, const std::string& codificacao) {
  for (const auto& linha : linhas(sdp)) {
    if (linha.rfind("a=rtpmap:", 0) != 0) continue;
    size_t esp = linha.find(' ');
    if (esp == std::string::npos) continue;
    if (maiusculas(linha.substr(esp + 1)).rfind(codificacao + "/", 0) != 0) continue;
    try {
      int pt = std::stoi(linha.substr(9, esp - 9));
      // RTP payload types have 7 bits. A number that is out of range or unreadable only skips the
      // line, and the search goes on.
      if (pt >= 0 && pt < 128) return pt;
    } catch (...) {
    }
  }
  return -1;
}

int ExtensaoDaOferta(std::string_view sdp, const std::string& uri) {
  for (const auto& l : linhas(sdp)) {
    if (l.rfind("a=extmap:", 0) != 0) continue;
    std::string linha = l.substr(9);
    size_t esp = linha.find(' ');
    // The rest of the line must equal the URI exactly.
    if (esp == std::string::npos || linha.substr(esp + 1) != uri) continue;
    try {
      int id = std::stoi(linha.substr(0, esp));
      // Ids 1 to 14 are those the one-byte form of RTP header extensions can carry.
      if (id >= 1 && id <= 14) return id;
    } catch (...) {
    }
  }
  return -1;
}

}  // namespace interno

// The digest's 32 bytes become 64 hex digits, joined as 32 pairs with colons after the "sha-256 "
// prefix.
std::string ImpressaoDeCertificadoDER(std::span<const uint8_t> der) {
  auto resumo = comum::Sha256(der);
  std::string hex = comum::HexMaiusculo(resumo);
  std::string out = "sha-256 ";
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

}  // namespace conexao
