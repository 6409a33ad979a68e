// For the end-to-end tests: what the machine itself shows and which input
// devices are on, as one JSON line on standard output.
//   telvo_cortina_olho foto [ARQ.ppm]   {"l","a","preto","cores":{"c02080":share,...}}
//                                       (the shares of the colours asked in
//                                       TELVO_CORES, hex, comma-separated)
//   telvo_cortina_olho dispositivos     [{"id","nome","xtest","ligado"},...]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "comum/json.h"
#include "dispositivos_xi.h"
#include "foto_x11.h"

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d || argc < 2) {
    std::cerr << "uso: telvo_cortina_olho foto [ARQ.ppm] | dispositivos (com DISPLAY)\n";
    return 2;
  }
  std::string o = argv[1];
  if (o == "dispositivos") {
    comum::JsonOrdenado r = comum::JsonOrdenado::array();
    for (const auto& x : plataforma::linux_x11::ListarDispositivos(d))
      r.push_back({{"id", x.id}, {"nome", x.nome}, {"xtest", x.xtest}, {"ligado", x.ligado}});
    std::cout << comum::EscreverJSON(r) << std::endl;
    return 0;
  }
  std::map<std::string, unsigned long> pedidas;
  if (const char* c = std::getenv("TELVO_CORES")) {
    std::stringstream ss(c);
    for (std::string x; std::getline(ss, x, ',');) pedidas[x] = std::stoul(x, nullptr, 16);
  }
  auto f = plataforma::linux_x11::TirarFoto(d, argc > 2 ? argv[2] : "");
  comum::JsonOrdenado r{{"l", f.l}, {"a", f.a}, {"preto", f.Parte(0)}};
  r["cores"] = comum::JsonOrdenado::object();
  for (const auto& [nome, cor] : pedidas) r["cores"][nome] = f.Parte(cor);
  std::cout << comum::EscreverJSON(r) << std::endl;
  XCloseDisplay(d);
  return 0;
}
