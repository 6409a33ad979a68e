// telvo-agente-teste: the agent service without a window, for tests and
// servers. Consent is answered by a flag; every event is one JSON line on
// standard output; chat lines to send come on standard input.
//
//   --base URL            ID server (default: the build's)
//   --aceite aceitar|recusar|calar|ausente   answer to every consent question;
//                         a list joined by "," answers the questions in turn
//                         (the last answer repeats)
//   --aceite-ms N         wait before answering (a withdrawn question ends it)
//   --aviso sim|nao|ausente   the session notice alive or not (or no callback)
//   --distribuivel        the distributable edition (ID key: --chave-id-semente HEX)
//   --politica P          "aceite", "senha" or "os_dois"
//   --senha S             the permanent password
//   --senha-unica S       the one-time password
//   --pode-mexer          the local user allows view and control
//   --lista ID            allowed dialler (repeatable; none: everyone)
//   --reles L             relay list, separated by ";" (default: the build's)
//   --prazo-decisao-ms N  distributable decision time
//   --grace-aviso-ms N    time for the notice to be confirmed once
//   --sem-faixa           let the WebRTC stack pick its ports
//   --ajudante PATH       the video helper (default: zav-video beside this program)
//   --sem-mesa            no desktop services (no image, input dropped)
//
//   out {"evento":"id","id"} {"evento":"aceite","quem","codigo"} {"evento":"retirado"}
//       {"evento":"sessao","quem","codigo","modo"} {"evento":"chat","texto"}
//       {"evento":"gravando","sim"} {"evento":"privacidade","sim"} {"evento":"fim"}
//       {"evento":"enviado","ok"}
//   in  one line of text: a chat line to the technician; "encerrar": end the
//       session by the notice (as if the user pressed its end button)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "agente/agente.h"
#include "comum/assinador_memoria.h"
#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "comum/log.h"
#include "servicos/servicos.h"

namespace {

std::mutex saidaMu;
void emitir(const comum::JsonOrdenado& j) {
  std::lock_guard l(saidaMu);
  std::cout << comum::EscreverJSON(j) << std::endl;
}

std::atomic<bool> terminar{false};
void aoSinal(int) { terminar = true; }

}  // namespace

