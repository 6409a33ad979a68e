#include "ajustes/configuracao.h"

#include <set>

#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/padrao.h"

namespace ajustes {
namespace {

// Thrown inside a key's reader when its value has the wrong type: that key
// keeps its default and the file counts as damaged.
struct ValorTorto {};

void texto(const comum::Json& obj, const char* nome, std::string& destino) {
  const comum::Json* v = comum::Campo(obj, nome);
  if (!v || v->is_null()) return;
  if (!v->is_string()) throw ValorTorto{};
  destino = v->get<std::string>();
}

void booleano(const comum::Json& obj, const char* nome, bool& destino) {
  const comum::Json* v = comum::Campo(obj, nome);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) throw ValorTorto{};
  destino = v->get<bool>();
}

void listaDeTextos(const comum::Json& obj, const char* nome, std::vector<std::string>& destino) {
  const comum::Json* v = comum::Campo(obj, nome);
  if (!v || v->is_null()) return;
  if (!v->is_array()) throw ValorTorto{};
  std::vector<std::string> lista;
  for (const auto& item : *v) {
    if (!item.is_string()) throw ValorTorto{};
    lista.push_back(item.get<std::string>());
  }
  destino = std::move(lista);
}

void bytesBase64(const comum::Json& obj, const char* nome, comum::Bytes& destino) {
  const comum::Json* v = comum::Campo(obj, nome);
  if (!v || v->is_null()) return;
  if (!v->is_string()) throw ValorTorto{};
  auto b = comum::DeBase64(v->get_ref<const std::string&>());
  if (!b) throw ValorTorto{};
  destino = std::move(b).Valor();
}

bool umDe(const std::string& v, std::initializer_list<std::string_view> permitidos) {
  for (auto p : permitidos) {
    if (v == p) return true;
  }
  return false;
}

}  // namespace

void configuracao::normalizar() {
  if (!umDe(aceite, {"aceite", "senha", "os_dois"})) aceite = "aceite";
  if (aceite == "senha" && senha_permanente.empty()) aceite = "aceite";
  if (!umDe(caminho, {"auto", "rele"})) caminho = "auto";
  if (!umDe(qualidade, {"equilibrada", "velocidade", "otima"})) qualidade = "equilibrada";
  if (!umDe(tema, {"claro", "escuro", "sistema"})) tema = "sistema";
  if (!umDe(idioma, {"pt", "en", "sistema"})) idioma = "sistema";
  if (!umDe(atualizacao, {"auto", "manual"})) atualizacao = "auto";
  lista_ids = limparListaIDs(lista_ids);
}

std::vector<std::string> limparListaIDs(const std::vector<std::string>& lista) {
  static const comum::Padrao id("^[1-9][0-9]{8}$");
  std::vector<std::string> limpa;
  std::set<std::string> vistos;
  for (const auto& item : lista) {
    if (limpa.size() >= kMaximoDeIDs) break;
    if (id.Casa(item) && vistos.insert(item).second) limpa.push_back(item);
  }
  return limpa;
}

