// telvo_chave_dispositivo: prints this user's device key (the key a session
// window proves itself with) as standard base64 of its SPKI, creating it on
// first use like the program does. For the demonstration run, which asks the
// ID server for a session whose technician device is this computer.
#include <cstdio>

#include "chaves/chaves.h"
#include "comum/codificacao.h"

int main() {
  auto k = chaves::minhaChave();
  if (!k) {
    std::fprintf(stderr, "a chave deste computador não abriu: %s\n", k.Falha().Texto().c_str());
    return 1;
  }
  std::printf("%s\n", comum::Base64((*k)->spki()).c_str());
  return 0;
}
