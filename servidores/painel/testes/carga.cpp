// Load of the panel over HTTPS on loopback: logins per second (each one an
// Argon2id check at the interactive cost) and GET /programa/maquinas per
// second with 1,000 machines in the catalogue. The ID server is stood in
// for (every machine online): this measures the panel alone.
//   telvo_painel_carga [--threads N] [--segundos S] [--logins N]
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "config/config.h"
#include "https/cliente.h"
#include "servidor_painel/credenciais.h"
#include "servidor_painel/rede.h"

using namespace servidor_painel;

namespace {

// Runs the panel inside this process on a temporary database and times two phases against it over
// HTTPS: logins, then signed machine lists. The second phase needs the first, since worker k signs
// with key k and sends the token that login k left in tokens. Workers share one HTTP client and
// the atomic counters. Each phase keeps its threads in an inner block, whose end joins them before
// the elapsed time is read.
class TodasOnline : public ClienteID {
 public:
  comum::Resultado<RespostaDoID> PedirSessao(const comum::Json&) override { return RespostaDoID{409, {}}; }
  comum::Resultado<std::vector<std::string>> Online(const std::vector<std::string>& ids) override { return ids; }
};

// The raw P-256 signature is 64 bytes, which base64 writes as 86 characters and "==", the shape
// the panel checks for.
std::string assinar(const comum::ChaveP256& k, const std::string& msg) {
  return comum::Base64(k.AssinarResumo(comum::Sha256(msg)).Valor());
}

// Wall-clock time, because the panel compares stamps with its own clock. The measurements use
// steady_clock instead, which a clock change cannot disturb.
int64_t agoraMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, segundos = 5, logins = 24;
  // Reads the arguments in pairs. A last option without a value is ignored, and an unknown pair is
  // skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--segundos")) segundos = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--logins")) logins = std::atoi(argv[i + 1]);
  }
  // The random suffix keeps runs at the same time out of each other's database.
  auto pasta = std::filesystem::temp_directory_path() / ("painel-carga-" + comum::Hex(comum::BytesAleatorios(6)));
  std::filesystem::create_directories(pasta);
  Ajustes aj;
  // Port 0 lets the system pick a free port, which Porta() reports once the panel is up.
  aj.porta = 0;
  aj.certificado = std::string(TELVO_CA_DEV_DIR) + "/servidor.pem";
  aj.chaveTLS = std::string(TELVO_CA_DEV_DIR) + "/servidor.key";
  aj.banco = pasta / "painel.sqlite";
  aj.trabalhadores = threads;
  // All workers come from one loopback address. Servico keeps at most 1000 failures per key, so
  // this limit is never reached and failed logins do not block the rest.
  aj.tentativasPorEndereco = 1'000'000;
  CustoDaSenha("interativo", aj);
  std::shared_ptr<Banco> banco = std::move(Banco::Abrir(aj.banco).Valor());
  for (int i = 0; i < 1000; i++) {
    // Distinct nine-digit IDs, as the panel expects: the last is 100000000 + 999 * 7919 =
    // 107911081.
    std::string id = std::to_string(100000000 + i * 7919);
    banco->GuardarMaquina({id, "Máquina " + std::to_string(i), "Cliente " + std::to_string(i % 37)});
  }
  // One technician per login, so every login has a fresh code.
  std::vector<comum::Bytes> segredos;
  // One hash serves all the users, so setup pays for Argon2id once, while each login still pays
  // the full cost.
  std::string hash = *HashDaSenha("senha-de-carga", aj.opsSenha, aj.memSenha);
  for (int i = 0; i < logins; i++) {
    segredos.push_back(NovoSegredoTotp());
    banco->NovoUsuario({"tec" + std::to_string(i), "Técnico", hash, segredos.back(), 0});
  }
  comum::RelogioDoSistema();
  auto servico = std::make_shared<Servico>(aj, banco, std::make_shared<TodasOnline>(), comum::RelogioDoSistema());
  // Fills in which machines are online before the lists are asked for.
  servico->AtualizarPresenca();
  auto painel = std::move(Painel::Iniciar(aj, servico).Valor());
  std::string base = "https://127.0.0.1:" + std::to_string(painel->Porta());
  auto http = std::move(https::Cliente::Novo({std::string(config::RaizesPEM()), ""}).Valor());

  // Logins.
  std::vector<comum::ChaveP256> chaves;
  // Made before the clock starts, so key generation is not part of the login rate.
  for (int i = 0; i < logins; i++) chaves.push_back(comum::ChaveP256::Gerar());
  std::vector<std::string> tokens(logins);
  std::atomic<int> proximo{0}, erros{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int k = 0; k < threads; k++)
      ts.emplace_back([&] {
        // proximo++ gives each index to one worker. So tokens[i] has a single writer and needs no
        // lock.
        for (int i; (i = proximo++) < logins;) {
          std::string u = "tec" + std::to_string(i), nome = "PC " + std::to_string(i);
          int64_t t = agoraMs() / 1000;
          std::string cod = *CodigoTotp(segredos[i], t);
          comum::Json corpo{{"usuario", u}, {"senha", "senha-de-carga"}, {"codigo", cod}, {"nome_pc", nome},
                            {"publica", comum::Base64(chaves[i].PublicaSPKI())},
                            {"assin", assinar(chaves[i], "zav-entrar-v1\n" + u + "\n" + cod + "\n" + nome)}};
          auto r = http->Fazer({}, "POST", base + "/programa/entrar",
                               {{"Content-Type", "application/json"}, {"X-Requested-With", "telvo2"}}, corpo.dump());
          if (!r || r->status != 200) {
            erros++;
            continue;
          }
          tokens[i] = comum::LerJSON(r->corpo)->at("token").get<std::string>();
          // Approves the device straight in the database, without which the list phase would get
          // 403. This write falls inside the timed login phase.
          banco->AprovarDispositivo(u, comum::ImpressaoCurta(chaves[i].PublicaSPKI()));
        }
      });
  }
  double sLogin = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("logins: %d em %.2f s = %.1f logins/s (%d erros, %d linhas, Argon2id interativo)\n", logins, sLogin,
              logins / sLogin, erros.load(), threads);

  // Machine lists.
  std::atomic<int64_t> feitos{0}, bytes{0};
  erros = 0;
  auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
  t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    // The panel wants rising stamps from each device, so workers cannot share one. With fewer
    // logins than threads, only as many workers start as there are devices.
    for (int k = 0; k < threads && k < logins; k++)
      ts.emplace_back([&, k] {
        int64_t ultimo = 0;
        while (std::chrono::steady_clock::now() < fim) {
          // Keeps the stamps rising when two requests fall in the same millisecond: after 1000, a
          // clock still at 1000 gives 1001.
          int64_t ts = std::max(ultimo + 1, agoraMs());
          ultimo = ts;
          std::string msg = "zav-programa-v1\nGET\n/programa/maquinas\n" + std::to_string(ts) + "\n" +
                            comum::Hex(comum::Sha256(""));
          auto r = http->Fazer({}, "GET", base + "/programa/maquinas",
                               {{"Authorization", "Zav-Programa " + tokens[k]},
                                {"X-Zav-Ts", std::to_string(ts)},
                                {"X-Zav-Assin", assinar(chaves[k], msg)},
                                {"X-Requested-With", "telvo2"}},
                               std::nullopt);
          if (!r || r->status != 200) {
            erros++;
            continue;
          }
          feitos++;
          bytes += static_cast<int64_t>(r->corpo.size());
        }
      });
  }
  double sLista = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The average size is printed as 0 when no request succeeded, which avoids dividing by zero.
  std::printf("/programa/maquinas (1000 máquinas, %lld bytes cada): %lld em %.1f s = %.1f pedidos/s (%d erros)\n",
              static_cast<long long>(feitos ? bytes / feitos : 0), static_cast<long long>(feitos.load()), sLista,
              feitos / sLista, erros.load());
  painel->Parar();
  std::filesystem::remove_all(pasta);
  return erros ? 1 : 0;
}
