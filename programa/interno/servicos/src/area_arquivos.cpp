/*
 * Carries copied files both ways between this machine's clipboard and the technician, over a
 * channel of JSON texts and binary blocks. Going out, vigiar polls the clipboard and announces
 * what ItensDaCopia lists. Coming in, Receber passes a list to colarLista, which puts an
 * area::Colagem on the clipboard; its pulls go out as "puxar", and the blocks and ends come back
 * through Receber. One Colagem is current at a time, in colagem_ under mu_, and it is called
 * through a shared_ptr copied or moved out of the lock.
 */
#include "area_arquivos.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/log.h"

namespace servicos {

using namespace std::chrono_literals;

namespace {

void acrescentar(comum::JsonOrdenado& itens, const std::string& caminho, const std::string& rel) {
  // The recursion fills one flat array, so the limit holds for the whole copy and not for each
  // folder.
  if (itens.size() >= area::kMaxItens) return;
  struct stat st {};
  // lstat sees a link as itself, so it is skipped; following it could lead out of the copied
  // folder or round in a loop.
  if (::lstat(caminho.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  bool pasta = S_ISDIR(st.st_mode);
  if (!pasta && !S_ISREG(st.st_mode)) return;
  itens.push_back({{"rel", rel},
                   {"pasta", pasta},
                   {"tamanho", pasta ? int64_t(0) : int64_t(st.st_size)},
                   {"modificado", arquivo::HoraRFC3339(st.st_mtime)},
                   {"caminho", caminho}});
  if (!pasta) return;
  auto l = arquivo::Listar(caminho, static_cast<int>(area::kMaxItens));
  // The folder was already added, so it stays in the list without its contents.
  if (!l.Ok()) return;
  for (const auto& i : l->Itens) {
    if (i.Link || !arquivo::NomeValido(i.Nome)) continue;
    // rel is joined with a backslash and the local path with a slash: "a.txt" in "fotos" gets the
    // rel "fotos\a.txt".
    acrescentar(itens, caminho + "/" + i.Nome, rel + "\\" + i.Nome);
  }
}

}  // namespace

comum::JsonOrdenado ItensDaCopia(const std::vector<std::string>& caminhos) {
  auto itens = comum::JsonOrdenado::array();
  for (const auto& c : caminhos) {
    std::string nome = std::filesystem::path(c).filename().string();
    if (arquivo::NomeValido(nome)) acrescentar(itens, c, nome);
  }
  return itens;
}

ArquivosDaArea::ArquivosDaArea(plataforma::AreaTexto* area, arquivo::SaidaCanal saida, std::string recusa)
    : area_(area), saida_(std::move(saida)), recusa_(std::move(recusa)) {
  // Without a clipboard there is always a refusal text, so an empty recusa_ also means that area_
  // is not null. vigiar and colarLista rely on this.
  if (!area_ && recusa_.empty()) recusa_ = "a área de transferência da máquina não está disponível";
  if (recusa_.empty()) vigia_ = std::jthread([this](std::stop_token t) { vigiar(t); });
}

ArquivosDaArea::~ArquivosDaArea() {
  // Assigning an empty jthread requests the stop and joins, so the watcher no longer uses the
  // members torn down below.
  vigia_ = {};
  std::shared_ptr<area::Colagem> c;
  {
    std::lock_guard l(mu_);
    c = std::move(colagem_);
  }
  if (c) c->Encerrar("a sessão acabou");
  // What we offered goes from the clipboard with the session.
  if (area_ && area_->Nossa()) (void)area_->Escrever("");
  c.reset();
  plataforma::ApagarPastaDaArea(pasta_);
}

void ArquivosDaArea::mandar(const comum::JsonOrdenado& j) {
  if (saida_.texto) (void)saida_.texto(comum::EscreverJSON(j));
}

bool ArquivosDaArea::Receber(std::span<const uint8_t> msg, bool texto) {
  if (!texto) {
    if (msg.size() < 4) return false;
    // The id comes high byte first: 00 00 01 02 is 258. Ids below kPuxadaDaMaquina are not pulls
    // of this side, and false tells the caller so.
    uint32_t id = (uint32_t(msg[0]) << 24) | (uint32_t(msg[1]) << 16) | (uint32_t(msg[2]) << 8) | uint32_t(msg[3]);
    if (id < kPuxadaDaMaquina) return false;
    std::shared_ptr<area::Colagem> c;
    {
      std::lock_guard l(mu_);
      c = colagem_;
    }
    if (c) c->Chegou(id, msg.subspan(4));
    // A block for a copy that is gone still counts as handled, since its id is in our range.
    return true;
  }
  auto m = comum::LerJSON(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  if (!m || !m->is_object()) return false;
  std::string op = comum::CampoTexto(*m, "op").value_or("");
  auto id = comum::CampoInteiro(*m, "id");
  // The id has to fit in 32 bits, because it is cast to uint32_t below.
  if (!id || *id <= 0 || *id > 0xFFFFFFFFLL) return false;
  if (op == "colar_lista") {
    colarLista(*id, *m);
    return true;
  }
  if (*id < kPuxadaDaMaquina || (op != "fim" && op != "erro")) return false;
  std::shared_ptr<area::Colagem> c;
  {
    std::lock_guard l(mu_);
    c = colagem_;
  }
  if (c) {
    std::string erro = op == "fim" ? "" : comum::CampoTexto(*m, "erro").value_or("");
    // An empty text means success to Terminou, so an "erro" without a reason gets one here.
    if (op == "erro" && erro.empty()) erro = "o técnico não mandou o arquivo";
    c->Terminou(static_cast<uint32_t>(*id), erro);
  }
  return true;
}

void ArquivosDaArea::colarLista(int64_t id, const comum::Json& m) {
  auto recusar = [&](const std::string& erro) {
    mandar({{"op", "erro"}, {"id", id}, {"erro", erro}});
  };
  if (!recusa_.empty()) return recusar(recusa_);
  std::vector<area::ItemDeFora> itens;
  const comum::Json* lista = comum::Campo(m, "itens");
  if (!lista || !lista->is_array()) return recusar("lista vazia ou grande demais");
  if (lista->size() > area::kMaxItens) return recusar("lista vazia ou grande demais");
  for (const auto& i : *lista) {
    if (!i.is_object()) return recusar("item inválido");
    // A missing size becomes -1, which keeps it apart from an empty file with size 0.
    itens.push_back({comum::CampoTexto(i, "rel").value_or(""), comum::CampoBool(i, "pasta").value_or(false),
                     comum::CampoInteiro(i, "tamanho").value_or(-1)});
  }
  std::shared_ptr<area::Colagem> nova, velha;
  {
    std::lock_guard l(mu_);
    if (pasta_.empty()) {
      auto p = plataforma::NovaPastaDaArea();
      if (!p.Ok()) return recusar(p.Falha().Texto());
      pasta_ = *p;
    }
    // Each offer gets its own folder, "1", then "2". The number also rises when the offer fails
    // later, so a name is not used twice.
    std::string daOferta = pasta_ + "/" + std::to_string(++ofertas_);
    if (::mkdir(daOferta.c_str(), 0700) != 0) return recusar("não consegui criar a pasta da cópia");
    // The offer number goes in from bit 20 and the pulls count up from 1 below it: offer 2 starts
    // at kPuxadaDaMaquina | 0x200001. Late blocks of a replaced copy thus do not carry an id of
    // the new one. The mask makes the numbers repeat after 2048 offers.
    uint32_t primeiro = kPuxadaDaMaquina | ((ofertas_ & 0x7FF) << 20) | 1;
    auto c = area::Colagem::Nova(
        daOferta, std::move(itens),
        [this](uint32_t n, size_t indice) {
          mandar({{"op", "puxar"}, {"id", n}, {"indice", indice}});
          return comum::Erro();
        },
        [this](uint32_t n) { mandar({{"op", "cancelar"}, {"id", n}}); }, primeiro);
    if (!c.Ok()) {
      ::rmdir(daOferta.c_str());
      return recusar(c.Falha().Texto());
    }
    nova = std::move(*c);
    velha = std::exchange(colagem_, nova);
  }
  if (velha) velha->Encerrar("a cópia foi trocada por outra");
  // Materializar runs when the clipboard calls the lambda, which holds its own reference, so nova
  // lives on even after colagem_ is replaced.
  if (comum::Erro e = area_->OferecerArquivos([nova] { return nova->Materializar(); })) return recusar(e.Texto());
  mandar({{"op", "colar_lista"}, {"id", id}});
}

// Announces files copied here, once per copy.
void ArquivosDaArea::vigiar(std::stop_token parar) {
  uint64_t seq = area_->Sequencia();
  uint32_t oferta = kPuxadaDaMaquina;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock l(mu);
      // The predicate is never true, so this is a one-second pause that a stop request ends at
      // once.
      if (cv.wait_for(l, parar, 1000ms, [] { return false; }) || parar.stop_requested()) return;
    }
    uint64_t agora = area_->Sequencia();
    if (agora != 0 && agora == seq) continue;
    // Files offered by colarLista came from the technician and are not announced back.
    if (area_->Nossa()) {
      seq = agora;
      continue;
    }
    auto caminhos = area_->LerArquivos();
    // seq is left as it was, so the next round tries the same copy again.
    if (!caminhos.Ok()) continue;
    seq = agora;
    if (caminhos->empty()) continue;
    auto itens = ItensDaCopia(*caminhos);
    if (itens.empty()) continue;
    mandar({{"op", "colar_oferta"}, {"id", oferta++}, {"itens", std::move(itens)}});
  }
}

}  // namespace servicos