int main(int argc, char** argv) {
  agente::Config cfg;
  std::string aceite = "aceitar", aviso = "sim", politica = "aceite", senha, senhaUnica;
  int aceiteMs = 0;
  bool podeMexer = false, semMesa = false;
  std::vector<std::string> lista;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "falta o valor de " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--base") cfg.Base = valor();
    else if (a == "--aceite") aceite = valor();
    else if (a == "--aceite-ms") aceiteMs = std::stoi(valor());
    else if (a == "--aviso") aviso = valor();
    else if (a == "--distribuivel") cfg.Distribuivel = true;
    else if (a == "--politica") politica = valor();
    else if (a == "--senha") senha = valor();
    else if (a == "--senha-unica") senhaUnica = valor();
    else if (a == "--pode-mexer") podeMexer = true;
    else if (a == "--sem-faixa") cfg.FaixaPortas = false;
    else if (a == "--ajudante") cfg.CaminhoHelper = valor();
    else if (a == "--sem-mesa") semMesa = true;
    else if (a == "--grace-aviso-ms") cfg.GraceAviso = std::chrono::milliseconds(std::stoi(valor()));
    else if (a == "--lista") lista.push_back(valor());
    else if (a == "--prazo-decisao-ms") cfg.PrazoDecisao = std::chrono::milliseconds(std::stoi(valor()));
    else if (a == "--reles") {
      std::string v = valor();
      size_t p = 0;
      while (p <= v.size()) {
        size_t q = v.find(';', p);
        if (q == std::string::npos) q = v.size();
        if (q > p) cfg.Reles.push_back(v.substr(p, q - p));
        p = q + 1;
      }
    } else if (a == "--chave-id-semente") {
      auto s = comum::DeHex(valor());
      auto k = s ? comum::ChaveP256::DeEscalar(*s) : comum::Resultado<comum::ChaveP256>(s.Falha());
      if (!k) {
        std::cerr << "semente inválida: " << k.Falha().Texto() << "\n";
        return 2;
      }
      cfg.AssinadorID = std::make_shared<comum::AssinadorMemoria>(std::move(*k));
    } else {
      std::cerr << "opção desconhecida: " << a << "\n";
      return 2;
    }
  }
  if (cfg.Base.empty()) cfg.Base = "https://127.0.0.1:47444";
  if (!semMesa) {
    servicos::RestaurarSobras();
    cfg.Servicos = servicos::Novos;
  }
  if (cfg.Distribuivel && !cfg.AssinadorID)
    cfg.AssinadorID = std::make_shared<comum::AssinadorMemoria>(comum::ChaveP256::Gerar());
  // The key the technician checks the agent's proof against.
  std::shared_ptr<const comum::Assinador> chave = cfg.AssinadorID;
  if (!cfg.Distribuivel) {
    auto k = nahora::NovaChaveEfemera();
    if (!k) {
      std::cerr << k.Falha().Texto() << "\n";
      return 1;
    }
    cfg.Chave = *k;
    chave = *k;
  }
  if (auto spki = chave->PublicaSPKI())
    emitir({{"evento", "chave"}, {"spki", comum::Base64(*spki)}});

  std::atomic<bool> encerrar{false};
  std::mutex chatMu;
  std::function<bool(const std::string&)> chat;

  cfg.AoID = [](const std::string& id) { emitir({{"evento", "id"}, {"id", id}}); };
  std::vector<std::string> respostas;
  for (size_t p = 0; p <= aceite.size();) {
    size_t q = std::min(aceite.find(',', p), aceite.size());
    respostas.push_back(aceite.substr(p, q - p));
    p = q + 1;
  }
  std::atomic<size_t> perguntas{0};
  if (aceite != "ausente") {
    cfg.PedirAceite = [&](const std::string& quem, const std::string& codigo,
                          std::stop_token retirar) {
      const std::string& resposta = respostas[std::min(perguntas++, respostas.size() - 1)];
      emitir({{"evento", "aceite"}, {"quem", quem}, {"codigo", codigo}});
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      if (cv.wait_for(l, retirar, std::chrono::milliseconds(aceiteMs), [] { return false; }),
          retirar.stop_requested()) {
        emitir({{"evento", "retirado"}});
        return agente::Aceite::SemResposta;
      }
      if (resposta == "aceitar") return agente::Aceite::Aceito;
      if (resposta == "recusar") return agente::Aceite::Recusado;
      return agente::Aceite::SemResposta;
    };
  }
  cfg.AoSessao = [&](const std::string& quem, const std::string& codigo, const std::string& modo) {
    encerrar = false;
    emitir({{"evento", "sessao"}, {"quem", quem}, {"codigo", codigo}, {"modo", modo}});
  };
  if (aviso != "ausente")
    cfg.AvisoVivo = [&] { return aviso == "sim" && !encerrar.load(); };
  cfg.AoFimSessao = [] { emitir({{"evento", "fim"}}); };
  cfg.AoGravando = [](bool sim) { emitir({{"evento", "gravando"}, {"sim", sim}}); };
  cfg.AoPrivacidade = [](bool sim) { emitir({{"evento", "privacidade"}, {"sim", sim}}); };
  cfg.AoChat = [](const std::string& t) { emitir({{"evento", "chat"}, {"texto", t}}); };
  cfg.LigarChat = [&](std::function<bool(const std::string&)> f) {
    std::lock_guard l(chatMu);
    chat = std::move(f);
  };
  cfg.Politica = [politica] { return politica; };
  if (!senha.empty() || !senhaUnica.empty())
    cfg.Senha = [senha, senhaUnica](std::string_view tipo) {
      return tipo == "permanente" ? senha : tipo == "unica" ? senhaUnica : std::string();
    };
  cfg.PodeMexer = [podeMexer] { return podeMexer; };
  cfg.PermissoesLocais = [] { return agente::Permissoes{true, true, true, true, true}; };
  if (!lista.empty())
    cfg.ListaPermitida = [lista](const std::string& id) {
      for (const auto& l : lista)
        if (l == id) return true;
      return false;
    };

  std::signal(SIGTERM, aoSinal);
  std::signal(SIGINT, aoSinal);
  std::stop_source fonte;
  std::jthread servico([&] {
    comum::Erro e = agente::Rodar(fonte.get_token(), cfg);
    if (e) emitir({{"evento", "erro"}, {"texto", e.Texto()}});
    terminar = true;
  });
  std::jthread leitor([&] {
    std::string linha;
    while (std::getline(std::cin, linha)) {
      if (linha == "encerrar") {
        encerrar = true;
        continue;
      }
      std::function<bool(const std::string&)> f;
      {
        std::lock_guard l(chatMu);
        f = chat;
      }
      emitir({{"evento", "enviado"}, {"ok", f ? f(linha) : false}});
    }
  });
  leitor.detach();
  while (!terminar) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fonte.request_stop();
  servico.join();
  return 0;
}
