// The technician's side of the panel, in the main window: the bridge request
// "programa" (login, state, machines, connecting, the session link, leaving)
// and the technician session kept per user, sealed with the data protection.
//
// The page never sees the token nor signs anything. The login is signed by
// this computer's device key; every later request carries a fresh signature
// of the device key over its method, path, time stamp and body, so a token
// taken from this computer is useless without the key.
//
// Threads: `atenderPrograma` runs on bridge tasks; it holds one mutex for the
// whole request, so this process never has two panel requests at once. The
// request clock has its own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum/codificacao.h"
#include "comum/erro.h"
#include "ponte/mensagens.h"
#include "ponte/pedido.h"

namespace painel {

// "zav-programa-v1\n" + method + "\n" + path + "\n" + ts + "\n" + hex SHA-256 of the body.
std::string mensagemPedido(std::string_view metodo, std::string_view caminho, int64_t ts, std::string_view corpo);

// Strictly increasing stamps within a process, even when the clock goes
// back or two requests fall in the same millisecond.
class relogioDoPrograma {
 public:
  int64_t proximo(int64_t agoraMs);

 private:
  std::mutex mu_;
  int64_t ultimo_ = 0;
};

// The panel's `erro` (first 300 bytes) or "O painel respondeu %d.".
std::string fraseDoPainel(long status, std::string_view corpo);
// The login fields, checked before the device key is touched.
comum::Erro conferirEntrada(std::string_view usuario, std::string_view senha, std::string_view codigo);
// The host name without control characters, at most 64; "computador" when empty.
std::string nomeDoComputador(const std::optional<std::string>& bruto);

struct sessaoDoPrograma {
  std::string usuario;
  std::string token;
};
std::optional<sessaoDoPrograma> lerSessaoDoPrograma(const std::filesystem::path& arquivo);
comum::Erro guardarSessaoDoPrograma(const std::filesystem::path& arquivo, const sessaoDoPrograma& s);
void apagarSessaoDoPrograma(const std::filesystem::path& arquivo);

// The device key, as the panel client needs it.
struct chaveDoPrograma {
  std::function<comum::Resultado<comum::Bytes>(std::string_view msg)> assinar;  // assinarDoPrograma
  comum::Bytes spki;
  bool fraca = false;
};

struct respostaDoPainel {
  long status = 0;
  std::string corpo;
};

// What the requests depend on; `DependenciasDoSistema` gives the real ones.
struct dependencias {
  std::function<comum::Resultado<chaveDoPrograma>()> chave;
  // One request to the panel: method, path, headers, body (none for GET).
  std::function<comum::Resultado<respostaDoPainel>(std::string_view metodo, std::string_view caminho,
                                                   const std::vector<std::pair<std::string, std::string>>& cab,
                                                   const std::optional<std::string>& corpo)>
      fazerPedido;
  // Starts a session process with the link (and "--abrir-arquivos").
  std::function<comum::Erro(const std::string& link, bool arquivos)> abrirSessao;
  std::function<std::optional<std::string>()> nomeDoHost;
  std::function<int64_t()> agoraMs;
  std::filesystem::path arquivoSessao;
};

// The device key of this process, the panel of this build (25 s, 1 MiB),
// this executable, "sessao.json" in the user's data folder.
dependencias DependenciasDoSistema();

class clienteDoPrograma {
 public:
  explicit clienteDoPrograma(dependencias d) : d_(std::move(d)) {}
  ponte::Resposta atenderPrograma(const ponte::Pedido& p);

 private:
  ponte::Resposta entrarNoPrograma(const ponte::Pedido& p);
  comum::Resultado<respostaDoPainel> pedirAoPainel(const sessaoDoPrograma& s, std::string_view metodo,
                                                   std::string_view caminho, const std::string& corpo);
  dependencias d_;
  std::mutex programaMu_;
  relogioDoPrograma relogio_;
};

}  // namespace painel
