// A server's settings file: one JSON object of at most 1 MiB, whose file
// settings are paths relative to the settings file's own folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "comum/arquivos.h"
#include "comum/erro.h"
#include "comum/json.h"

namespace servidores_comum {

struct ArquivoDeAjustes {
  comum::Json json;
  std::filesystem::path pasta;

  // A path setting: empty when absent or empty; a relative one is taken from
  // the settings file's folder.
  std::filesystem::path Caminho(std::string_view nome) const {
    auto t = comum::CampoTexto(json, nome);
    if (!t || t->empty()) return {};
    std::filesystem::path p(*t);
    return p.is_absolute() ? p : pasta / p;
  }
};

// `quem` names the file in errors ("ajustes do painel").
inline comum::Resultado<ArquivoDeAjustes> LerArquivoDeAjustes(const std::filesystem::path& arquivo,
                                                              std::string_view quem) {
  auto bytes = comum::LerArquivo(arquivo, 1 << 20);
  if (!bytes) return comum::Envolver(std::string(quem), bytes.Falha());
  auto j = comum::LerJSON(comum::Texto(*bytes));
  if (!j) return comum::Envolver(std::string(quem), j.Falha());
  if (!j->is_object()) return comum::Erro(std::string(quem) + ": não é um objeto JSON");
  return ArquivoDeAjustes{std::move(*j), arquivo.parent_path()};
}

}  // namespace servidores_comum
