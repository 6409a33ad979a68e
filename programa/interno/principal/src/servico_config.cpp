/*
 * Serves the settings page and gives the agent its passwords and settings. Each request loads the
 * file, normalises a local copy, applies the action, saves if needed and answers with the
 * resulting state. `mu_` makes page requests run one after another and guards the one-time
 * password, which lives in memory. System access goes through the functions in `DepsConfig`,
 * filled for this computer by `DepsDoSistema`, which also sets up the autostart entry.
 */
#include "principal/servico_config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ajustes/aplicar.h"
#include "comum/arquivos.h"
#include "comum/formatar.h"
#include "config/config.h"
#include "janela/janela.h"
#include "plataforma/protecao.h"

#ifndef TELVO_VERSAO
#define TELVO_VERSAO "desenvolvimento"
#endif

namespace principal {
namespace fs = std::filesystem;
using comum::Erro;

namespace {

const char* const kAvisoRuim =
    "O arquivo de configurações está danificado. Até você salvar uma configuração aqui, este computador "
    "usa valores seguros: só ver a tela, sem permissões, ninguém da lista de IDs e sempre com a sua "
    "permissão. Ao salvar, o arquivo danificado fica guardado como config.json.ruim.";
const char* const kAvisoRuimZav =
    "O arquivo de configurações está danificado; só parte dele foi lida. Ao salvar uma configuração "
    "aqui, o arquivo danificado fica guardado como config.json.ruim.";

// This executable, or "" when unknown or deleted.
std::string esteExecutavel() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string s = p.string();
  // Linux adds this suffix to the link once the running file has been removed or replaced; an
  // autostart entry with that path would start nothing.
  if (s.ends_with(" (deleted)")) return {};
  return s;
}

// The first usable source wins: `TELVO_PASTA_BASE`, then `XDG_CONFIG_HOME`, then `HOME`. The last
// two must be absolute, so XDG_CONFIG_HOME=conf is passed over and HOME is tried. An empty path
// means none was usable.
fs::path pastaAutostart() {
  if (const char* base = std::getenv("TELVO_PASTA_BASE"); base && *base)
    return fs::path(base) / ".config" / "autostart";
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return fs::path(v) / "autostart";
  const char* home = std::getenv("HOME");
  return home && *home == '/' ? fs::path(home) / ".config" / "autostart" : fs::path();
}

}  // namespace

Erro ligarInicioAutomatico(const std::string& exe, bool sim) {
  fs::path pasta = pastaAutostart();
  if (pasta.empty()) return Erro("não achei a pasta pessoal deste usuário");
  fs::path entrada = pasta / "telvo2.desktop";
  if (!sim) {
    std::error_code ec;
    // Removing an entry that does not exist is not an error, so switching off twice succeeds.
    fs::remove(entrada, ec);
    if (ec) return comum::Errof("não consegui apagar %q: %s", entrada.string(), ec.message());
    return {};
  }
  auto exec = janela::linhaExec(exe);
  if (!exec) return exec.Falha();
  std::string linha = *exec;
  if (linha.ends_with(" %u")) linha.resize(linha.size() - 3);  // started with no argument
  if (Erro e = comum::CriarPastaPrivada(pasta)) return e;
  const std::string texto = "[Desktop Entry]\nType=Application\nName=Telvo\nComment=Deixa este computador "
                            "pronto para receber ajuda\nExec=" + linha +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return comum::EscreverAtomico(entrada, texto, 0644);
}

DepsConfig DepsDoSistema() {
  DepsConfig d;
  d.ler = ajustes::lerConfig;
  d.gravar = ajustes::gravarConfig;
  // Copies the damaged file instead of renaming it, so the original stays in place until the new
  // settings are written.
  d.guardarRuim = []() -> Erro {
    auto arquivo = ajustes::CaminhoDoArquivo();
    if (!arquivo) return arquivo.Falha();
    // Reads at most 64 << 20 bytes, that is 64 MiB.
    auto dados = comum::LerArquivo(*arquivo, 64 << 20);
    if (!dados) return dados.Falha();
    fs::path ruim = *arquivo;
    // `+=` appends to the file name itself, giving config.json.ruim; `/=` would make a path below
    // config.json.
    ruim += std::string(kSufixoRuim);
    return comum::EscreverAtomico(ruim, *dados, 0600);
  };
  // Sealing and opening must use the same entropy: changing it on either side makes stored
  // passwords unreadable.
  d.selar = [](std::string_view claro) { return plataforma::Proteger(comum::Vista(claro), config::EntropiaConfig()); };
  d.abrir = [](const comum::Bytes& selada) -> comum::Resultado<std::string> {
    auto b = plataforma::Desproteger(selada, config::EntropiaConfig());
    if (!b) return b.Falha();
    return std::string(comum::Texto(*b));
  };
  d.inicio = [](bool sim) {
    std::string exe = esteExecutavel();
    if (exe.empty()) return Erro("não sei onde está o programa");
    return ligarInicioAutomatico(exe, sim);
  };
  d.podeIniciar = [] { return !esteExecutavel().empty(); };
  d.gerarSenhaUnica = ajustes::GerarSenhaUnica;
  d.versao = TELVO_VERSAO;
  return d;
}

