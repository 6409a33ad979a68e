/*
 * Tests the ways in which the user reaches the state: page requests through atenderNaHora and a
 * Ponte, the output kept while no window is linked, and the terminal. The bridge gets a lambda
 * that collects what it posts, so a test plays the page with AoMensagem and reads the reply from a
 * vector.
 */
#include "principal/rotas.h"

#include <gtest/gtest.h>

#include <sstream>

#include "principal/terminal.h"

namespace principal {
namespace {

ponte::Pedido pedido(std::string nome, std::string acao) {
  ponte::Pedido p;
  p.pedido = std::move(nome);
  p.id = 1;
  p.acao = std::move(acao);
  return p;
}

TEST(RotasNaHora, EstadoRespostaErrada) {
  estadoNaHora e;
  e.aoID("123456789");
  EXPECT_EQ(atenderNaHora(e, pedido("nahora", "estado")).corpo, R"({"id":"123456789"})");
  auto p = pedido("nahora", "responder");
  // No question is open, so 7 matches nothing and the refusal comes back as an error text.
  p.numero = 7;
  EXPECT_EQ(atenderNaHora(e, p).erro, "esse pedido já não está aberto");
  EXPECT_EQ(atenderNaHora(e, pedido("nahora", "faixa")).erro, "");
}

TEST(RotasNaHora, ChatSemSessaoPelaPonte) {
  estadoNaHora e;
  servicoConfig c(false, DepsConfig{});
  std::vector<std::string> postados;
  ponte::Ponte ponte(ponte::Janela::principal, {[&](const std::string& m) { postados.push_back(m); }, [] {}});
  RegistrarRotas(ponte, e, c);
  ponte.PaginaPronta();
  ponte.AoMensagem(R"({"pedido":"chat","id":4,"texto":"oi"})");
  ASSERT_EQ(postados.size(), 1u);
  // "resposta" carries the id 4 of the request, which ties the reply to it.
  EXPECT_EQ(postados[0], R"j({"resposta":4,"erro":"a mensagem não foi (sem sessão, ou rápido demais)","descobertos":null})j");
}

TEST(SaidaDaPagina, GuardaAteAJanelaEDepoisLargaAPonte) {
  SaidaDaPagina s;
  s.Mandar("antes");
  std::vector<std::string> postados;
  {
    ponte::Ponte ponte(ponte::Janela::principal, {[&](const std::string& m) { postados.push_back(m); }, [] {}});
    s.Ligar(&ponte);
    EXPECT_TRUE(s.Ligada());
    s.Mandar("durante");
    ponte.PaginaPronta();
    // Unlinked while the bridge still exists; the end of this block destroys it, and s holds only
    // a pointer.
    s.Desligar();
  }
  s.Mandar("depois");  // the bridge is gone: kept for a next window, never posted to it
  EXPECT_EQ(postados, (std::vector<std::string>{"antes", "durante"}));
}

TEST(Terminal, MostraEResponde) {
  estadoNaHora e;
  std::ostringstream saida;
  // The config may be null here because Texto reads it only when distribuivel is true.
  Terminal t(e, nullptr, false, saida);
  e.avisar = [&](const eventoNaHora& ev) { t.Mostrar(ev); };
  e.aoID("123456789");
  EXPECT_NE(saida.str().find("ID deste computador: 123 456 789"), std::string::npos);
  // pedirAceite blocks the test thread, so a second thread types the answer once the question is
  // printed.
  std::thread respondedor([&] {
    while (saida.str().find("Aceitar?") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.Linha("s");
  });
  EXPECT_EQ(e.pedirAceite("Ana", "123456", std::chrono::seconds(10)), 0);
  respondedor.join();
  EXPECT_NE(saida.str().find("Ana, da Zav Sistemas, quer acessar este computador."), std::string::npos);
  EXPECT_NE(saida.str().find("Código de conferência: 123 456"), std::string::npos);
  // The event runs through Mostrar into Texto, which confirms the banner before this call returns.
  e.aoSessao("Ana", "123456", "ver");
  EXPECT_TRUE(e.avisoVivo());  // the text on the terminal is the banner
  t.Linha("encerrar");
  EXPECT_FALSE(e.avisoVivo());
}

}  // namespace
}  // namespace principal
