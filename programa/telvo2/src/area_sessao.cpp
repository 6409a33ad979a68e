#include "telvo2/area_sessao.h"

#include <sys/stat.h>

#include <filesystem>

#include "comum/codificacao.h"
#include "comum/json.h"

namespace telvo2 {

void AreaDoComputador::postar(std::string texto) {
  std::lock_guard l(muPostar_);
  if (!fechada_ && postar_) postar_(std::move(texto));
}

plataforma::AreaTexto* AreaDoComputador::areaAberta(std::string& erro) {
  if (!area_) {
    auto nova = plataforma::NovaAreaTexto();
    if (!nova.Ok()) {
      erro = "área de transferência indisponível: " + nova.Falha().Texto();
      return nullptr;
    }
    area_ = std::move(*nova);
    ultimaSeq_ = 0;
  }
  return area_.get();
}

ponte::Resposta AreaDoComputador::Atender(const ponte::Pedido& p) {
  ponte::Resposta r;
  if (p.acao == "ler") return ler();
  if (p.acao == "gravar") {
    std::lock_guard l(areaMu_);
    auto* a = areaAberta(r.erro);
    if (!a) return r;
    if (comum::Erro e = a->Escrever(p.texto)) {
      r.erro = e.Texto();
    } else {
      ultimaSeq_ = a->Sequencia();  // not read back as a copy of this computer
    }
    return r;
  }
  if (p.acao == "virtual") return oferecer(p);
  std::shared_ptr<area::Colagem> c;
  {
    std::lock_guard l(colarMu_);
    c = colagem_;
  }
  if (p.acao == "pedaco") {
    auto dados = comum::DeBase64(p.mensagem);
    if (!dados.Ok()) {
      r.erro = "pedaço ilegível";
      return r;
    }
    if (c) c->Chegou(p.transf, *dados);  // an unknown pull is ignored
  } else if (p.acao == "fim") {
    if (c) c->Terminou(p.transf, p.texto);
  }
  return r;
}

ponte::Resposta AreaDoComputador::ler() {
  ponte::Resposta r;
  std::lock_guard l(areaMu_);
  auto* a = areaAberta(r.erro);
  if (!a) return r;
  uint64_t seq = a->Sequencia();
  if (seq != 0 && seq == ultimaSeq_) return r;
  if (a->Nossa()) {  // the machine's own text or files, written here
    ultimaSeq_ = seq;
    return r;
  }
  auto arquivos = a->LerArquivos();
  if (!arquivos.Ok()) {
    r.erro = arquivos.Falha().Texto();
    return r;
  }
  if (!arquivos->empty()) {
    ultimaSeq_ = seq;
    r.arquivos = comum::JsonOrdenado::array();
    for (const auto& c : *arquivos) {
      struct stat st {};
      if (::stat(c.c_str(), &st) != 0) continue;
      bool pasta = S_ISDIR(st.st_mode);
      r.arquivos.push_back({{"caminho", c},
                            {"nome", std::filesystem::path(c).filename().string()},
                            {"pasta", pasta},
                            {"tamanho", pasta ? int64_t(0) : int64_t(st.st_size)}});
    }
    if (r.arquivos.empty()) r.arquivos = nullptr;
    return r;
  }
  auto texto = a->Ler(ponte::kMaximoTextoArea);
  if (!texto.Ok()) {
    r.erro = texto.Falha().Texto();
    return r;
  }
  ultimaSeq_ = seq;
  if (texto->size() <= ponte::kMaximoTextoArea) r.texto = std::move(*texto);
  return r;
}

ponte::Resposta AreaDoComputador::oferecer(const ponte::Pedido& p) {
  ponte::Resposta r;
  std::vector<area::ItemDeFora> itens;
  for (const auto& i : p.itens) itens.push_back({i.rel, i.pasta, i.tamanho});
  std::shared_ptr<area::Colagem> nova, velha;
  {
    std::lock_guard l(colarMu_);
    if (fechada_) {
      r.erro = "a sessão acabou";
      return r;
    }
    if (pasta_.empty()) {
      auto pasta = plataforma::NovaPastaDaArea();
      if (!pasta.Ok()) {
        r.erro = pasta.Falha().Texto();
        return r;
      }
      pasta_ = *pasta;
    }
    std::string daOferta = pasta_ + "/" + std::to_string(++ofertas_);
    if (::mkdir(daOferta.c_str(), 0700) != 0) {
      r.erro = "não consegui criar a pasta da cópia";
      return r;
    }
    uint32_t primeiro = ((ofertas_ & 0xFFF) << 20) | 1;
    auto c = area::Colagem::Nova(
        daOferta, std::move(itens),
        [this](uint32_t n, size_t indice) {
          postar(comum::EscreverJSON(
              comum::JsonOrdenado{{"evento", "puxar_maquina"}, {"id", n}, {"indice", indice}}));
          return comum::Erro();
        },
        [this](uint32_t n) {
          postar(comum::EscreverJSON(comum::JsonOrdenado{{"evento", "puxar_cancelar"}, {"id", n}}));
        },
        primeiro);
    if (!c.Ok()) {
      r.erro = c.Falha().Texto();
      return r;
    }
    nova = std::move(*c);
    velha = std::exchange(colagem_, nova);
  }
  if (velha) velha->Encerrar("a cópia foi trocada por outra");
  std::lock_guard l(areaMu_);
  auto* a = areaAberta(r.erro);
  if (!a) return r;
  if (comum::Erro e = a->OferecerArquivos([nova] { return nova->Materializar(); })) {
    r.erro = e.Texto();
    return r;
  }
  ultimaSeq_ = a->Sequencia();
  return r;
}

void AreaDoComputador::Fechar() {
  {
    std::lock_guard l(muPostar_);
    fechada_ = true;
  }
  std::shared_ptr<area::Colagem> c;
  std::string pasta;
  {
    std::lock_guard l(colarMu_);
    c = std::move(colagem_);
    pasta = std::exchange(pasta_, "");
  }
  if (c) c->Encerrar("a sessão acabou");
  {
    std::lock_guard l(areaMu_);
    area_.reset();  // withdraws what we offered; waits for a paste being made
  }
  c.reset();
  plataforma::ApagarPastaDaArea(pasta);
}

}  // namespace telvo2
