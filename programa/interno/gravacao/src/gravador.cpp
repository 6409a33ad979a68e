#include "gravacao/gravador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "comum/codificacao.h"
#include "comum/formatar.h"
#include "comum/json.h"

namespace gravacao {
namespace {

bool permitido(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ultimoElemento(const std::string& caminho) {
  size_t barra = caminho.find_last_of('/');
  return barra == std::string::npos ? caminho : caminho.substr(barra + 1);
}

std::string corpo(const comum::JsonOrdenado& j) { return comum::EscreverJSON(j); }

}  // namespace

std::string nomeSugeridoDaGravacao(std::string_view maquina, std::chrono::system_clock::time_point agora) {
  std::string nome;
  bool emTroca = false;
  for (char c : maquina) {
    if (permitido(static_cast<unsigned char>(c))) {
      nome.push_back(c);
      emTroca = false;
    } else if (!emTroca) {
      nome.push_back('-');
      emTroca = true;
    }
  }
  size_t ini = nome.find_first_not_of("-.");
  nome = ini == std::string::npos ? std::string() : nome.substr(ini);
  size_t fim = nome.find_last_not_of("-.");
  nome = fim == std::string::npos ? std::string() : nome.substr(0, fim + 1);
  if (nome.size() > 40) nome.resize(40);
  if (nome.empty()) nome = "maquina";
  std::time_t t = std::chrono::system_clock::to_time_t(agora);
  std::tm local{};
  localtime_r(&t, &local);
  char quando[32];
  std::strftime(quando, sizeof quando, "%Y-%m-%d_%H-%M", &local);
  return "sessao-" + nome + "-" + quando + ".webm";
}

std::string comExtensaoWebm(std::string caminho) {
  size_t barra = caminho.find_last_of('/');
  size_t ponto = caminho.find_last_of('.');
  if (ponto != std::string::npos && (barra == std::string::npos || ponto > barra)) {
    std::string ext = caminho.substr(ponto);
    for (char& c : ext) c = minuscula(c);
    if (ext == ".webm") return caminho;
  }
  return caminho + ".webm";
}

comum::Resultado<std::FILE*> criarArquivoDeGravacao(const std::string& caminho) {
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return comum::Erro(std::strerror(errno));
  // An existing file keeps its mode through O_CREAT: a recording is private.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return comum::Erro(std::strerror(e));
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return comum::Erro(std::strerror(e));
  }
  return f;
}

Gravador::Gravador(Escolher escolher, Criar criar, Apagar apagar, Agora agora)
    : escolher_(std::move(escolher)), criar_(std::move(criar)), apagar_(std::move(apagar)), agora_(std::move(agora)) {
  if (!criar_) criar_ = criarArquivoDeGravacao;
  if (!apagar_) {
    apagar_ = [](const std::string& caminho) -> comum::Erro {
      std::error_code ec;
      std::filesystem::remove(caminho, ec);
      return ec ? comum::Erro(ec.message()) : comum::Erro();
    };
  }
  if (!agora_) agora_ = [] { return std::chrono::system_clock::now(); };
}

Gravador::~Gravador() {
  if (arq_) std::fclose(arq_);
}

comum::Resultado<std::string> Gravador::atender(const PedidoGravacao& p) {
  std::lock_guard trava(mu_);
  if (p.acao == "abrir") return abrir(p.rotulo);
  if (p.acao == "pedaco") return pedaco(p.numero, p.mensagem);
  if (p.acao == "fechar") return fechar();
  if (p.acao == "descartar") {
    descartar();
    return std::string("{}");
  }
  return comum::Errof("ação da gravação desconhecida: %q", p.acao);
}

comum::Resultado<std::string> Gravador::abrir(const std::string& rotulo) {
  if (arq_) return comum::Erro("já há uma gravação em curso");
  auto escolhido = escolher_(nomeSugeridoDaGravacao(rotulo, agora_()));
  if (!escolhido) return escolhido.Falha();
  if (escolhido->empty()) return corpo({{"cancelado", true}});
  std::string caminho = comExtensaoWebm(*escolhido);
  auto f = criar_(caminho);
  if (!f) return comum::Errof("não consegui criar o arquivo: %w", f.Falha());
  arq_ = *f;
  caminho_ = caminho;
  proximo_ = 1;
  bytes_ = 0;
  return corpo({{"nome", ultimoElemento(caminho_)}});
}

comum::Resultado<std::string> Gravador::pedaco(int64_t numero, std::string_view mensagem) {
  if (!arq_) return comum::Erro("não há gravação aberta");
  if (numero != proximo_) return comum::Errof("pedaço fora de ordem (veio %d, esperava %d)", numero, proximo_);
  // The Base64 text of the largest chunk is 4/3 of it: anything longer is
  // refused before decoding.
  if (mensagem.empty() || mensagem.size() > (kMaximoPedaco + 2) / 3 * 4) return comum::Erro("pedaço da gravação torto");
  auto dados = comum::DeBase64(mensagem);
  if (!dados || dados->empty() || dados->size() > kMaximoPedaco) return comum::Erro("pedaço da gravação torto");
  if (std::fwrite(dados->data(), 1, dados->size(), arq_) != dados->size() || std::fflush(arq_) != 0) {
    return comum::Errof("não consegui escrever a gravação: %w", comum::Erro(std::strerror(errno)));
  }
  proximo_ += 1;
  bytes_ += static_cast<int64_t>(dados->size());
  return corpo({{"bytes", bytes_}});
}

std::string Gravador::fechar() {
  if (!arq_) return "{}";
  std::fclose(arq_);
  arq_ = nullptr;
  proximo_ = 0;
  std::string r = corpo({{"nome", ultimoElemento(caminho_)}, {"bytes", bytes_}});
  caminho_.clear();
  return r;
}

void Gravador::descartar() {
  if (!arq_) return;
  std::fclose(arq_);
  arq_ = nullptr;
  proximo_ = 0;
  apagar_(caminho_);
  caminho_.clear();
}

}  // namespace gravacao
