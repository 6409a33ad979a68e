/*
 * Serves the file channel: text messages become operations, and binary frames feed the uploads in
 * progress. Short operations answer at once, while an upload that expects bytes waits in
 * recebendo_ until the bytes written match its declared size. A download lives in baixando_ with
 * its own thread, which reads, paces itself and sends until the file ends or it is stopped. The
 * lock mu_ guards both maps; entries are moved out under it, and the slow work of concluding,
 * discarding or joining happens after it is released.
 */
#include "arquivo/servidor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "comum/formatar.h"
#include "comum/json.h"

namespace arquivo {

using comum::Erro;

namespace {
constexpr size_t kMaxRecebendo = 32;
}

// The thread is declared last, so it is destroyed first: std::jthread requests a stop and joins
// while the two atomics it uses still exist.
struct Servidor::Baixa {
  std::atomic<bool> terminou{false};
  std::atomic<int64_t> confirmado{0};  // bytes the page said it wrote
  std::jthread tarefa;
};

Servidor::Servidor(SaidaCanal saida, std::string recusa) : saida_(std::move(saida)), recusa_(std::move(recusa)) {}

Servidor::~Servidor() {
  std::map<int64_t, std::unique_ptr<Baixa>> baixas;
  std::map<int64_t, std::unique_ptr<Recebimento>> recebendo;
  {
    std::lock_guard l(mu_);
    baixas.swap(baixando_);
    recebendo.swap(recebendo_);
  }
  // Joined without the lock and before the members go away, since the download threads use saida_
  // through this object.
  baixas.clear();  // stops and joins
  for (auto& [id, r] : recebendo) r->Descartar();
}

void Servidor::Receber(std::span<const uint8_t> msg, bool texto) {
  if (texto) {
    tratarTexto(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  } else {
    tratarQuadro(msg);
  }
}

// Called from the channel's thread and from download threads, so the text function may run on
// several at once. Some refusals are sent with mu_ held, so that function must not call back into
// this object. A failed send is ignored.
void Servidor::responder(comum::JsonOrdenado j) {
  if (saida_.texto) (void)saida_.texto(comum::EscreverJSON(j));
}

void Servidor::recusar(int64_t id, const Erro& e) {
  comum::JsonOrdenado j;
  j["op"] = "erro";
  j["id"] = id;
  j["erro"] = e.Texto();
  if (e.Eh(ErrSistema)) j["sistema"] = true;
  if (e.Eh(ErrExiste)) j["existe"] = true;
  responder(std::move(j));
}

void Servidor::tratarTexto(std::string_view texto) {
  auto m = comum::LerJSON(texto);
  if (!m || !m->is_object()) return;
  std::string op = comum::CampoTexto(*m, "op").value_or("");
  auto idOpt = comum::CampoInteiro(*m, "id");
  // The number must fit the 4 bytes that open each binary frame, hence the upper limit of
  // 0xFFFFFFFF.
  if (!idOpt || *idOpt <= 0 || *idOpt > 0xFFFFFFFFLL) return;  // nothing to answer to
  int64_t id = *idOpt;
  // "cancelar" and "recebido" come before the refusal check because they get no answer, even in a
  // session without files.
  if (op == "cancelar") {
    cancelar(id);
    return;
  }
  if (op == "recebido") {
    if (auto n = comum::CampoInteiro(*m, "bytes")) confirmar(id, *n);
    return;
  }
  // These close a transfer from the other side; without this line they would be answered as
  // unknown operations.
  if (op == "fim" || op == "erro") return;
  if (!recusa_.empty()) {
    recusar(id, Erro(recusa_));
    return;
  }
  std::string caminho = comum::CampoTexto(*m, "caminho").value_or("");
  bool sistema = comum::CampoBool(*m, "sistema").value_or(false);
  comum::JsonOrdenado r;
  r["op"] = op;
  r["id"] = id;
  if (op == "listar") {
    if (caminho.empty()) {
      Listagem l;
      l.Itens = Raizes();
      ListagemJSON(l, r);
      r["casa"] = Casa();
    } else {
      auto l = Listar(caminho, 5000);
      if (!l) return recusar(id, l.Falha());
      ListagemJSON(*l, r);
    }
  } else if (op == "criar_pasta") {
    if (Erro e = CriarPasta(caminho, sistema)) return recusar(id, e);
  } else if (op == "apagar") {
    if (Erro e = Apagar(caminho, sistema)) return recusar(id, e);
  } else if (op == "enviar") {
    // Uploads and downloads send their own answers, so they return before the common one below.
    return enviar(id, *m);
  } else if (op == "baixar") {
    auto janela = comum::CampoInteiro(*m, "janela").value_or(0);
    // Zero or a negative value turns the window off, and a larger request is cut to 64 MiB.
    return baixar(id, caminho, std::clamp<int64_t>(janela, 0, kJanelaMaxima));
  } else {
    return recusar(id, comum::Errof("operação desconhecida: %q", op));
  }
  responder(std::move(r));
}

void Servidor::enviar(int64_t id, const comum::Json& m) {
  std::string caminho = comum::CampoTexto(m, "caminho").value_or("");
  auto tamanho = comum::CampoInteiro(m, "tamanho");
  if (!tamanho) return recusar(id, Erro("tamanho inválido"));
  {
    std::lock_guard l(mu_);
    // Uploads and downloads share one range of numbers, so both maps are searched. The insertion
    // further down does not check again, because entries are added only on the channel's single
    // thread.
    if (recebendo_.count(id) || baixando_.count(id)) return recusar(id, Erro("transferência repetida"));
    if (recebendo_.size() >= kMaxRecebendo) return recusar(id, Erro("transferências demais ao mesmo tempo"));
  }
  auto r = arquivo::Receber(caminho, *tamanho, comum::CampoBool(m, "sistema").value_or(false),
                            comum::CampoBool(m, "sobrescrever").value_or(false));
  if (!r) return recusar(id, r.Falha());
  comum::JsonOrdenado j;
  j["id"] = id;
  // An empty file has no frame to complete it, so it is concluded here and does not enter the
  // table.
  if (*tamanho == 0) {
    if (Erro e = (*r)->Concluir()) return recusar(id, e);
    j["op"] = "fim";
  } else {
    std::lock_guard l(mu_);
    // Stored before the "enviar" answer goes out, so the first frame finds its reception.
    recebendo_[id] = std::move(*r);
    j["op"] = "enviar";
  }
  responder(std::move(j));
}

void Servidor::tratarQuadro(std::span<const uint8_t> q) {
  if (q.size() < 4) return;
  // Big-endian: the bytes 0, 0, 1, 2 give 258.
  int64_t id = (int64_t(q[0]) << 24) | (int64_t(q[1]) << 16) | (int64_t(q[2]) << 8) | int64_t(q[3]);
  std::unique_ptr<Recebimento> pronto;
  Erro erro;
  {
    std::lock_guard l(mu_);
    auto it = recebendo_.find(id);
    if (it == recebendo_.end()) return;  // cancelled meanwhile: late frames are dropped
    erro = it->second->Escrever(q.subspan(4));
    // The last byte or a failed write takes the reception out of the table; otherwise it stays and
    // nothing is answered for this frame.
    if (erro || it->second->Escrito() == it->second->Tamanho()) {
      pronto = std::move(it->second);
      recebendo_.erase(it);
    }
  }
  if (!pronto) return;
  if (erro) {
    pronto->Descartar();
    return recusar(id, erro);
  }
  if (Erro e = pronto->Concluir()) return recusar(id, e);
  comum::JsonOrdenado j;
  j["op"] = "fim";
  j["id"] = id;
  responder(std::move(j));
}

void Servidor::baixar(int64_t id, const std::string& caminho, int64_t janela) {
  // Removes finished downloads first, so their numbers can be used again.
  colherBaixas();
  {
    std::lock_guard l(mu_);
    if (recebendo_.count(id) || baixando_.count(id)) return recusar(id, Erro("transferência repetida"));
  }
  auto arq = Ler(caminho);
  if (!arq) return recusar(id, arq.Falha());
  auto b = std::make_unique<Baixa>();
  // Moving the unique_ptr into the map does not move the object, so this pointer stays valid for
  // the thread, and the object's destructor waits for that thread.
  Baixa* eu = b.get();
  std::shared_ptr<Leitura> leitura = std::move(*arq);
  std::lock_guard l(mu_);
  eu->tarefa = std::jthread([this, id, eu, leitura, janela](std::stop_token parar) {
    comum::JsonOrdenado ini;
    ini["op"] = "inicio";
    ini["id"] = id;
    ini["tamanho"] = leitura->Tamanho();
    if (janela > 0) ini["janela"] = janela;
    responder(ini);
    std::vector<uint8_t> quadro(4 + kPedaco);
    // The header is written once, and each read reuses the buffer behind it.
    quadro[0] = uint8_t(id >> 24);
    quadro[1] = uint8_t(id >> 16);
    quadro[2] = uint8_t(id >> 8);
    quadro[3] = uint8_t(id);
    int64_t pos = 0;
    Erro erro;
    while (pos < leitura->Tamanho() && !parar.stop_requested()) {
      // Above 1 MB waiting, pause until it drains below 256 KB or 500 ms pass
      // (the stack's count is not always refreshed while nothing is sent).
      if (saida_.acumulado && saida_.acumulado() > kLimiteCanal) {
        auto ate = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!parar.stop_requested() && saida_.acumulado() > kRetomarCanal &&
               std::chrono::steady_clock::now() < ate)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // No further than the window past what the page confirmed.
      while (janela > 0 && !parar.stop_requested() && pos - eu->confirmado.load() >= janela)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (parar.stop_requested()) break;
      // A file of 70,000 bytes goes as 65,532 and then 4,468, when the reads come back full.
      size_t quer = static_cast<size_t>(std::min<int64_t>(kPedaco, leitura->Tamanho() - pos));
      auto n = leitura->LerEm(pos, std::span(quadro).subspan(4, quer));
      if (!n) {
        erro = n.Falha();
        break;
      }
      // Without this a file cut short during the download would loop forever, since pos would stop
      // advancing.
      if (*n == 0) {
        erro = Erro("o arquivo diminuiu enquanto era enviado");
        break;
      }
      if (Erro e = saida_.binario(std::span(quadro).first(4 + *n))) {
        erro = e;
        break;
      }
      pos += static_cast<int64_t>(*n);
    }
    // A stopped download sends neither "fim" nor "erro": whoever cancelled it expects no answer.
    if (!parar.stop_requested()) {
      if (erro) {
        recusar(id, erro);
      } else {
        comum::JsonOrdenado fim;
        fim["op"] = "fim";
        fim["id"] = id;
        responder(fim);
      }
    }
    // Must stay the last step: once it is set, colherBaixas may take the entry and destroy it,
    // which then waits only for the thread to return.
    eu->terminou = true;
  });
  baixando_[id] = std::move(b);
}

void Servidor::confirmar(int64_t id, int64_t bytes) {
  std::lock_guard l(mu_);
  auto it = baixando_.find(id);
  if (it == baixando_.end()) return;
  auto& c = it->second->confirmado;
  // The count can only rise: after 100, a late 80 changes nothing and 150 is stored. A failed
  // exchange reloads v, so the comparison runs again with the current value.
  for (int64_t v = c.load(); bytes > v && !c.compare_exchange_weak(v, bytes);) {
  }
}

void Servidor::cancelar(int64_t id) {
  std::unique_ptr<Recebimento> r;
  std::unique_ptr<Baixa> b;
  {
    std::lock_guard l(mu_);
    if (auto it = recebendo_.find(id); it != recebendo_.end()) {
      r = std::move(it->second);
      recebendo_.erase(it);
    }
    if (auto it = baixando_.find(id); it != baixando_.end()) {
      b = std::move(it->second);
      baixando_.erase(it);
    }
  }
  if (r) r->Descartar();
  // Waits for the thread, so no frame of this download is sent after cancelar returns.
  b.reset();  // stops and joins
}

void Servidor::colherBaixas() {
  // Declared outside the locked block so the threads are joined when the function returns, with
  // mu_ already released.
  std::vector<std::unique_ptr<Baixa>> prontas;
  {
    std::lock_guard l(mu_);
    for (auto it = baixando_.begin(); it != baixando_.end();) {
      if (it->second->terminou) {
        prontas.push_back(std::move(it->second));
        it = baixando_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace arquivo
