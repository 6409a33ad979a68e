/*
 * Connects the window's state and settings to the agent and keeps the agent running on a
 * background thread. Both editions start from one shared set of callbacks, and each start function
 * then adds its own; the distributable one also adds the identity key, the passwords and the local
 * limits read from the settings. The finished configuration goes to a loop that runs the agent,
 * pauses and runs it again until the returned stop function is called. The callbacks hold
 * references to the state and settings objects, so both must outlive that task.
 */
#include "principal/agente.h"

#include <condition_variable>
#include <thread>

#include "comum/log.h"
#include "config/config.h"

namespace principal {
namespace {

using comum::Erro;

// The callbacks both editions share.
agente::Config configComum(estadoNaHora& e, const OpcoesAgente& o) {
  agente::Config c;
  c.Base = o.base.empty() ? std::string(config::ServidorID()) : o.base;
  // The wait is copied into the callback, because `o` is a reference that may be gone when a
  // question arrives.
  c.PedirAceite = [&e, espera = o.esperaAceite](const std::string& quem, const std::string& codigo,
                                                 std::stop_token retirar) {
    int r = e.pedirAceite(quem, codigo, espera, retirar);
    // Any number other than 0 and 2 counts as a refusal, so an unexpected result cannot let a
    // session in.
    return r == 0 ? agente::Aceite::Aceito : r == 2 ? agente::Aceite::SemResposta : agente::Aceite::Recusado;
  };
  c.AoSessao = [&e](const std::string& quem, const std::string& codigo, const std::string& modo) {
    e.aoSessao(quem, codigo, modo);
  };
  c.AvisoVivo = [&e] { return e.avisoVivo(); };
  c.AoFimSessao = [&e] { e.aoFim(); };
  c.AoGravando = [&e](bool s) { e.aoGravando(s); };
  c.AoPrivacidade = [&e](bool s) { e.aoPrivacidade(s); };
  c.AoEntradaBloqueada = [&e](bool s) { e.aoEntradaBloqueada(s); };
  c.AoAudio = [&e](bool s) { e.aoAudio(s); };
  c.AoChat = [&e](const std::string& t) { e.aoChat(t); };
  c.LigarChat = [&e](std::function<bool(const std::string&)> f) { e.ligarChat(std::move(f)); };
  c.Servicos = o.servicos;
  c.CaminhoHelper = o.caminhoAjudante;
  if (o.conferirAjudante) {
    // The result of the check still goes back to the agent; the wrapper adds a notice so the
    // person learns why there is no image.
    c.ConferirHelper = [&e, f = o.conferirAjudante](const std::string& caminho) {
      Erro err = f(caminho);
      if (err) e.aoAviso("Sessão sem imagem: " + err.Texto());
      return err;
    };
  }
  c.FaixaPortas = o.faixaPortas;
  c.Reles = o.reles;
  return c;
}

// Pauses for `d`, or less if a stop is requested, and returns true in that case. The predicate is
// constantly false, so a spurious wake-up does not cut the pause short.
bool dormir(std::stop_token t, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, t, d, [] { return false; });
  return t.stop_requested();
}

Parar reiniciando(estadoNaHora& e, agente::Config cfg, std::string prefixo, std::chrono::milliseconds pausa) {
  // The thread sits in a shared_ptr because std::function needs a copyable callable and
  // std::jthread can only be moved.
  auto tarefa = std::make_shared<std::jthread>([&e, cfg, prefixo, pausa](std::stop_token parar) {
    while (!parar.stop_requested()) {
      Erro err = agente::Rodar(parar, cfg);
      // An error that comes back while stopping is the result of the stop itself, so it is neither
      // logged nor shown as being off the air.
      if (err && !parar.stop_requested()) {
        comum::Logf(prefixo, "%v; tento de novo em 15 s", err.Texto());
        e.foraDoAr();
      }
      // The pause also follows a run that ended without error, so the loop cannot spin.
      if (dormir(parar, pausa)) break;
    }
  });
  return [tarefa] {
    tarefa->request_stop();
    // After the first join the thread is no longer joinable, so calling the stop function again in
    // sequence does nothing. It must not be called from the task itself, which cannot join itself.
    if (tarefa->joinable()) tarefa->join();
  };
}

}  // namespace

