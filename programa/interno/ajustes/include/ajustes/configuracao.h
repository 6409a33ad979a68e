// The user's settings file ("config.json" in the program's data folder):
// the record, reading it with its defaults, writing it, and normalising it.
//
// Readers read the file afresh each time (no cache); writes are atomic
// (".novo" then rename), so a reader sees the old or the new file whole.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "comum/json.h"

namespace ajustes {

inline constexpr const char* kNomeDoArquivo = "config.json";
// Largest settings file read (a bigger one is an error, and the defaults apply).
inline constexpr size_t kTamanhoMaximo = 1 << 20;
// Most machine IDs kept in lista_ids.
inline constexpr size_t kMaximoDeIDs = 200;

// The settings; also the file's JSON object, keys in this order. Defaults are
// the member initialisers.
struct configuracao {
  std::string aceite = "aceite";  // "aceite", "senha", "os_dois" (distributable only)
  std::string caminho = "auto";   // "auto", "rele"
  std::string qualidade = "equilibrada";  // "equilibrada", "velocidade", "otima"
  bool cursor = true;
  std::string tema = "sistema";    // "claro", "escuro", "sistema"
  std::string idioma = "sistema";  // "pt", "en", "sistema"
  bool descoberta = false;
  bool so_ver = false;              // omitted when false, like the ones below
  bool bloquear_area = false;
  bool bloquear_arquivos = false;
  bool bloquear_reiniciar = false;
  bool bloquear_audio = false;
  bool so_da_lista = false;
  std::vector<std::string> lista_ids;  // omitted when empty
  bool iniciar_com_windows = false;
  std::string atualizacao;          // omitted when empty; read as "auto"
  comum::Bytes senha_permanente;    // protected bytes, base64 in JSON; omitted when empty

  // Puts every value into its allowed set (see the .cpp for the rules).
  void normalizar();

  bool operator==(const configuracao&) const = default;
};

// Where the settings file lives: the program's data folder + "config.json".
comum::Resultado<std::filesystem::path> CaminhoDoArquivo();

// A file that exists but is damaged: its JSON does not parse, is not an
// object, or a known key has a value of the wrong type.
inline const comum::Erro ErrConfigRuim = comum::Erro::Sentinela("o arquivo de configurações está danificado");

// Never fails to give a record: the defaults when the file is missing (no
// error). A damaged file gives the error `ErrConfigRuim` and what could be
// saved from it: every key that read right (a file cut mid-way saves
// nothing). Any other read failure gives the defaults and the error.
// Whoever decides who may enter must not trust a record that came with an
// error. Unknown keys are ignored, key names matched without regard to case;
// known keys absent keep their defaults. Not normalised.
struct Lido {
  configuracao valor;
  comum::Erro erro;
};
Lido lerConfig();
Lido lerConfigDe(const std::filesystem::path& arquivo);

// A JSON text already in memory: the keys that read right, and whether
// anything was wrong.
struct Leitura {
  configuracao valor;
  bool ruim = false;
};
Leitura lerJSON(std::string_view texto);
// The same, with the defaults for damaged text.
configuracao configDeJSON(std::string_view texto);

// The file's JSON text, two-space indentation, the omissions above.
std::string paraJSON(const configuracao& c);
// Creates the folder if missing (0700), writes "<arquivo>.novo" (0600) and
// renames it over the file.
comum::Erro gravarConfig(const configuracao& c);
comum::Erro gravarConfigEm(const std::filesystem::path& arquivo, const configuracao& c);

// Keeps, in order, the entries matching "^[1-9][0-9]{8}$" not seen before,
// at most 200.
std::vector<std::string> limparListaIDs(const std::vector<std::string>& lista);

}  // namespace ajustes
