// The bridge request "programa": login and the signed panel requests.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "chaves/chaves.h"
#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "config/config.h"
#include "https/cliente.h"
#include "painel/programa.h"
#include "plataforma/armazem_chaves.h"

extern char** environ;

namespace painel {
namespace {

constexpr std::string_view kSemPainel = "não consegui falar com o painel da Zav (confira a internet)";
constexpr std::array<std::string_view, 8> kCamposDoConectar = {"id_discar", "maquina", "modo",   "mexer",
                                                               "pode",      "motivo",  "codigo", "pedido"};

struct rota {
  std::string_view metodo, caminho;
};
std::optional<rota> rotaDe(std::string_view acao) {
  if (acao == "estado") return rota{"GET", "/programa/eu"};
  if (acao == "maquinas") return rota{"GET", "/programa/maquinas"};
  if (acao == "conectar") return rota{"POST", "/programa/conectar"};
  if (acao == "bilhete") return rota{"POST", "/programa/bilhete"};
  if (acao == "sair") return rota{"POST", "/programa/sair"};
  return std::nullopt;
}

std::optional<comum::Json> objeto(std::string_view corpo) {
  auto j = comum::LerJSON(corpo);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(j.Valor());
}

}  // namespace

ponte::Resposta clienteDoPrograma::atenderPrograma(const ponte::Pedido& p) {
  std::lock_guard trava(programaMu_);
  if (p.acao == "entrar") return entrarNoPrograma(p);
  ponte::Resposta r;
  r.resposta = p.id;
  auto r0 = rotaDe(p.acao);
  if (!r0) {
    r.erro = "ação do programa desconhecida";
    return r;
  }
  auto sessao = lerSessaoDoPrograma(d_.arquivoSessao);
  if (!sessao) {
    if (p.acao == "estado" || p.acao == "sair") return r;  // nobody is logged in
    r.status = 401;
    r.erro = "Entre no Telvo.";
    return r;
  }
  const comum::Json& dados = p.dados;
  std::string corpo;
  if (p.acao == "sair") {
    corpo = "{}";
  } else if (p.acao == "bilhete") {
    comum::JsonOrdenado b;
    const comum::Json* m = dados.is_object() ? comum::Campo(dados, "maquina") : nullptr;
    b["maquina"] = m && m->is_string() ? m->get<std::string>() : std::string();
    corpo = comum::EscreverJSON(b);
  } else if (p.acao == "conectar") {
    comum::JsonOrdenado c = comum::JsonOrdenado::object();
    if (dados.is_object())
      for (std::string_view campo : kCamposDoConectar)
        if (const comum::Json* v = comum::Campo(dados, campo)) c[std::string(campo)] = *v;
    corpo = comum::EscreverJSON(c);
  }
  auto resp = pedirAoPainel(*sessao, r0->metodo, r0->caminho, corpo);
  if (p.acao == "sair") {
    apagarSessaoDoPrograma(d_.arquivoSessao);
    return r;
  }
  if (!resp) {
    r.entrou = true;
    r.extras["usuario"] = sessao->usuario;
    r.erro = resp.Falha().Texto();
    return r;
  }
  if (resp->status == 401) {
    apagarSessaoDoPrograma(d_.arquivoSessao);
    r.status = 401;
    r.erro = "A sua sessão do Telvo venceu. Entre de novo.";
    return r;
  }
  if (p.acao == "estado") {
    r.status = resp->status;
    r.entrou = true;
    auto j = resp->status == 200 ? objeto(resp->corpo) : std::nullopt;
    if (j) {
      r.extras["usuario"] = comum::CampoTexto(*j, "usuario").value_or("");
      r.estado = comum::CampoTexto(*j, "estado").value_or("");
      r.nome = comum::CampoTexto(*j, "nome").value_or("");
      r.impressao = comum::CampoTexto(*j, "imp").value_or("");
    } else {
      r.extras["usuario"] = sessao->usuario;
      r.erro = fraseDoPainel(resp->status, resp->corpo);
    }
    return r;
  }
  if (p.acao == "bilhete") {
    if (resp->status == 204) {
      r.status = 204;
      return r;
    }
    auto j = resp->status == 200 ? objeto(resp->corpo) : std::nullopt;
    std::string link = j ? comum::CampoTexto(*j, "link").value_or("") : "";
    if (resp->status == 200 && link.starts_with("zav://sessao/")) {
      bool arquivos = dados.is_object() && comum::CampoBool(dados, "arquivos").value_or(false);
      if (comum::Erro e = d_.abrirSessao(link, arquivos)) r.erro = "Não consegui abrir a sessão: " + e.Texto();
      else r.aberta = true;
    } else {
      r.erro = fraseDoPainel(resp->status, resp->corpo);
    }
    return r;
  }
  // "maquinas" and "conectar".
  r.status = resp->status;
  if (comum::LerJSON(resp->corpo)) r.corpo = resp->corpo;
  return r;
}

ponte::Resposta clienteDoPrograma::entrarNoPrograma(const ponte::Pedido& p) {
  ponte::Resposta r;
  r.resposta = p.id;
  std::string usuario = p.usuario;
  while (!usuario.empty() && std::isspace(static_cast<unsigned char>(usuario.back()))) usuario.pop_back();
  size_t ini = 0;
  while (ini < usuario.size() && std::isspace(static_cast<unsigned char>(usuario[ini]))) ini++;
  usuario = usuario.substr(ini);
  if (comum::Erro e = conferirEntrada(usuario, p.senha, p.codigo)) {
    r.erro = e.Texto();
    return r;
  }
  auto chave = d_.chave();
  if (!chave) {
    r.erro = "Não consegui abrir a chave deste computador: " + chave.Falha().Texto();
    return r;
  }
  std::string nome = nomeDoComputador(d_.nomeDoHost());
  auto assin = chave->assinar("zav-entrar-v1\n" + usuario + "\n" + p.codigo + "\n" + nome);
  if (!assin) {
    r.erro = assin.Falha().Texto();
    return r;
  }
  comum::JsonOrdenado corpo;
  corpo["usuario"] = usuario;
  corpo["senha"] = p.senha;
  corpo["codigo"] = p.codigo;
  corpo["nome_pc"] = nome;
  corpo["publica"] = comum::Base64(chave->spki);
  corpo["assin"] = comum::Base64(*assin);
  auto resp = d_.fazerPedido("POST", "/programa/entrar",
                             {{"Content-Type", "application/json"}, {"X-Requested-With", "telvo2"}},
                             comum::EscreverJSON(corpo));
  if (!resp) {
    r.erro = std::string(kSemPainel);
    return r;
  }
  auto j = resp->status == 200 ? objeto(resp->corpo) : std::nullopt;
  std::string token = j ? comum::CampoTexto(*j, "token").value_or("") : "";
  if (token.empty()) {
    r.erro = fraseDoPainel(resp->status, resp->corpo);
    return r;
  }
  if (comum::Erro e = guardarSessaoDoPrograma(d_.arquivoSessao, {usuario, token})) {
    r.erro = "Entrei, mas não consegui guardar a sessão neste computador: " + e.Texto();
    return r;
  }
  r.entrou = true;
  r.extras["usuario"] = usuario;
  r.estado = comum::CampoTexto(*j, "estado").value_or("");
  r.nome = comum::CampoTexto(*j, "nome").value_or("");
  r.impressao = comum::CampoTexto(*j, "imp").value_or("");
  r.extras["nome_pc"] = nome;  // shown while this computer awaits approval
  r.fraca = chave->fraca;
  return r;
}

comum::Resultado<respostaDoPainel> clienteDoPrograma::pedirAoPainel(const sessaoDoPrograma& s, std::string_view metodo,
                                                                    std::string_view caminho, const std::string& corpo) {
  auto chave = d_.chave();
  if (!chave) return comum::Envolver("não consegui abrir a chave deste computador", chave.Falha());
  int64_t ts = relogio_.proximo(d_.agoraMs());
  auto assin = chave->assinar(mensagemPedido(metodo, caminho, ts, corpo));
  if (!assin) return assin.Falha();
  std::vector<std::pair<std::string, std::string>> cab = {{"Authorization", "Zav-Programa " + s.token},
                                                          {"X-Zav-Ts", std::to_string(ts)},
                                                          {"X-Zav-Assin", comum::Base64(*assin)},
                                                          {"X-Requested-With", "telvo2"}};
  std::optional<std::string> enviar;
  if (metodo != "GET") {
    cab.push_back({"Content-Type", "application/json"});
    enviar = corpo;
  }
  auto r = d_.fazerPedido(metodo, caminho, cab, enviar);
  if (!r) return comum::Erro(std::string(kSemPainel));
  return r;
}

dependencias DependenciasDoSistema() {
  dependencias d;
  d.chave = []() -> comum::Resultado<chaveDoPrograma> {
    auto k = chaves::minhaChave();
    if (!k) return k.Falha();
    chaves::chaveDispositivo* c = *k;
    return chaveDoPrograma{[c](std::string_view msg) { return c->assinarDoPrograma(msg); }, c->spki(), c->fraca()};
  };
  d.fazerPedido = [](std::string_view metodo, std::string_view caminho,
                     const std::vector<std::pair<std::string, std::string>>& cab,
                     const std::optional<std::string>& corpo) -> comum::Resultado<respostaDoPainel> {
    static auto cliente = [] {
      https::Opcoes o;
      o.limiteTempo = std::chrono::seconds(25);
      o.limiteResposta = 1 << 20;
      return https::Cliente::Novo({std::string(config::RaizesPEM()), ""}, o);
    }();
    if (!cliente) return cliente.Falha();
    std::string base(config::Painel());
    auto r = (*cliente)->Fazer({}, metodo, base + std::string(caminho), cab, corpo);
    if (!r) return r.Falha();
    return respostaDoPainel{r->status, std::move(r->corpo)};
  };
  d.abrirSessao = [](const std::string& link, bool arquivos) -> comum::Erro {
    // argv[0] names this executable, as a process started by hand would.
    std::error_code ec;
    std::string eu = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return comum::Errof("não achei o próprio programa: %s", ec.message());
    std::vector<std::string> args = {eu, link};
    if (arquivos) args.push_back("--abrir-arquivos");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int r = posix_spawn(&pid, eu.c_str(), nullptr, nullptr, argv.data(), environ);
    if (r != 0) return comum::Errof("não consegui iniciar o programa (erro %d)", r);
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // not waited for: only reaped
    return {};
  };
  d.nomeDoHost = [] { return plataforma::NomeDoComputador(); };
  d.agoraMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto pasta = comum::PastaDados();
  d.arquivoSessao = pasta ? *pasta / "sessao.json" : std::filesystem::path("/nonexistent/sessao.json");
  return d;
}

}  // namespace painel
