#include "arquivo/servidor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "comum/json.h"
#include "pasta_temp.h"

namespace arquivo {
namespace {

namespace fs = std::filesystem;
using teste::PastaTemp;

// What the server wrote on the channel.
struct Canal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<comum::Json> textos;
  std::map<int64_t, std::string> recebido;

  SaidaCanal saida() {
    SaidaCanal s;
    s.texto = [this](const std::string& t) {
      std::lock_guard l(mu);
      textos.push_back(comum::Json::parse(t));
      cv.notify_all();
      return comum::Erro();
    };
    s.binario = [this](std::span<const uint8_t> q) {
      std::lock_guard l(mu);
      int64_t id = (int64_t(q[0]) << 24) | (q[1] << 16) | (q[2] << 8) | q[3];
      recebido[id].append(reinterpret_cast<const char*>(q.data() + 4), q.size() - 4);
      return comum::Erro();
    };
    s.acumulado = [] { return uint64_t(0); };
    return s;
  }
  // The first text with this id and op (waits up to 5 s).
  comum::Json esperar(int64_t id, const std::string& op) {
    std::unique_lock l(mu);
    comum::Json achado;
    cv.wait_for(l, std::chrono::seconds(5), [&] {
      for (auto& t : textos)
        if (t.value("id", 0) == id && t.value("op", "") == op) {
          achado = t;
          return true;
        }
      return false;
    });
    return achado;
  }
};

void pedir(Servidor& s, const comum::Json& j) {
  std::string t = j.dump();
  s.Receber(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()), true);
}
void quadro(Servidor& s, uint32_t id, const std::string& dados) {
  std::vector<uint8_t> q{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  q.insert(q.end(), dados.begin(), dados.end());
  s.Receber(q, false);
}

TEST(Servidor, ListaEnviaEBaixa) {
  PastaTemp t;
  Canal c;
  Servidor s(c.saida(), "");
  pedir(s, {{"op", "listar"}, {"id", 1}, {"caminho", ""}});
  auto topo = c.esperar(1, "listar");
  EXPECT_EQ(topo["itens"][0]["nome"], "/");
  EXPECT_EQ(topo["casa"], Casa());

  pedir(s, {{"op", "enviar"}, {"id", 2}, {"caminho", t / "a.bin"}, {"tamanho", 6}});
  EXPECT_FALSE(c.esperar(2, "enviar").is_null());
  quadro(s, 2, "abc");
  EXPECT_EQ(t.parciais(), 1);
  quadro(s, 2, "def");
  EXPECT_FALSE(c.esperar(2, "fim").is_null());
  EXPECT_EQ(teste::ler(t / "a.bin"), "abcdef");

  pedir(s, {{"op", "enviar"}, {"id", 3}, {"caminho", t / "vazio"}, {"tamanho", 0}});
  EXPECT_FALSE(c.esperar(3, "fim").is_null());
  EXPECT_TRUE(fs::exists(t / "vazio"));

  std::string grande(200'000, 'x');
  grande[123'456] = 'y';
  teste::gravar(t / "grande", grande);
  pedir(s, {{"op", "baixar"}, {"id", 4}, {"caminho", t / "grande"}});
  EXPECT_EQ(c.esperar(4, "inicio")["tamanho"], 200'000);
  EXPECT_FALSE(c.esperar(4, "fim").is_null());
  std::lock_guard l(c.mu);
  EXPECT_EQ(c.recebido[4], grande);
}

// A download with a window stops that far past what the page confirmed,
// and goes on with each confirmation.
TEST(Servidor, BaixaComJanelaEsperaConfirmacao) {
  PastaTemp t;
  std::string dados(kPedaco * 5, 'z');
  teste::gravar(t / "f", dados);
  Canal c;
  Servidor s(c.saida(), "");
  auto recebidos = [&] {
    std::lock_guard l(c.mu);
    return c.recebido[7].size();
  };
  auto depoisDe = [&](size_t n) {
    for (int i = 0; i < 250 && recebidos() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return recebidos();
  };
  pedir(s, {{"op", "baixar"}, {"id", 7}, {"caminho", t / "f"}, {"janela", kPedaco * 2}});
  EXPECT_EQ(c.esperar(7, "inicio")["janela"], kPedaco * 2);
  EXPECT_EQ(depoisDe(kPedaco * 2), kPedaco * 2);
  pedir(s, {{"op", "recebido"}, {"id", 7}, {"bytes", kPedaco}});
  EXPECT_EQ(depoisDe(kPedaco * 3), kPedaco * 3);
  pedir(s, {{"op", "recebido"}, {"id", 7}, {"bytes", kPedaco * 5}});
  EXPECT_FALSE(c.esperar(7, "fim").is_null());
  EXPECT_EQ(recebidos(), dados.size());
}

TEST(Servidor, RecusasComSuasMarcas) {
  PastaTemp t;
  teste::gravar(t / "existe", "x");
  Canal c;
  Servidor s(c.saida(), "");
  pedir(s, {{"op", "criar_pasta"}, {"id", 1}, {"caminho", "/usr/zav-x"}});
  auto e1 = c.esperar(1, "erro");
  EXPECT_EQ(e1["erro"], "pasta de sistema: confirme para continuar");
  EXPECT_EQ(e1["sistema"], true);
  pedir(s, {{"op", "enviar"}, {"id", 2}, {"caminho", t / "existe"}, {"tamanho", 1}});
  EXPECT_EQ(c.esperar(2, "erro")["existe"], true);
  pedir(s, {{"op", "enviar"}, {"id", 3}, {"caminho", t.caminho + "/../x"}, {"tamanho", 1}});
  EXPECT_EQ(c.esperar(3, "erro")["erro"], "caminho não canônico (ou tem '..')");
  pedir(s, {{"op", "baixar"}, {"id", 4}, {"caminho", t.caminho}});
  EXPECT_EQ(c.esperar(4, "erro")["erro"], "não é um arquivo comum");
  pedir(s, {{"op", "enviar"}, {"id", 5}, {"caminho", t / "a"}, {"tamanho", 2}});
  c.esperar(5, "enviar");
  quadro(s, 5, "abc");
  EXPECT_EQ(c.esperar(5, "erro")["erro"], "vieram mais bytes que o tamanho declarado");
  EXPECT_EQ(t.parciais(), 0);
  pedir(s, {{"op", "nada"}, {"id", 6}});
  EXPECT_EQ(c.esperar(6, "erro")["erro"], "operação desconhecida: \"nada\"");
}

TEST(Servidor, CancelarEEncerrarNaoDeixamParcial) {
  PastaTemp t;
  Canal c;
  {
    Servidor s(c.saida(), "");
    pedir(s, {{"op", "enviar"}, {"id", 1}, {"caminho", t / "a"}, {"tamanho", 10}});
    pedir(s, {{"op", "enviar"}, {"id", 2}, {"caminho", t / "b"}, {"tamanho", 10}});
    quadro(s, 1, "12345");
    quadro(s, 2, "12345");
    EXPECT_EQ(t.parciais(), 2);
    pedir(s, {{"op", "cancelar"}, {"id", 1}});
    EXPECT_EQ(t.parciais(), 1);
    quadro(s, 1, "67890");  // late frame after the cancel: dropped
  }
  EXPECT_EQ(t.parciais(), 0);
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_FALSE(fs::exists(t / "b"));
}

TEST(Servidor, SemPermissaoTudoERecusado) {
  PastaTemp t;
  Canal c;
  Servidor s(c.saida(), "arquivos não permitidos nesta sessão");
  pedir(s, {{"op", "listar"}, {"id", 1}, {"caminho", ""}});
  pedir(s, {{"op", "enviar"}, {"id", 2}, {"caminho", t / "a"}, {"tamanho", 1}});
  quadro(s, 2, "x");
  EXPECT_EQ(c.esperar(1, "erro")["erro"], "arquivos não permitidos nesta sessão");
  EXPECT_FALSE(c.esperar(2, "erro").is_null());
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(t.parciais(), 0);
}

}  // namespace
}  // namespace arquivo
