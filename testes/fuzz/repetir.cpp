// Outside a fuzz build each target links with this main instead of
// libFuzzer's: it runs the target once over every file of the folders or
// files named on the command line (the seed corpus and the reproducers of
// past findings), so the ordinary test run keeps them passing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n);

namespace {
void rodar(const std::filesystem::path& arquivo, int& total) {
  std::ifstream f(arquivo, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  total++;
}
}  // namespace

int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) rodar(e.path(), total);
      }
    } else if (std::filesystem::exists(p)) {
      rodar(p, total);
    }
  }
  std::printf("%d entradas\n", total);
  return total > 0 ? 0 : 1;
}