Leitura lerJSON(std::string_view textoJSON) {
  Leitura r;
  auto json = comum::LerJSON(textoJSON);
  if (!json || !json->is_object()) {
    r.ruim = true;
    return r;
  }
  const comum::Json& o = *json;
  configuracao& c = r.valor;
  // Each key on its own: one bad value must not take the others with it
  // (the permanent password and the ID list above all).
  auto ler = [&](auto&& f) {
    try {
      f();
    } catch (const ValorTorto&) {
      r.ruim = true;
    }
  };
  ler([&] { texto(o, "aceite", c.aceite); });
  ler([&] { texto(o, "caminho", c.caminho); });
  ler([&] { texto(o, "qualidade", c.qualidade); });
  ler([&] { booleano(o, "cursor", c.cursor); });
  ler([&] { texto(o, "tema", c.tema); });
  ler([&] { texto(o, "idioma", c.idioma); });
  ler([&] { booleano(o, "descoberta", c.descoberta); });
  ler([&] { booleano(o, "so_ver", c.so_ver); });
  ler([&] { booleano(o, "bloquear_area", c.bloquear_area); });
  ler([&] { booleano(o, "bloquear_arquivos", c.bloquear_arquivos); });
  ler([&] { booleano(o, "bloquear_reiniciar", c.bloquear_reiniciar); });
  ler([&] { booleano(o, "bloquear_audio", c.bloquear_audio); });
  ler([&] { booleano(o, "so_da_lista", c.so_da_lista); });
  ler([&] { listaDeTextos(o, "lista_ids", c.lista_ids); });
  ler([&] { booleano(o, "iniciar_com_windows", c.iniciar_com_windows); });
  ler([&] { texto(o, "atualizacao", c.atualizacao); });
  ler([&] { bytesBase64(o, "senha_permanente", c.senha_permanente); });
  return r;
}

configuracao configDeJSON(std::string_view textoJSON) {
  Leitura r = lerJSON(textoJSON);
  return r.ruim ? configuracao{} : r.valor;
}

comum::Resultado<std::filesystem::path> CaminhoDoArquivo() {
  auto pasta = comum::PastaDados();
  if (!pasta) return pasta.Falha();
  return *pasta / kNomeDoArquivo;
}

Lido lerConfigDe(const std::filesystem::path& arquivo) {
  auto dados = comum::LerArquivo(arquivo, kTamanhoMaximo);
  if (!dados) {
    if (dados.Falha().Eh(comum::ErrNaoExiste)) return {};
    return {configuracao{}, dados.Falha()};
  }
  Leitura r = lerJSON(comum::Texto(*dados));
  if (r.ruim) return {std::move(r.valor), comum::Envolver(comum::Formatar("%q", arquivo.string()), ErrConfigRuim)};
  return {std::move(r.valor), {}};
}

Lido lerConfig() {
  auto arquivo = CaminhoDoArquivo();
  if (!arquivo) return {configuracao{}, arquivo.Falha()};
  return lerConfigDe(*arquivo);
}

std::string paraJSON(const configuracao& c) {
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  j["aceite"] = c.aceite;
  j["caminho"] = c.caminho;
  j["qualidade"] = c.qualidade;
  j["cursor"] = c.cursor;
  j["tema"] = c.tema;
  j["idioma"] = c.idioma;
  j["descoberta"] = c.descoberta;
  if (c.so_ver) j["so_ver"] = true;
  if (c.bloquear_area) j["bloquear_area"] = true;
  if (c.bloquear_arquivos) j["bloquear_arquivos"] = true;
  if (c.bloquear_reiniciar) j["bloquear_reiniciar"] = true;
  if (c.bloquear_audio) j["bloquear_audio"] = true;
  if (c.so_da_lista) j["so_da_lista"] = true;
  if (!c.lista_ids.empty()) j["lista_ids"] = c.lista_ids;
  if (c.iniciar_com_windows) j["iniciar_com_windows"] = true;
  if (!c.atualizacao.empty()) j["atualizacao"] = c.atualizacao;
  if (!c.senha_permanente.empty()) j["senha_permanente"] = comum::Base64(c.senha_permanente);
  return j.dump(2, ' ', false, comum::JsonOrdenado::error_handler_t::replace) + "\n";
}

comum::Erro gravarConfigEm(const std::filesystem::path& arquivo, const configuracao& c) {
  if (auto e = comum::CriarPastaPrivada(arquivo.parent_path())) return e;
  return comum::EscreverAtomico(arquivo, paraJSON(c), 0600);
}

comum::Erro gravarConfig(const configuracao& c) {
  auto arquivo = CaminhoDoArquivo();
  if (!arquivo) return arquivo.Falha();
  return gravarConfigEm(*arquivo, c);
}

}  // namespace ajustes
