// A private temporary folder for a test, removed with everything in it.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace arquivo::teste {

class PastaTemp {
 public:
  PastaTemp() {
    std::string modelo = (std::filesystem::temp_directory_path() / "zav-arq-XXXXXX").string();
    caminho = mkdtemp(modelo.data());
  }
  ~PastaTemp() {
    std::error_code ec;
    std::filesystem::remove_all(caminho, ec);
  }
  std::string operator/(const std::string& nome) const { return caminho + "/" + nome; }
  // Names in the folder that start with the partial prefix.
  int parciais() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(caminho))
      if (e.path().filename().string().rfind(".zav-parcial-", 0) == 0) ++n;
    return n;
  }
  std::string caminho;
};

inline void gravar(const std::string& c, const std::string& texto) { std::ofstream(c, std::ios::binary) << texto; }
inline std::string ler(const std::string& c) {
  std::ifstream f(c, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace arquivo::teste
