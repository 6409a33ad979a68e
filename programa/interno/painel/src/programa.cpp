// The panel client's pieces without a network: the signed message, the
// request clock, the panel's error sentence, the login checks and the
// sealed session file.
#include "painel/programa.h"

#include "comum/arquivos.h"
#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "config/config.h"
#include "plataforma/protecao.h"

namespace painel {

std::string mensagemPedido(std::string_view metodo, std::string_view caminho, int64_t ts, std::string_view corpo) {
  return "zav-programa-v1\n" + std::string(metodo) + "\n" + std::string(caminho) + "\n" + std::to_string(ts) +
         "\n" + comum::Hex(comum::Sha256(corpo));
}

int64_t relogioDoPrograma::proximo(int64_t agoraMs) {
  std::lock_guard trava(mu_);
  ultimo_ = ultimo_ < agoraMs ? agoraMs : ultimo_ + 1;
  return ultimo_;
}

std::string fraseDoPainel(long status, std::string_view corpo) {
  if (auto j = comum::LerJSON(corpo); j && j->is_object()) {
    std::string erro = comum::CampoTexto(*j, "erro").value_or("");
    if (!erro.empty()) return erro.substr(0, 300);
  }
  return comum::Formatar("O painel respondeu %d.", static_cast<int64_t>(status));
}

comum::Erro conferirEntrada(std::string_view usuario, std::string_view senha, std::string_view codigo) {
  bool controle = false;
  for (unsigned char c : usuario)
    if (c < 32 || c == 127) controle = true;
  if (usuario.empty() || comum::ContarCodepoints(usuario) > 80 || controle)
    return comum::Erro("Digite o seu usuário.");
  if (senha.empty() || senha.size() > 512) return comum::Erro("Digite a sua senha.");
  bool seis = codigo.size() == 6;
  for (char c : codigo)
    if (c < '0' || c > '9') seis = false;
  if (!seis) return comum::Erro("Digite os 6 números do autenticador.");
  return {};
}

std::string nomeDoComputador(const std::optional<std::string>& bruto) {
  if (!bruto) return "computador";
  std::string s;
  for (unsigned char c : *bruto)
    if (c >= 32 && c != 127) s += static_cast<char>(c);
  s = comum::CortarCodepoints(s, 64);
  return s.empty() ? "computador" : s;
}

std::optional<sessaoDoPrograma> lerSessaoDoPrograma(const std::filesystem::path& arquivo) {
  auto selado = comum::LerArquivo(arquivo, 1 << 16);
  if (!selado) return std::nullopt;
  auto claro = plataforma::Desproteger(*selado, config::EntropiaSessao());
  if (!claro) return std::nullopt;
  auto j = comum::LerJSON(comum::Texto(*claro));
  if (!j || !j->is_object()) return std::nullopt;
  sessaoDoPrograma s{comum::CampoTexto(*j, "usuario").value_or(""), comum::CampoTexto(*j, "token").value_or("")};
  if (s.token.empty()) return std::nullopt;
  return s;
}

comum::Erro guardarSessaoDoPrograma(const std::filesystem::path& arquivo, const sessaoDoPrograma& s) {
  comum::JsonOrdenado j;
  j["usuario"] = s.usuario;
  j["token"] = s.token;
  std::string texto = comum::EscreverJSON(j);
  auto selado = plataforma::Proteger(comum::Vista(texto), config::EntropiaSessao());
  if (!selado) return selado.Falha();
  if (comum::Erro e = comum::CriarPastaPrivada(arquivo.parent_path())) return e;
  return comum::EscreverAtomico(arquivo, *selado, 0600);
}

void apagarSessaoDoPrograma(const std::filesystem::path& arquivo) {
  std::error_code ec;
  std::filesystem::remove(arquivo, ec);
}

}  // namespace painel
