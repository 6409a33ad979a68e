// A file through the clipboard, on the native side: one program offers it
// on the X clipboard as files made on paste, another pastes (asks for
// text/uri-list), and the file is pulled as the session would deliver it
// (65,532-byte frames read from the source, Base64 there and back in lots of
// 512 KiB, as the page hands them to the shell) into the private folder.
// Printed beside a plain local copy of the same file. The data channel
// itself is not in this figure.
//
//   DISPLAY=:N telvo_area_bench [MB]   (default 100)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "area/colagem.h"
#include "arquivo/arquivo.h"
#include "arquivo/servidor.h"
#include "comum/codificacao.h"
#include "plataforma/area.h"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "precisa de DISPLAY (um Xvfb)\n");
    return 2;
  }
  int64_t mb = argc > 1 ? std::atoll(argv[1]) : 100;
  if (mb <= 0) mb = 100;
  const int64_t tamanho = mb * 1024 * 1024;
  auto pasta = plataforma::NovaPastaDaArea();
  if (!pasta.Ok()) return std::fprintf(stderr, "%s\n", pasta.Falha().Texto().c_str()), 1;
  std::string origem = *pasta + "/origem.bin";
  {
    std::ofstream f(origem, std::ios::binary);
    std::mt19937_64 g(7);
    std::vector<uint64_t> bloco(1 << 17);
    for (int64_t feito = 0; feito < tamanho; feito += int64_t(bloco.size() * 8)) {
      for (auto& v : bloco) v = g();
      f.write(reinterpret_cast<const char*>(bloco.data()),
              std::min<int64_t>(tamanho - feito, int64_t(bloco.size() * 8)));
    }
  }
  std::string destino = *pasta + "/colado";
  fs::create_directory(destino);

  auto dona = plataforma::NovaAreaTexto();
  auto quemCola = plataforma::NovaAreaTexto();
  if (!dona.Ok() || !quemCola.Ok()) return std::fprintf(stderr, "sem X\n"), 1;

  area::Colagem* eu = nullptr;
  std::thread mandando;
  auto c = area::Colagem::Nova(
      destino, {{"arquivo.bin", false, tamanho}},
      [&](uint32_t n, size_t) {
        mandando = std::thread([&, n] {
          auto leitura = arquivo::Ler(origem);
          if (!leitura.Ok()) return (void)eu->Terminou(n, leitura.Falha().Texto());
          std::vector<uint8_t> quadro(arquivo::kPedaco), lote;
          int64_t pos = 0;
          auto entregar = [&] {
            std::string b64 = comum::Base64(lote);  // the page's "pedaco"
            auto volta = comum::DeBase64(b64);      // the shell's decoding
            eu->Chegou(n, *volta);
            lote.clear();
          };
          while (pos < tamanho) {
            auto r = (*leitura)->LerEm(pos, quadro);
            if (!r.Ok() || *r == 0) return (void)eu->Terminou(n, "leitura falhou");
            lote.insert(lote.end(), quadro.begin(), quadro.begin() + long(*r));
            pos += int64_t(*r);
            if (lote.size() >= 524'288) entregar();
          }
          if (!lote.empty()) entregar();
          eu->Terminou(n, "");
        });
        return comum::Erro();
      },
      nullptr, 1);
  if (!c.Ok()) return std::fprintf(stderr, "%s\n", c.Falha().Texto().c_str()), 1;
  eu = c->get();
  std::shared_ptr<area::Colagem> colagem(std::move(*c));
  if (auto e = (*dona)->OferecerArquivos([colagem] { return colagem->Materializar(); }))
    return std::fprintf(stderr, "%s\n", e.Texto().c_str()), 1;

  auto t0 = Relogio::now();
  std::vector<std::string> colados;
  for (int i = 0; i < 200 && colados.empty(); i++) {  // "a área de transferência não respondeu" past 1.5 s
    auto r = (*quemCola)->LerArquivos();
    if (r.Ok()) colados = *r;
  }
  double sArea = std::chrono::duration<double>(Relogio::now() - t0).count();
  if (mandando.joinable()) mandando.join();
  if (colados.size() != 1 || fs::file_size(colados[0]) != uint64_t(tamanho))
    return std::fprintf(stderr, "a colagem não deu o arquivo inteiro\n"), 1;

  auto t1 = Relogio::now();
  fs::copy_file(origem, *pasta + "/copia.bin");
  double sLocal = std::chrono::duration<double>(Relogio::now() - t1).count();

  std::printf("arquivo de %lld MB pela área de transferência: %.2f s, %.1f MB/s\n", (long long)mb, sArea, mb / sArea);
  std::printf("cópia local do mesmo arquivo:            %.2f s, %.1f MB/s\n", sLocal, mb / sLocal);
  dona->reset();
  quemCola->reset();
  colagem.reset();
  plataforma::ApagarPastaDaArea(*pasta);
  return 0;
}
