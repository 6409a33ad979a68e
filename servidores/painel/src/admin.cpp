/*
 * Turns the words of one command line into checks on the arguments, calls on the panel's store and
 * a few lines of text. RodarAdmin picks the branch by group, action and argument count, and the
 * helpers above it vet names, read the password and give the clock in seconds. Nothing is kept
 * between calls, so what a command changes lives in the store. Results go to one stream, while the
 * password prompt, refusals and usage go to another, so output can be piped.
 */
#include "servidor_painel/admin.h"

#include <termios.h>
#include <unistd.h>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/padrao.h"
#include "servidor_painel/credenciais.h"

namespace servidor_painel {
namespace {

constexpr const char* kUso =
    "uso: telvo-painel AJUSTES usuario novo USUARIO [NOME]   (a senha vem da entrada)\n"
    "     telvo-painel AJUSTES usuario codigo USUARIO\n"
    "     telvo-painel AJUSTES dispositivo listar [USUARIO]\n"
    "     telvo-painel AJUSTES dispositivo aprovar USUARIO IMPRESSAO\n"
    "     telvo-painel AJUSTES dispositivo desafio USUARIO\n"
    "     telvo-painel AJUSTES maquina nova ID NOME [CLIENTE]\n"
    "     telvo-painel AJUSTES maquina listar\n";

// The limit counts bytes, not letters: "é" takes two of `max`. The loop reads unsigned chars
// because, where char is signed, UTF-8 bytes from 128 up would be negative and fall under the `c <
// 32` test. Tabs and newlines are refused, and the listings use both as separators.
bool limpo(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !comum::Utf8Valido(s)) return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

// One line of `entrada`, without echo when it is a terminal.
std::string lerSenha(std::FILE* entrada, std::FILE* erros) {
  int fd = fileno(entrada);
  bool tty = isatty(fd);
  termios antes{};
  if (tty) {
    std::fputs("Senha: ", erros);
    tcgetattr(fd, &antes);
    termios sem = antes;
    sem.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &sem);
  }
  std::string s;
  // `c` is an int so that a 0xFF byte stays distinct from EOF. Input ending without a newline
  // still counts as a line.
  for (int c; (c = std::fgetc(entrada)) != EOF && c != '\n';) s += static_cast<char>(c);
  // A line piped with CRLF endings would otherwise leave its carriage return in the password.
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (tty) {
    tcsetattr(fd, TCSANOW, &antes);
    std::fputs("\n", erros);
  }
  return s;
}

int64_t unix(comum::Relogio& r) {
  return std::chrono::duration_cast<std::chrono::seconds>(r.Agora().time_since_epoch()).count();
}

}  // namespace

