// The ID server's request bodies, query strings and headers, through the
// service as the network layer calls it (an in-memory store, a fixed clock).
//   byte 0: the route (path and method); byte 1: bit 0 sends the right admin
//   token. The rest is "<query>\n<secret header>\n<body>"; in the body "@ID@"
//   and "@SEGREDO@" stand for a machine registered and online at start, so
//   the admin route can reach the issuing of a session.
// Every request gets exactly one answer, a JSON object.
#include <memory>

#include "apoio.h"
#include "comum/cripto.h"
#include "comum/json.h"
#include "config/config.h"
#include "link/emitir.h"
#include "servidor_id/servico.h"

namespace {

using namespace servidor_id;

constexpr const char* kToken = "token-de-admin-para-fuzz";

struct Bancada {
  comum::RelogioFalso relogio;
  std::unique_ptr<Servico> servico;
  std::string id, segredo;

  Bancada() {
    Ajustes aj;
    aj.segredos = comum::Bytes(32, 7);
    aj.chaveZav = telvo::link::ParDeDesenvolvimento("zav");
    aj.chaveDistribuivel = telvo::link::ParDeDesenvolvimento("distribuivel");
    aj.tokenAdmin = kToken;
    aj.rele = config::Reles().at(0);
    aj.stunTurn = {"stun:127.0.0.1:3478"};
    aj.segredoTurn = comum::Bytes(16, 9);
    auto armazem = AbrirArmazemSQLite(":memory:");
    FUZZ_EXIGIR(armazem.Ok());
    servico = std::make_unique<Servico>(aj, std::move(armazem.Valor()), relogio);
    comum::Json corpo = {{"publica", comum::Base64(comum::ChaveP256::Gerar().PublicaSPKI())}};
    PedidoHTTP p{"POST", "/v1/na-hora/registrar", "", "", "", corpo.dump()};
    servico->Atender(p, [&](RespostaHTTP r, std::function<void(bool)> entregue) {
      auto j = comum::LerJSON(r.corpo);
      FUZZ_EXIGIR(r.status == 200 && j.Ok());
      id = (*j)["id"];
      segredo = (*j)["segredo"];
      entregue(true);
    });
  }
};

void trocar(std::string& texto, std::string_view de, const std::string& para) {
  for (size_t i = texto.find(de); i != std::string::npos; i = texto.find(de, i + para.size())) {
    texto.replace(i, de.size(), para);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  static Bancada b;
  static const std::pair<const char*, const char*> rotas[] = {
      {"/v1/na-hora/registrar", "POST"}, {"/v1/na-hora/vivo", "POST"},
      {"/v1/na-hora/pedido", "GET"},     {"/v1/id/registrar", "POST"},
      {"/v1/id/vivo", "POST"},           {"/v1/id/pedido", "POST"},
      {"/v1/id/discar", "POST"},         {"/v1/id/bilhete", "POST"},
      {"/v1/admin/sessao", "POST"},      {"/v1/desconhecida", "POST"},
  };
  if (n < 2) return 0;
  const auto& rota = rotas[dados[0] % std::size(rotas)];
  std::string_view resto = fuzz::Texto(dados + 2, n - 2);
  PedidoHTTP p;
  p.metodo = rota.second;
  p.caminho = rota.first;
  size_t a = resto.find('\n');
  size_t c = a == std::string_view::npos ? a : resto.find('\n', a + 1);
  if (c == std::string_view::npos) {
    p.corpo = std::string(resto);
  } else {
    p.consulta = std::string(resto.substr(0, a));
    p.segredo = std::string(resto.substr(a + 1, c - a - 1));
    p.corpo = std::string(resto.substr(c + 1));
  }
  trocar(p.corpo, "@ID@", b.id);
  trocar(p.corpo, "@SEGREDO@", b.segredo);
  if (dados[1] & 1) p.autorizacao = std::string("Bearer ") + kToken;

  int respostas = 0;
  auto segurado = b.servico->Atender(p, [&](RespostaHTTP r, std::function<void(bool)> entregue) {
    respostas++;
    auto j = comum::LerJSON(r.corpo);
    FUZZ_EXIGIR(j.Ok() && j->is_object());
    entregue(dados[1] & 2);
  });
  if (segurado) {
    FUZZ_EXIGIR(respostas == 0);
    b.servico->Vencer(segurado->espera);
  }
  FUZZ_EXIGIR(respostas == 1);
  // The clock stands still, so the machine stays online; sweep now and then.
  static int chamadas = 0;
  if (++chamadas % 1000 == 0) b.servico->Limpar();
  return 0;
}
