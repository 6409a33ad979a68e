/*
 * Tests estadoNaHora: the consent question, the session with its banner, flags and chat, and also
 * the cleaning of names and the JSON of an event. The longer tests hook an Eventos recorder to
 * avisar, drive the state by direct calls and compare the ordered event types at the end.
 * pedirAceite blocks until the question is settled, so where an answer is needed it runs in
 * std::async while the test thread answers. Its results here are 0 for accepted, 1 for refused and
 * 2 for timed out or withdrawn.
 */
#include "principal/estado.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace principal {
namespace {

using namespace std::chrono_literals;

// The events an estadoNaHora sent, in order.
struct Eventos {
  std::mutex mu;
  std::vector<eventoNaHora> lista;
  void ligar(estadoNaHora& e) {
    // The lambda holds this, so the recorder must stay in place while events can come. They arrive
    // on the asking thread too, hence the lock around the list.
    e.avisar = [this](const eventoNaHora& ev) {
      std::lock_guard l(mu);
      lista.push_back(ev);
    };
  }
  std::vector<std::string> tipos() {
    std::lock_guard l(mu);
    std::vector<std::string> t;
    for (auto& e : lista) t.push_back(e.tipo);
    return t;
  }
  // Needs at least one recorded event, since back() on an empty list is undefined.
  eventoNaHora ultimo() {
    std::lock_guard l(mu);
    return lista.back();
  }
  // Waits for an event of this type.
  eventoNaHora esperar(const std::string& tipo) {
    // 500 tries of 2 ms give about a second before the test fails. The search starts at the oldest
    // event, so an earlier one of the same type is returned at once.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        for (auto& e : lista)
          if (e.tipo == tipo) return e;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "sem evento " << tipo;
    return {};
  }
};

TEST(QuemMostravel, Tabela) {
  // Control characters vanish without leaving a space, so the two spaces around \a both stay. The
  // result is cut at 80 characters, and a name with nothing left becomes "Um técnico".
  const std::pair<std::string, std::string> casos[] = {
      {"  Ana \a Souza\t ", "Ana  Souza"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(90, 'x') + "ç", std::string(80, 'x')},
      {"\u2028\u2029", "Um técnico"},
      {"", "Um técnico"},
      {"Zé\u0085da\u009fSilva", "ZédaSilva"},
      {"<b>Maria</b>", "<b>Maria</b>"},  // shown as text by the page
  };
  for (const auto& [entrada, saida] : casos) EXPECT_EQ(quemMostravel(entrada), saida) << entrada;
}

TEST(Evento, OmiteOsVazios) {
  EXPECT_EQ(comum::EscreverJSON(eventoNaHora{.tipo = "fora"}.Json()), R"({"evento":"nahora","tipo":"fora"})");
  EXPECT_EQ(comum::EscreverJSON(eventoNaHora{.tipo = "pedido", .numero = 3, .quem = "<x>", .codigo = "123456"}.Json()),
            R"({"evento":"nahora","tipo":"pedido","numero":3,"quem":"\u003cx\u003e","codigo":"123456"})");
}

TEST(Pedido, CodigoTortoRecusaSemPerguntar) {
  estadoNaHora e;
  Eventos ev;
  ev.ligar(e);
  // Too short, too long, with a letter and empty: each gives 1 without an event.
  for (const char* c : {"12345", "1234567", "12a456", ""}) EXPECT_EQ(e.pedirAceite("Ana", c, 5s), 1) << c;
  EXPECT_TRUE(ev.tipos().empty());
}

TEST(Pedido, RespostasTempoESegundoPedido) {
  estadoNaHora e;
  Eventos ev;
  ev.ligar(e);
  // Accepted; a second concurrent question is refused at once.
  auto primeiro = std::async(std::launch::async, [&] { return e.pedirAceite(" Ana ", "123456", 10s); });
  // Waiting for the event makes sure that the first question is open before the second is tried.
  auto aberto = ev.esperar("pedido");
  EXPECT_EQ(aberto.quem, "Ana");
  EXPECT_EQ(aberto.numero, 1);
  EXPECT_EQ(e.pedirAceite("Bia", "654321", 10s), 1);
  EXPECT_TRUE(e.ocupada());
  EXPECT_EQ(e.retrato()["pedido"]["codigo"], "123456");
  EXPECT_FALSE(e.responder(2, true));  // wrong number: stays open
  EXPECT_TRUE(e.responder(1, true));
  // get() returns only after pedirAceite has, so pedido_fim is already the last event when it is
  // read below.
  EXPECT_EQ(primeiro.get(), 0);
  EXPECT_EQ(ev.ultimo().tipo, "pedido_fim");
  EXPECT_EQ(ev.ultimo().numero, 1);
  EXPECT_FALSE(e.responder(1, false));
  EXPECT_FALSE(e.ocupada());

  // Refused.
  auto segundo = std::async(std::launch::async, [&] { return e.pedirAceite("Ana", "123456", 10s); });
  while (!e.ocupada()) std::this_thread::sleep_for(1ms);
  // Number 2 and not 3: the question refused at once used up no number.
  EXPECT_TRUE(e.responder(2, false));
  EXPECT_EQ(segundo.get(), 1);

  // Time runs out: no answer, then a late answer is refused.
  EXPECT_EQ(e.pedirAceite("Ana", "123456", 30ms), 2);
  EXPECT_EQ(ev.ultimo().tipo, "pedido_fim");
  EXPECT_FALSE(e.responder(3, true));

  // Withdrawn by the session that asked.
  std::stop_source retirar;
  // The stop token ends the wait long before the 10 s, with the same result as a timeout.
  auto quarto = std::async(std::launch::async, [&] { return e.pedirAceite("Ana", "123456", 10s, retirar.get_token()); });
  while (!e.ocupada()) std::this_thread::sleep_for(1ms);
  retirar.request_stop();
  EXPECT_EQ(quarto.get(), 2);
  EXPECT_FALSE(e.ocupada());
  // Four pairs for five calls: the concurrent question left no event.
  EXPECT_EQ(ev.tipos(), (std::vector<std::string>{"pedido", "pedido_fim", "pedido", "pedido_fim", "pedido",
                                                   "pedido_fim", "pedido", "pedido_fim"}));
}

TEST(Sessao, FaixaAvisoBandeirasChatEFim) {
  estadoNaHora e;
  Eventos ev;
  ev.ligar(e);
  bool janela = true;
  // Captured by reference, so changing janela below opens or closes the window for the state.
  e.janelaAberta = [&] { return janela; };

  // Nothing of a session before one is active.
  e.aoGravando(true);
  e.aoChat("oi");
  EXPECT_FALSE(e.mandarChat("oi"));
  EXPECT_TRUE(ev.tipos().empty());

  std::vector<std::string> enviados;
  e.aoSessao("Ana", "123456", "mexer");
  e.ligarChat([&](const std::string& t) {
    enviados.push_back(t);
    return true;
  });
  EXPECT_FALSE(e.avisoVivo());  // the banner is not confirmed yet
  e.confirmarFaixa();
  EXPECT_TRUE(e.avisoVivo());
  // A confirmed banner is not enough: avisoVivo also needs the window to be open at the time of
  // the call.
  janela = false;
  EXPECT_FALSE(e.avisoVivo());
  janela = true;

  e.aoGravando(true);
  e.aoAudio(true);
  // An empty text raises no event, which is why the final list has a single "chat".
  e.aoChat("");
  e.aoChat("tudo bem?");
  EXPECT_TRUE(e.mandarChat("sim"));
  EXPECT_FALSE(e.mandarChat(""));
  auto r = e.retrato();
  EXPECT_EQ(r["sessao"]["quem"], "Ana");
  EXPECT_EQ(r["gravando"], true);
  EXPECT_EQ(r["audio"], true);
  // A flag that was not switched on is absent from the snapshot, not false.
  EXPECT_FALSE(r.contains("privacidade"));

  // Ending: no session reported, no chat, the notice dies.
  e.encerrar();
  EXPECT_FALSE(e.avisoVivo());
  EXPECT_FALSE(e.retrato().contains("sessao"));
  EXPECT_FALSE(e.retrato().contains("gravando"));
  EXPECT_FALSE(e.mandarChat("mais"));
  // Chat arriving between encerrar and aoFim is dropped; only "fim" is still reported.
  e.aoChat("depois do fim");
  e.aoFim();
  EXPECT_FALSE(e.ocupada());
  EXPECT_EQ(enviados, std::vector<std::string>{"sim"});
  EXPECT_EQ(ev.tipos(), (std::vector<std::string>{"sessao", "gravando", "audio", "chat", "fim"}));

  e.aoID("123456789");
  EXPECT_EQ(e.retrato()["id"], "123456789");
  e.foraDoAr();
  EXPECT_FALSE(e.retrato().contains("id"));
}

}  // namespace
}  // namespace principal