int RodarAdmin(const Ajustes& a, Banco& banco, const std::vector<std::string>& args, std::FILE* entrada,
               std::FILE* saida, std::FILE* erros, comum::Relogio& relogio) {
  auto uso = [&] {
    std::fputs(kUso, erros);
    return 2;
  };
  auto falha = [&](const std::string& t) {
    std::fprintf(erros, "telvo-painel: %s\n", t.c_str());
    return 1;
  };
  if (args.size() < 2) return uso();
  const std::string &grupo = args[0], &acao = args[1];
  size_t n = args.size() - 2;
  // Has no bounds check of its own, so each branch must test `n` before calling it.
  auto arg = [&](size_t i) -> const std::string& { return args[2 + i]; };

  if (grupo == "usuario" && acao == "novo" && (n == 1 || n == 2)) {
    if (!limpo(arg(0), 80)) return falha("o usuário tem de ter de 1 a 80 caracteres, sem caracteres de controle");
    std::string nome = n == 2 ? arg(1) : arg(0);
    if (!limpo(nome, 128)) return falha("nome grande demais ou com caractere de controle");
    std::string senha = lerSenha(entrada, erros);
    if (senha.size() < 8 || senha.size() > 512) return falha("a senha tem de ter de 8 a 512 bytes");
    auto hash = HashDaSenha(senha, a.opsSenha, a.memSenha);
    comum::Apagar(std::span<uint8_t>(reinterpret_cast<uint8_t*>(senha.data()), senha.size()));
    if (!hash) return falha(hash.Falha().Texto());
    // The last step starts at 0, so any current code counts as newer at the first login.
    Usuario u{arg(0), nome, *hash, NovoSegredoTotp(), 0};
    if (comum::Erro e = banco.NovoUsuario(u)) return falha(e.Texto());
    // No other command here prints the secret; `usuario codigo` shows just a code derived from it.
    std::fprintf(saida, "usuário %s criado\nsegredo do autenticador: %s\nlink do autenticador: %s\n",
                 u.usuario.c_str(), comum::Base32(u.segredoTotp).c_str(),
                 LinkDoAutenticador(u.usuario, u.segredoTotp).c_str());
    return 0;
  }
  if (grupo == "usuario" && acao == "codigo" && n == 1) {
    auto u = banco.UsuarioPor(arg(0));
    // Two layers: `!u` means the store failed, `!*u` that it answered and has no such user.
    if (!u) return falha(u.Falha().Texto());
    if (!*u) return falha("usuário desconhecido");
    // Only computes the code; it does not go through UsarPasso, so showing it does not spend it.
    auto c = CodigoTotp((*u)->segredoTotp, unix(relogio));
    if (!c) return falha(c.Falha().Texto());
    std::fprintf(saida, "%s\n", c->c_str());
    return 0;
  }
  if (grupo == "dispositivo" && acao == "listar" && n <= 1) {
    auto l = banco.Dispositivos(n ? arg(0) : "");
    if (!l) return falha(l.Falha().Texto());
    for (const auto& d : *l)
      std::fprintf(saida, "%s\t%s\t%s\t%s\n", d.usuario.c_str(), d.imp.c_str(), d.estado.c_str(), d.nome.c_str());
    return 0;
  }
  if (grupo == "dispositivo" && acao == "aprovar" && n == 2) {
    auto r = banco.AprovarDispositivo(arg(0), arg(1));
    if (!r) return falha(r.Falha().Texto());
    if (!*r) return falha("esse usuário não tem dispositivo com essa impressão (veja dispositivo listar)");
    std::fprintf(saida, "dispositivo %s de %s aprovado\n", arg(1).c_str(), arg(0).c_str());
    return 0;
  }
  if (grupo == "dispositivo" && acao == "desafio" && n == 1) {
    auto u = banco.UsuarioPor(arg(0));
    if (!u) return falha(u.Falha().Texto());
    if (!*u) return falha("usuário desconhecido");
    std::string desafio = comum::Hex(comum::BytesAleatorios(16));
    // Expiry is absolute: with the default 600, a challenge made at second 1000000 expires at
    // 1000600.
    if (comum::Erro e = banco.NovoDesafio(desafio, {arg(0), unix(relogio) + a.validadeDesafio, false}))
      return falha(e.Texto());
    // A user name may contain "/" or spaces, so it is encoded to remain one path segment: "a/b"
    // becomes "YS9i".
    std::fprintf(saida, "zav://registro/%s/%s\n", comum::Base64Url(comum::Vista(arg(0))).c_str(), desafio.c_str());
    return 0;
  }
  if (grupo == "maquina" && acao == "nova" && (n == 2 || n == 3)) {
    static const comum::Padrao id("^[1-9][0-9]{8}$");
    if (!id.Casa(arg(0))) return falha("o ID tem de ter 9 dígitos (o primeiro não é 0)");
    if (!limpo(arg(1), 64)) return falha("o nome tem de ter de 1 a 64 caracteres, sem caracteres de controle");
    std::string cliente = n == 3 ? arg(2) : "";
    // limpo refuses empty text, so an empty client, given or omitted, has to bypass it.
    if (!cliente.empty() && !limpo(cliente, 128)) return falha("cliente grande demais ou com caractere de controle");
    if (comum::Erro e = banco.GuardarMaquina({arg(0), arg(1), cliente})) return falha(e.Texto());
    std::fprintf(saida, "máquina %s (%s) no catálogo\n", arg(1).c_str(), arg(0).c_str());
    return 0;
  }
  if (grupo == "maquina" && acao == "listar" && n == 0) {
    auto l = banco.Maquinas();
    if (!l) return falha(l.Falha().Texto());
    for (const auto& m : *l) std::fprintf(saida, "%s\t%s\t%s\n", m.id.c_str(), m.nome.c_str(), m.cliente.c_str());
    return 0;
  }
  // Known commands with a wrong argument count end here too: `maquina listar x` has n = 1 and
  // returns 2.
  return uso();
}

}  // namespace servidor_painel
