// What the ICE agent is given: which network interfaces may carry it, and
// the address of a STUN or TURN server with its credentials.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "motor.h"

namespace conexao::interno {
namespace {

// Decides by name which network interfaces may carry ICE, and rewrites server addresses into the
// URI form webrtcbin takes. Both tests ignore letter case by lowering the text through minusculas.
// TURN credentials are percent-encoded, so a "@" or ":" inside a password is not read as a
// separator. Nothing here keeps state.
std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string codificarUri(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The loop's unsigned char keeps c >> 4 within 0 to 15: "@" is 0x40 and becomes "%40".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool InterfacePermitida(const std::string& nome, const std::vector<std::string>& palavras) {
  std::string n = minusculas(nome);
  for (const auto& p : palavras) {
    // An empty word is found in every name and would shut out all interfaces.
    if (p.empty()) continue;
    if (n.find(minusculas(p)) != std::string::npos) return false;
  }
  return true;
}

std::string UriServidorIce(const std::string& url, const std::string& usuario, const std::string& senha) {
  auto semPrefixo = [&](const char* pre) -> std::optional<std::string> {
    std::string p = pre;
    // The strict comparison makes a bare "stun:" with no host fail to match.
    if (url.size() > p.size() && minusculas(url.substr(0, p.size())) == p) {
      std::string resto = url.substr(p.size());
      if (resto.rfind("//", 0) == 0) resto = resto.substr(2);
      return resto;
    }
    return std::nullopt;
  };
  if (auto r = semPrefixo("stun:")) return "stun://" + *r;
  for (const char* esquema : {"turns:", "turn:"}) {
    if (auto r = semPrefixo(esquema)) {
      std::string nome(esquema);
      nome.pop_back();
      return nome + "://" + codificarUri(usuario) + ":" + codificarUri(senha) + "@" + *r;
    }
  }
  return "";
}

}  // namespace conexao::interno