servicoConfig::servicoConfig(bool distribuivel, DepsConfig deps) : distribuivel_(distribuivel), d_(std::move(deps)) {}

// Opens the sealed value instead of just looking for one, so a password that no longer opens
// counts as absent.
bool servicoConfig::temSenha(const ajustes::configuracao& c) {
  if (c.senha_permanente.empty() || !d_.abrir) return false;
  auto s = d_.abrir(c.senha_permanente);
  return s.Ok() && !s->empty();
}

void servicoConfig::normalizar(ajustes::configuracao& c) {
  c.normalizar();
  // The "senha" mode needs a password that works. If the stored one is missing or does not open,
  // the mode falls back to "aceite" and the person decides.
  if (c.aceite == "senha" && !temSenha(c)) c.aceite = "aceite";
}

// Reads `unica_`, so the caller must hold `mu_`. In the other edition the password and consent
// members get fixed values, whatever the file says.
comum::JsonOrdenado servicoConfig::estado(const ajustes::configuracao& c, bool ruim) {
  comum::JsonOrdenado j = comum::JsonOrdenado::object();
  j["edicao"] = distribuivel_ ? "distribuivel" : "zav";
  if (distribuivel_ && !unica_.empty()) j["senha_unica"] = unica_;
  j["tem_senha_permanente"] = distribuivel_ && temSenha(c);
  j["aceite"] = distribuivel_ ? c.aceite : "aceite";
  j["caminho"] = c.caminho;
  j["qualidade"] = c.qualidade;
  j["cursor"] = c.cursor;
  j["tema"] = c.tema;
  j["idioma"] = c.idioma;
  j["descoberta"] = distribuivel_ && c.descoberta;
  j["versao"] = d_.versao;
  j["atualizacao"] = c.atualizacao;
  j["iniciar_com_windows"] = c.iniciar_com_windows;
  j["pode_iniciar_com_windows"] = d_.inicio && d_.podeIniciar && d_.podeIniciar();
  if (distribuivel_) {
    j["so_ver"] = c.so_ver;
    j["bloquear_area"] = c.bloquear_area;
    j["bloquear_arquivos"] = c.bloquear_arquivos;
    j["bloquear_reiniciar"] = c.bloquear_reiniciar;
    j["bloquear_audio"] = c.bloquear_audio;
    j["so_da_lista"] = c.so_da_lista;
    if (!c.lista_ids.empty()) j["lista_ids"] = c.lista_ids;
  }
  if (ruim) j["aviso_config"] = distribuivel_ ? kAvisoRuim : kAvisoRuimZav;
  return j;
}

Erro servicoConfig::mudarInicio(bool sim) {
  if (!d_.inicio) return Erro("abrir com o Windows não existe neste computador");
  // The executable's path is required just for switching on; an existing entry can still be
  // removed without it.
  if (sim && !(d_.podeIniciar && d_.podeIniciar())) return Erro("instale o Telvo para abrir com o Windows");
  if (Erro e = d_.inicio(sim)) return comum::Envolver("não consegui mudar o início do Windows", e);
  return {};
}

Erro servicoConfig::gravar(const ajustes::configuracao& c, bool ruim) {
  if (ruim && d_.guardarRuim) {
    // If the copy cannot be made, nothing is written and the damaged file stays as it was.
    if (Erro e = d_.guardarRuim()) return comum::Envolver("não consegui guardar o arquivo danificado", e);
  }
  return d_.gravar(c);
}