bool LeitorAgente::podeMexer() {
  auto c = config.lerParaAgente();
  return c && !c->so_ver;
}

agente::Permissoes LeitorAgente::permissoesLocais() {
  auto c = config.lerParaAgente();
  if (!c) return {};
  // The values are positional, so their order must match the fields of `Permissoes`. The settings
  // store blocks and the agent wants permissions, hence the negations: `bloquear_audio` true gives
  // false in third place.
  return {!c->bloquear_arquivos, !c->bloquear_area, !c->bloquear_audio, !c->so_ver, !c->bloquear_reiniciar};
}

bool LeitorAgente::listaPermitida(const std::string& quem) {
  auto c = config.lerParaAgente();
  // Unreadable settings are refused before `so_da_lista` is looked at. With that option on and an
  // empty list, nobody passes.
  if (!c) return false;
  if (!c->so_da_lista) return true;
  for (const auto& id : c->lista_ids)
    if (id == quem) return true;
  return false;
}

std::string LeitorAgente::politica() {
  auto c = config.lerParaAgente();
  return c ? c->aceite : "aceite";
}

Parar iniciarNaHora(estadoNaHora& e, const OpcoesAgente& o) {
  agente::Config c = configComum(e, o);
  c.AoID = [&e](const std::string& id) {
    comum::Logf("na hora: ", "no ar com o ID %s", id);
    e.aoID(id);
  };
  return reiniciando(e, std::move(c), "na hora: ", o.pausa);
}

Parar iniciarDistribuivel(estadoNaHora& e, servicoConfig& cfg, const OpcoesAgente& o) {
  auto chave = o.chaveID ? o.chaveID() : comum::Resultado<std::shared_ptr<const comum::Assinador>>(
                                             Erro("este programa não tem a chave de identidade"));
  // Without the identity key no task is started. The caller still gets a stop function it can
  // call, one that does nothing.
  if (!chave) {
    e.aoAviso("Não consegui abrir a identidade deste computador: " + chave.Falha().Texto());
    return [] {};
  }
  agente::Config c = configComum(e, o);
  c.Distribuivel = true;
  c.AssinadorID = *chave;
  c.AoID = [&e](const std::string& id) {
    comum::Logf("distribuível: ", "no ar com o ID %s", id);
    e.aoIDFixo(id, false);
  };
  // The one-time password is replaced before "fim" goes out, so the page
  // that reloads the settings on "fim" shows the new one.
  c.AoFimSessao = [&e, &cfg] {
    // A failed replacement is logged and `aoFim` still runs; otherwise the state would keep
    // showing a session that has ended.
    if (Erro err = cfg.trocarSenhaUnica()) comum::Logf("distribuível: ", "senha de uso único: %v", err.Texto());
    e.aoFim();
  };
  auto leitor = std::make_shared<LeitorAgente>(LeitorAgente{cfg});
  c.PodeMexer = [leitor] { return leitor->podeMexer(); };
  c.PermissoesLocais = [leitor] { return leitor->permissoesLocais(); };
  c.ListaPermitida = [leitor](const std::string& quem) { return leitor->listaPermitida(quem); };
  c.Politica = [leitor] { return leitor->politica(); };
  c.Senha = [&cfg](std::string_view tipo) {
    // Any type other than "unica" gets the permanent password, which is "" when none is stored or
    // it does not open.
    return tipo == "unica" ? cfg.senhaUnicaAtual() : cfg.abrirSenhaPermanente();
  };
  return reiniciando(e, std::move(c), "distribuível: ", o.pausa);
}

}  // namespace principal
