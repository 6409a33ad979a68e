// The page configuration scripts. Each is one `if` statement that assigns the
// configuration object only on our own page, so a page from anywhere else
// that ends up in the view never sees the ticket.
#include "comum/json.h"
#include "config/config.h"
#include "telvo2/discar.h"
#include "telvo2/inicio.h"

namespace telvo2 {
namespace {

std::string envolver(std::string_view variavel, std::string_view caminho, const comum::JsonOrdenado& objeto) {
  return "if (location.origin === " + comum::EscreverJSON(comum::Json(config::OrigemPaginas())) +
         " && location.pathname === " + comum::EscreverJSON(comum::Json(std::string(caminho))) + ") { window." +
         std::string(variavel) + " = " + comum::EscreverJSON(objeto) + "; }";
}

}  // namespace

std::map<std::string, std::string> preferenciasDaSessao(ajustes::configuracao c) {
  c.normalizar();
  std::string qualidade = c.qualidade == "velocidade" ? "1" : c.qualidade == "otima" ? "2" : "0";
  return {
      {"pref_qualidade", qualidade},
      {"pref_caminho", c.caminho},
      {"pref_cursor", c.cursor ? "sim" : "nao"},
      {"pref_idioma", c.idioma},
  };
}

std::string scriptDaSessao(const telvo::link::Bilhete& b, const Decisao& d, const ajustes::configuracao& c,
                           bool abrirArquivos) {
  comum::JsonOrdenado o = comum::JsonOrdenado::object();
  o["rele"] = b.Rele;
  o["token"] = b.Token;
  o["maquina"] = b.Maquina;
  o["modo"] = b.Modo;
  o["identidade"] = d.seguro ? d.situacao : "";
  o["imp_anterior"] = d.seguro && d.situacao == "mudou" ? d.impAnterior : "";
  auto pref = preferenciasDaSessao(c);
  for (const char* chave : {"pref_qualidade", "pref_caminho", "pref_cursor", "pref_idioma"}) o[chave] = pref[chave];
  if (abrirArquivos) o["abrir_arquivos"] = "sim";
  return envolver("__zav", "/index.html", o);
}

std::string scriptDoDiscar(const AlvoDoDiscar& alvo, const ajustes::configuracao& c, bool abrirArquivos) {
  comum::JsonOrdenado d = comum::JsonOrdenado::object();
  d["id"] = alvo.id;
  d["mexer"] = alvo.mexer;
  comum::JsonOrdenado o = comum::JsonOrdenado::object();
  o["discar"] = d;
  if (abrirArquivos) o["abrir_arquivos"] = "sim";
  auto pref = preferenciasDaSessao(c);
  for (const char* chave : {"pref_qualidade", "pref_caminho", "pref_cursor", "pref_idioma"}) o[chave] = pref[chave];
  return envolver("__zav", "/index.html", o);
}

std::string scriptDaPrincipal(bool instalado, std::string_view edicao, bool naoInstalado, std::string_view pasta) {
  comum::JsonOrdenado o = comum::JsonOrdenado::object();
  o["instalado"] = instalado;
  o["edicao"] = edicao == "distribuivel" ? "distribuivel" : "zav";
  o["nao_instalado"] = naoInstalado;
  o["pasta"] = std::string(pasta);
  return envolver("__zavPrincipal", "/principal.html", o);
}

}  // namespace telvo2