comum::Resultado<comum::JsonOrdenado> servicoConfig::atender(const std::string& acao, const comum::Json& dados,
                                                             const std::string& senha) {
  // Held for the whole request: two saves that overlapped would each load the old file, and the
  // later one would undo the earlier.
  std::lock_guard l(mu_);
  ajustes::Lido lido = d_.ler();
  const bool ruim = lido.erro && lido.erro.Eh(ajustes::ErrConfigRuim);
  // Only a damaged file lets the request go on, with whatever values were read. Other read errors
  // end it here, before a save could overwrite settings that were not loaded.
  if (lido.erro && !ruim) return lido.erro;
  ajustes::configuracao c = std::move(lido.valor);
  normalizar(c);
  // The first request of any kind creates the one-time password, so the answer can already show
  // it.
  if (distribuivel_ && unica_.empty()) {
    auto s = d_.gerarSenhaUnica();
    if (!s) return s.Falha();
    unica_ = *s;
  }
  bool gravou = false;
  // Nothing to change; the answer is built at the end, as for the other actions.
  if (acao == "estado") {
  } else if (acao == "gravar") {
    const bool antes = c.iniciar_com_windows;
    // `c` is a local copy, so rejected data leaves both the file and the autostart entry
    // untouched.
    if (Erro e = ajustes::aplicar(c, dados, distribuivel_, temSenha(c))) return e;
    const bool mudou = c.iniciar_com_windows != antes;
    if (mudou) {
      if (Erro e = mudarInicio(c.iniciar_com_windows)) return e;
    }
    if (Erro e = gravar(c, ruim)) {
      // The autostart entry was changed before the file, so a failed save sets it back to `antes`
      // to match the settings still on disk.
      if (mudou) mudarInicio(antes);
      return e;
    }
    gravou = true;
  } else if (acao == "nova_senha_unica") {
    if (!distribuivel_) return Erro("nesta edição não há senha de uso único");
    auto s = d_.gerarSenhaUnica();
    if (!s) return s.Falha();
    // This password is not part of the file, so nothing is saved and a damaged file's notice stays
    // in the answer.
    unica_ = *s;
  } else if (acao == "senha_permanente") {
    if (!distribuivel_) return Erro("nesta edição não há senha permanente");
    if (!senha.empty()) {
      if (Erro e = ajustes::conferirSenhaPermanente(senha)) return e;
      auto selada = d_.selar(senha);
      if (!selada) return comum::Envolver("não consegui guardar a senha", selada.Falha());
      // Only the sealed form goes into the settings; the clear text is checked first and not kept
      // in them.
      c.senha_permanente = std::move(*selada);
    } else {
      // An empty `senha` removes the password. The "senha" mode goes with it, since it would have
      // nothing left to check against.
      c.senha_permanente.clear();
      if (c.aceite == "senha") c.aceite = "aceite";
    }
    if (Erro e = gravar(c, ruim)) return e;
    gravou = true;
  } else {
    return comum::Errof("ação desconhecida: %q", acao);
  }
  // The damaged-file notice disappears once this request has saved: "estado" on a damaged file
  // shows it, a successful "gravar" does not.
  return estado(c, ruim && !gravou);
}

std::string servicoConfig::senhaUnicaAtual() {
  std::lock_guard l(mu_);
  // The agent may ask before the page did.
  if (distribuivel_ && unica_.empty()) {
    if (auto s = d_.gerarSenhaUnica()) unica_ = *s;
  }
  return unica_;
}

Erro servicoConfig::trocarSenhaUnica() {
  // Read before locking, which is fine because `distribuivel_` is const.
  if (!distribuivel_) return {};
  std::lock_guard l(mu_);
  auto s = d_.gerarSenhaUnica();
  if (!s) return s.Falha();
  unica_ = *s;
  return {};
}

// Reads the file at each call, so a saved change counts at the agent's next question. Unlike
// `atender`, it treats a damaged file like any other error and hands out no partial values. It
// leaves `unica_` alone and so needs no lock.
std::optional<ajustes::configuracao> servicoConfig::lerParaAgente() {
  ajustes::Lido lido = d_.ler();
  if (lido.erro) return std::nullopt;
  normalizar(lido.valor);
  return lido.valor;
}

std::string servicoConfig::abrirSenhaPermanente() {
  auto c = lerParaAgente();
  if (!c || c->senha_permanente.empty() || !d_.abrir) return {};
  auto s = d_.abrir(c->senha_permanente);
  return s.Ok() ? *s : std::string();
}

}  // namespace principal
