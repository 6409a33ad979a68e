#include "servidor_id/servico.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "comum/codificacao.h"
#include "comum/cripto.h"
#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/log.h"
#include "comum/padrao.h"
#include "estrada/ola.h"
#include "link/emitir.h"

namespace servidor_id {

using comum::Erro;
using comum::Json;
using comum::JsonOrdenado;

struct Espera {
  std::string id;
  bool naHora = false;
  Responder responder;
};

namespace {

constexpr std::string_view kLog = "telvo-id: ";
constexpr size_t kMaxFila = 16;
constexpr int64_t kGravarVistoCada = 3600;

const comum::Padrao& padraoID() {
  static const comum::Padrao p("^[1-9][0-9]{8}$");
  return p;
}
const comum::Padrao& padraoAlvo() {
  static const comum::Padrao p("^[0-9]{9}$");
  return p;
}
const comum::Padrao& padraoSegredo() {
  static const comum::Padrao p("^[A-Za-z0-9_-]{43}$");
  return p;
}
const comum::Padrao& padraoTs() {
  static const comum::Padrao p("^[0-9]{1,12}$");
  return p;
}
const comum::Padrao& padraoAssin() {
  static const comum::Padrao p("^[A-Za-z0-9+/]{86}==$");
  return p;
}

RespostaHTTP recusa(int status, std::string_view erro) {
  JsonOrdenado j;
  j["erro"] = erro;
  return {status, comum::EscreverJSON(j)};
}

RespostaHTTP ok(const JsonOrdenado& j) { return {200, comum::EscreverJSON(j)}; }

std::string respostaVazia(bool naHora) {
  return naHora ? R"({"ola":null,"quem":""})" : R"({"ola":"","quem":""})";
}

std::string nomeTipo(Tipo t) { return t == Tipo::NaHora ? "na-hora" : "id"; }

std::string hexAleatorio(size_t n) { return comum::Hex(comum::BytesAleatorios(n)); }

// Form decoding of one query value ("+" is a space, %XX a byte).
std::optional<std::string> desescapar(std::string_view v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '+') {
      s.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      auto h = comum::DeHex(v.substr(i + 1, 2));
      if (!h) return std::nullopt;
      s.push_back(static_cast<char>((*h)[0]));
      i += 2;
    } else {
      s.push_back(c);
    }
  }
  return s;
}

std::optional<std::map<std::string, std::string>> lerConsulta(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view par = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (par.empty()) continue;
    size_t ig = par.find('=');
    auto k = desescapar(par.substr(0, ig));
    auto v = desescapar(ig == std::string_view::npos ? std::string_view() : par.substr(ig + 1));
    if (!k || !v) return std::nullopt;
    if (m.count(*k)) return std::nullopt;  // one value per key
    m[*k] = *v;
  }
  return m;
}

// A text member of the body; empty when absent or not text.
std::string texto(const Json& j, std::string_view nome) {
  return comum::CampoTexto(j, nome).value_or("");
}

std::string hmacSha1Base64(std::span<const uint8_t> chave, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), chave.data(), static_cast<int>(chave.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return comum::Base64(std::span<const uint8_t>(out, n));
}

bool textoLimpo(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !comum::Utf8Valido(s)) return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

}  // namespace

// What a signed request proved: its registration.
struct Servico::Autenticado {
  std::optional<Registro> reg;
  RespostaHTTP recusa;
};

Servico::Servico(Ajustes ajustes, std::unique_ptr<Armazem> armazem, comum::Relogio& relogio)
    : aj_(std::move(ajustes)), armazem_(std::move(armazem)), relogio_(relogio) {}

Servico::~Servico() = default;

int64_t Servico::agora() const {
  return std::chrono::duration_cast<std::chrono::seconds>(relogio_.Agora().time_since_epoch())
      .count();
}

std::string Servico::segredoDe(const Registro& r) const {
  std::string msg = "telvo-id-segredo\n" + nomeTipo(r.tipo) + "\n" + r.id + "\n" +
                    comum::Base64(r.publica);
  auto mac = comum::HmacSha256(aj_.segredos, comum::Vista(msg));
  return comum::Base64Url(mac);
}

void Servico::marcarPresenca(const std::string& id) {
  int64_t t = agora();
  bool gravar = false;
  {
    std::lock_guard trava(mu_);
    presenca_[id] = t;
    auto& g = vistoGravado_[id];
    if (t - g >= kGravarVistoCada) {
      g = t;
      gravar = true;
    }
  }
  if (gravar) {
    if (Erro e = armazem_->MarcarVisto(id, t)) comum::Log(kLog, e.Texto());
  }
}

bool Servico::online(const std::string& id, int64_t t) const {
  if (esperas_.count(id)) return true;
  auto it = presenca_.find(id);
  return it != presenca_.end() && t - it->second <= aj_.validadeVivo;
}

std::optional<Segurado> Servico::Atender(const PedidoHTTP& p, Responder responder) {
  auto responder1 = [&](RespostaHTTP r) {
    responder(std::move(r), [](bool) {});
    return std::nullopt;
  };
  // The long polls hold their answer; every other route answers at once.
  struct Rota {
    const char* caminho;
    const char* metodo;
    std::function<RespostaHTTP()> imediata;
    std::function<std::optional<Segurado>()> segura;
  };
  const Rota rotas[] = {
      {"/v1/na-hora/registrar", "POST", [&] { return registrarNaHora(p); }, {}},
      {"/v1/na-hora/vivo", "POST", [&] { return vivo(p, Tipo::NaHora); }, {}},
      {"/v1/na-hora/pedido", "GET", {}, [&] { return pedido(p, Tipo::NaHora, responder); }},
      {"/v1/id/registrar", "POST", [&] { return registrarIDFixo(p); }, {}},
      {"/v1/id/vivo", "POST", [&] { return vivo(p, Tipo::IDFixo); }, {}},
      {"/v1/id/pedido", "POST", {}, [&] { return pedido(p, Tipo::IDFixo, responder); }},
      {"/v1/id/discar", "POST", [&] { return discar(p); }, {}},
      {"/v1/id/bilhete", "POST", [&] { return bilhete(p); }, {}},
      {"/v1/admin/sessao", "POST", [&] { return adminSessao(p); }, {}},
  };
  for (const auto& r : rotas) {
    if (p.caminho != r.caminho) continue;
    if (p.metodo != r.metodo) return responder1(recusa(405, std::string("use ") + r.metodo));
    return r.segura ? r.segura() : responder1(r.imediata());
  }
  return responder1(recusa(404, "rota desconhecida"));
}

// --- registration ----------------------------------------------------------

namespace {
// A P-256 SPKI in standard base64 (at most 512 characters), or none.
std::optional<comum::Bytes> publicaP256(const std::string& b64) {
  if (b64.size() > 512) return std::nullopt;
  auto publica = comum::DeBase64(b64);
  if (!publica || !comum::PontoDeSPKIP256(*publica)) return std::nullopt;
  return std::move(*publica);
}
}  // namespace

comum::Resultado<Registro> Servico::registrarChave(Tipo tipo, const comum::Bytes& publica) {
  for (int tentativa = 0; tentativa < 32; tentativa++) {
    auto existente = armazem_->PorChave(tipo, publica);
    if (!existente) return existente.Falha();
    if (*existente) return **existente;
    Registro r;
    uint64_t n = 0;
    comum::Bytes b = comum::BytesAleatorios(8);
    for (uint8_t x : b) n = (n << 8) | x;
    r.id = std::to_string(100000000 + n % 900000000);
    r.tipo = tipo;
    r.publica = publica;
    r.criado = r.visto = agora();
    Erro e = armazem_->Inserir(r);
    if (!e) return r;
    if (!e.Eh(ErrJaExiste)) return e;
    // Taken ID (pick another) or the same key registered meanwhile (found above).
  }
  return Erro("não achei um ID livre");
}

// The registrations' answer: a fresh ID and its secret, or 500.
RespostaHTTP Servico::registrado(Tipo tipo, const comum::Bytes& publica) {
  auto r = registrarChave(tipo, publica);
  if (!r) {
    comum::Log(kLog, std::string(tipo == Tipo::NaHora ? "registrar na hora: " : "registrar id: ") +
                         r.Falha().Texto());
    return recusa(500, "não consegui registrar");
  }
  marcarPresenca(r->id);
  JsonOrdenado resp;
  resp["id"] = r->id;
  resp["segredo"] = segredoDe(*r);
  return ok(resp);
}

RespostaHTTP Servico::registrarNaHora(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string publicaB64 = texto(*j, "publica");
  auto publica = publicaP256(publicaB64);
  if (!publica) return recusa(400, "publica não é uma chave P-256 em base64");
  // The registration is not signed, so it cannot prove that the caller owns
  // the key: a key already registered is refused instead of handing its
  // secret to whoever learned the public key.
  auto existente = armazem_->PorChave(Tipo::NaHora, *publica);
  if (!existente) return recusa(500, "falha no banco");
  if (*existente) return recusa(409, "esta chave já foi registrada; gere uma chave nova");
  return registrado(Tipo::NaHora, *publica);
}

RespostaHTTP Servico::registrarIDFixo(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string publicaB64 = texto(*j, "publica"), ts = texto(*j, "ts"), assinB64 = texto(*j, "assin");
  auto publica = publicaP256(publicaB64);
  if (!publica) return recusa(400, "publica não é uma chave P-256 em base64");
  if (!padraoTs().Casa(ts) || !padraoAssin().Casa(assinB64))
    return recusa(400, "ts ou assin fora do formato");
  if (std::llabs(std::stoll(ts) - agora()) > aj_.janelaTs)
    return recusa(401, "hora da assinatura fora da janela");
  auto assin = comum::DeBase64(assinB64);
  auto resumo = comum::Sha256("zav-id-v1\nregistrar\n" + publicaB64 + "\n" + ts);
  if (!assin || !comum::VerificarP256(*publica, resumo, *assin))
    return recusa(401, "assinatura não confere");
  return registrado(Tipo::IDFixo, *publica);
}

// --- signed requests -------------------------------------------------------

Servico::Autenticado Servico::autenticar(Tipo tipo, const Campos& c, std::string_view acao,
                                         std::string_view extra) {
  Autenticado a;
  if (!padraoID().Casa(c.id) || !padraoSegredo().Casa(c.segredo) || !padraoTs().Casa(c.ts) ||
      !padraoAssin().Casa(c.assin)) {
    a.recusa = recusa(400, "id, segredo, ts ou assin fora do formato");
    return a;
  }
  if (std::llabs(std::stoll(c.ts) - agora()) > aj_.janelaTs) {
    a.recusa = recusa(401, "hora da assinatura fora da janela");
    return a;
  }
  auto r = armazem_->PorID(c.id);
  if (!r) {
    comum::Log(kLog, r.Falha().Texto());
    a.recusa = recusa(500, "falha no banco");
    return a;
  }
  if (!*r || (*r)->tipo != tipo) {
    a.recusa = recusa(404, "id desconhecido");
    return a;
  }
  if (!comum::IguaisTempoConstante(c.segredo, segredoDe(**r))) {
    a.recusa = recusa(403, "segredo não confere");
    return a;
  }
  std::string msg = tipo == Tipo::NaHora
                        ? "zav-na-hora-v1\n" + c.id + "\n" + c.ts
                        : "zav-id-v1\n" + std::string(acao) + "\n" + std::string(extra) + "\n" + c.ts;
  auto assin = comum::DeBase64(c.assin);
  if (!assin || !comum::VerificarP256((*r)->publica, comum::Sha256(msg), *assin)) {
    a.recusa = recusa(401, "assinatura não confere");
    return a;
  }
  a.reg = std::move(**r);
  return a;
}

RespostaHTTP Servico::vivo(const PedidoHTTP& p, Tipo tipo) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  Campos c{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
  auto a = autenticar(tipo, c, "vivo", c.id);
  if (!a.reg) return a.recusa;
  marcarPresenca(c.id);
  return ok(JsonOrdenado::object());
}

std::optional<Segurado> Servico::pedido(const PedidoHTTP& p, Tipo tipo, Responder& responder) {
  bool naHora = tipo == Tipo::NaHora;
  auto responder1 = [&](RespostaHTTP r) -> std::optional<Segurado> {
    responder(std::move(r), [](bool) {});
    return std::nullopt;
  };
  Campos c;
  int64_t esperar = 0;
  if (naHora) {
    auto q = lerConsulta(p.consulta);
    if (!q) return responder1(recusa(400, "consulta fora do formato"));
    auto pega = [&](const char* k) {
      auto it = q->find(k);
      return it == q->end() ? std::string() : it->second;
    };
    c = Campos{pega("id"), p.segredo, pega("ts"), pega("assin")};
    std::string e = pega("esperar");
    if (!e.empty()) {
      if (e.size() > 4 || !std::all_of(e.begin(), e.end(), ::isdigit))
        return responder1(recusa(400, "esperar fora do formato"));
      esperar = std::stoll(e);
    }
  } else {
    auto j = comum::LerJSON(p.corpo);
    if (!j || !j->is_object()) return responder1(recusa(400, "corpo não é um objeto JSON"));
    c = Campos{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
    if (const Json* e = comum::Campo(*j, "esperar"); e && !e->is_null()) {
      if (!e->is_number_integer() && !e->is_number_unsigned())
        return responder1(recusa(400, "esperar tem de ser um número inteiro"));
      esperar = std::max<int64_t>(0, e->get<int64_t>());
    }
  }
  auto a = autenticar(tipo, c, "pedido", c.id);
  if (!a.reg) return responder1(std::move(a.recusa));
  esperar = std::clamp<int64_t>(esperar, 0, aj_.esperaMaxima);
  marcarPresenca(c.id);

  auto e = std::make_shared<Espera>();
  e->id = c.id;
  e->naHora = naHora;
  e->responder = std::move(responder);
  std::optional<Pendente> pronto;
  std::shared_ptr<Espera> anterior;
  int64_t t = agora();
  {
    std::lock_guard trava(mu_);
    auto it = filas_.find(c.id);
    if (it != filas_.end()) {
      auto& fila = it->second;
      while (!fila.empty() && fila.front().exp <= t) fila.pop_front();
      if (!fila.empty()) {
        pronto = std::move(fila.front());
        fila.pop_front();
      }
      if (fila.empty()) filas_.erase(it);
    }
    if (!pronto && esperar > 0) {
      auto& lugar = esperas_[c.id];
      anterior = std::move(lugar);
      lugar = e;
    }
  }
  // A newer poll of the same ID replaces an older one, which ends empty.
  if (anterior) anterior->responder({200, respostaVazia(anterior->naHora)}, [](bool) {});
  if (pronto) {
    responderCom(e, std::move(*pronto));
    return std::nullopt;
  }
  if (esperar == 0) {
    e->responder({200, respostaVazia(naHora)}, [](bool) {});
    return std::nullopt;
  }
  return Segurado{e, std::chrono::seconds(esperar)};
}

void Servico::Vencer(const std::shared_ptr<Espera>& e) {
  {
    std::lock_guard trava(mu_);
    auto it = esperas_.find(e->id);
    if (it == esperas_.end() || it->second != e) return;  // already answered
    esperas_.erase(it);
    presenca_[e->id] = agora();
  }
  e->responder({200, respostaVazia(e->naHora)}, [](bool) {});
}

void Servico::responderCom(std::shared_ptr<Espera> e, Pendente p) {
  JsonOrdenado j;
  j["ola"] = p.ola;
  j["quem"] = p.quem;
  std::string id = e->id;
  e->responder({200, comum::EscreverJSON(j)}, [this, id, p](bool escrito) mutable {
    if (escrito) {
      if (p.aoEntregar) p.aoEntregar();
    } else {
      devolver(id, std::move(p));
    }
  });
}

void Servico::entregar(const std::string& id, Pendente p) {
  std::shared_ptr<Espera> e;
  {
    std::lock_guard trava(mu_);
    auto it = esperas_.find(id);
    if (it == esperas_.end()) {
      auto& fila = filas_[id];
      if (fila.size() >= kMaxFila) fila.pop_front();
      fila.push_back(std::move(p));
      return;
    }
    e = std::move(it->second);
    esperas_.erase(it);
  }
  responderCom(std::move(e), std::move(p));
}

void Servico::devolver(const std::string& id, Pendente p) {
  if (p.exp <= agora()) return;
  std::shared_ptr<Espera> e;
  {
    std::lock_guard trava(mu_);
    auto it = esperas_.find(id);
    if (it == esperas_.end()) {
      auto& fila = filas_[id];
      fila.push_front(std::move(p));
      if (fila.size() > kMaxFila) fila.pop_back();
      return;
    }
    e = std::move(it->second);
    esperas_.erase(it);
  }
  responderCom(std::move(e), std::move(p));
}

// --- hellos and tickets ----------------------------------------------------

comum::Resultado<Servico::Emitido> Servico::emitir(const NovaSessao& s) {
  const auto& par = s.distribuivel ? aj_.chaveDistribuivel : aj_.chaveZav;
  if (!par) return Erro("este servidor não tem a chave dessa edição");
  int64_t t = agora();
  Emitido out;
  out.sessao = hexAleatorio(16);
  out.exp = t + aj_.validadeOla;
  int64_t fim = t + aj_.duracaoSessao;
  std::string turnUsuario, turnSenha;
  bool temTurn = std::any_of(aj_.stunTurn.begin(), aj_.stunTurn.end(), [](const std::string& u) {
    return u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0;
  });
  if (temTurn && !aj_.segredoTurn.empty()) {
    turnUsuario = std::to_string(fim) + ":" + out.sessao;
    turnSenha = hmacSha1Base64(aj_.segredoTurn, turnUsuario);
  }
  std::string agenteChave = comum::Base64(s.agente);
  std::string agenteImp = comum::ImpressaoCurta(s.agente);

  estrada::OlaV2 ola;
  ola.v = 2;
  ola.sessao = out.sessao;
  ola.maquina = s.maquina;
  ola.modo = s.modo;
  ola.pode = s.pode;
  ola.rele = aj_.rele;
  ola.exp = out.exp;
  ola.fim = fim;
  ola.nonce = hexAleatorio(16);
  ola.stun_turn = aj_.stunTurn;
  ola.turn_usuario = turnUsuario;
  ola.turn_senha = turnSenha;
  if (s.distribuivel) {
    ola.edicao = "distribuivel";
    ola.discador = s.discador;
    ola.agente_chave = agenteChave;
    ola.agente_imp = agenteImp;
  } else {
    ola.na_hora = true;
    ola.tec_disps = s.tecDisps;
  }
  auto token = estrada::EmitirOlaV2(ola, *par);
  if (!token) return token.Falha();
  out.ola = std::move(token.Valor());

  telvo::link::DadosDoBilhete d;
  d.V = 2;
  d.Rele = aj_.rele;
  d.Sessao = out.sessao;
  d.Maquina = s.maquina;
  d.Modo = s.modo;
  d.AgenteChave = agenteChave;
  d.AgenteImp = agenteImp;
  for (const auto& td : s.tecDisps) d.TecDisps.push_back({td.imp, td.chave});
  d.Extras["stun_turn"] = aj_.stunTurn;
  d.Extras["turn_usuario"] = turnUsuario;
  d.Extras["turn_senha"] = turnSenha;
  d.Extras["exp"] = out.exp;
  d.Extras["fim"] = fim;
  // The page shows what the technician may do from the ticket (the agent
  // enforces it from the hello).
  if (s.modo == "mexer" && s.pode) d.Extras["pode"] = estrada::PermissoesParaJSON(*s.pode);
  if (s.distribuivel) d.Extras["edicao"] = "distribuivel";
  if (!s.nome.empty()) d.Extras["nome"] = s.nome;
  auto bilhete = telvo::link::EmitirBilhete(telvo::link::CorpoDoBilhete(d), *par);
  if (!bilhete) return bilhete.Falha();
  out.bilhete = std::move(bilhete.Valor());
  return out;
}

// --- dialling (distributable edition) --------------------------------------

RespostaHTTP Servico::discar(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  Campos c{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
  std::string alvo = texto(*j, "id_discar");
  if (!padraoAlvo().Casa(alvo)) return recusa(400, "id_discar fora do formato (9 dígitos)");
  bool mexer = false;
  if (const Json* m = comum::Campo(*j, "mexer"); m && !m->is_null()) {
    if (!m->is_boolean()) return recusa(400, "mexer tem de ser verdadeiro ou falso");
    mexer = m->get<bool>();
  }
  auto a = autenticar(Tipo::IDFixo, c, "discar", alvo);
  if (!a.reg) return a.recusa;
  if (alvo == c.id) return recusa(400, "não dá para discar para o próprio ID");
  marcarPresenca(c.id);
  int64_t t = agora();
  JsonOrdenado resp;
  {
    std::lock_guard trava(mu_);
    // Dialling again while the last dial still waits for the target changes
    // nothing: the target would otherwise get two hellos for one technician.
    auto pend = discagens_.find({c.id, alvo});
    if (pend != discagens_.end() && !pend->second.entregue && pend->second.exp > t) {
      resp["estado"] = "enfileirado";
      resp["segundos"] = 0;
      return ok(resp);
    }
    auto& r = ritmo_[c.id];
    while (!r.empty() && r.front() <= t - 60) r.pop_front();
    if (static_cast<int64_t>(r.size()) >= aj_.discagensPorMinuto) {
      resp["estado"] = "espera";
      resp["segundos"] = std::max<int64_t>(1, r.front() + 60 - t);
      return ok(resp);
    }
  }
  auto destino = armazem_->PorID(alvo);
  if (!destino) return recusa(500, "falha no banco");
  bool ligado = false;
  if (*destino && (*destino)->tipo == Tipo::IDFixo) {
    std::lock_guard trava(mu_);
    ligado = online(alvo, t);
  }
  if (!ligado) {
    resp["estado"] = "desligado";
    resp["segundos"] = 0;
    return ok(resp);
  }
  NovaSessao s;
  s.distribuivel = true;
  s.maquina = "id-" + alvo;
  s.modo = mexer ? "mexer" : "ver";
  if (mexer) s.pode = estrada::Permissoes{true, true, true, true, true};
  s.discador = c.id;
  s.agente = (*destino)->publica;
  s.tecDisps.push_back({comum::ImpressaoCurta(a.reg->publica), comum::Base64(a.reg->publica)});
  auto em = emitir(s);
  if (!em) {
    comum::Log(kLog, "discar: " + em.Falha().Texto());
    return recusa(503, "não consegui emitir a sessão");
  }
  auto chave = std::make_pair(c.id, alvo);
  {
    std::lock_guard trava(mu_);
    ritmo_[c.id].push_back(t);
    discagens_[chave] = Discagem{em->sessao, em->bilhete, em->exp, false};
  }
  Pendente pend;
  pend.ola = em->ola;
  pend.quem = c.id;
  pend.exp = em->exp;
  std::string sessao = em->sessao;
  pend.aoEntregar = [this, chave, sessao] {
    std::lock_guard trava(mu_);
    auto it = discagens_.find(chave);
    if (it != discagens_.end() && it->second.sessao == sessao) it->second.entregue = true;
  };
  entregar(alvo, std::move(pend));
  resp["estado"] = "enfileirado";
  resp["segundos"] = 0;
  return ok(resp);
}

RespostaHTTP Servico::bilhete(const PedidoHTTP& p) {
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  Campos c{texto(*j, "id"), texto(*j, "segredo"), texto(*j, "ts"), texto(*j, "assin")};
  std::string alvo = texto(*j, "id_discar");
  if (!padraoAlvo().Casa(alvo)) return recusa(400, "id_discar fora do formato (9 dígitos)");
  auto a = autenticar(Tipo::IDFixo, c, "discar", alvo);
  if (!a.reg) return a.recusa;
  marcarPresenca(c.id);
  int64_t t = agora();
  JsonOrdenado resp;
  std::lock_guard trava(mu_);
  auto it = discagens_.find({c.id, alvo});
  if (it == discagens_.end()) {
    resp["estado"] = "nenhuma";
    resp["bilhete"] = "";
  } else if (it->second.entregue) {
    resp["estado"] = "aberta";
    resp["bilhete"] = it->second.bilhete;
  } else if (it->second.exp <= t) {
    discagens_.erase(it);
    resp["estado"] = "expirou";
    resp["bilhete"] = "";
  } else {
    resp["estado"] = "aguarde";
    resp["bilhete"] = "";
  }
  return ok(resp);
}

// --- maker's-edition session on request of the panel -----------------------

RespostaHTTP Servico::adminSessao(const PedidoHTTP& p) {
  if (aj_.tokenAdmin.empty()) return recusa(404, "rota desconhecida");
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view dado = p.autorizacao;
  bool autorizado = dado.substr(0, kBearer.size()) == kBearer &&
                    comum::IguaisTempoConstante(comum::Sha256(dado.substr(kBearer.size())),
                                                comum::Sha256(aj_.tokenAdmin));
  if (!autorizado) return recusa(401, "token de administração não confere");
  auto j = comum::LerJSON(p.corpo);
  if (!j || !j->is_object()) return recusa(400, "corpo não é um objeto JSON");
  std::string maquina = texto(*j, "maquina");
  if (!padraoID().Casa(maquina)) return recusa(400, "maquina fora do formato (9 dígitos)");
  std::string modo = texto(*j, "modo");
  if (modo != "ver" && modo != "mexer") return recusa(400, "modo tem de ser ver ou mexer");
  std::string quem = texto(*j, "quem");
  if (!textoLimpo(quem, 128)) return recusa(400, "quem vazio, grande demais ou com caractere de controle");
  std::string nome = texto(*j, "nome");
  if (!nome.empty() && !textoLimpo(nome, 64)) return recusa(400, "nome grande demais ou com caractere de controle");
  const Json* lista = comum::Campo(*j, "tec_disps");
  if (!lista || !lista->is_array() || lista->empty() || lista->size() > 8)
    return recusa(400, "tec_disps deve ter de 1 a 8 dispositivos");
  NovaSessao s;
  s.distribuivel = false;
  s.modo = modo;
  s.nome = nome;
  for (const auto& item : *lista) {
    std::string chave = item.is_object() ? texto(item, "chave") : "";
    auto spki = comum::DeBase64(chave);
    if (!spki || !comum::PontoDeSPKIP256(*spki))
      return recusa(400, "tec_disps: chave não é uma chave P-256 em base64");
    std::string imp = comum::ImpressaoCurta(*spki);
    std::string dadoImp = item.is_object() ? texto(item, "imp") : "";
    if (!dadoImp.empty() && dadoImp != imp) return recusa(400, "tec_disps: imp não é a impressão da chave");
    s.tecDisps.push_back({imp, chave});
  }
  if (const Json* pode = comum::Campo(*j, "pode"); pode && pode->is_object())
    s.pode = estrada::PermissoesDeJSON(*pode);
  auto reg = armazem_->PorID(maquina);
  if (!reg) return recusa(500, "falha no banco");
  if (!*reg || (*reg)->tipo != Tipo::NaHora) return recusa(404, "máquina desconhecida");
  {
    std::lock_guard trava(mu_);
    if (!online(maquina, agora())) return recusa(409, "máquina desligada");
  }
  s.maquina = "nh-" + maquina;
  s.agente = (*reg)->publica;
  auto em = emitir(s);
  if (!em) {
    comum::Log(kLog, "sessão: " + em.Falha().Texto());
    return recusa(503, "não consegui emitir a sessão");
  }
  std::string link = telvo::link::LinkDaSessao(em->bilhete);
  if (link.size() > telvo::link::kTamanhoMaximoDoLink)
    return recusa(400, "o link da sessão passaria de 4096 bytes");
  Pendente pend;
  pend.ola = em->ola;
  pend.quem = quem;
  pend.exp = em->exp;
  entregar(maquina, std::move(pend));
  comum::Logf(kLog, "sessão %s pedida para %s (%s)", em->sessao, maquina, modo);
  JsonOrdenado resp;
  resp["link"] = link;
  resp["sessao"] = em->sessao;
  resp["exp"] = em->exp;
  return ok(resp);
}

// --- housekeeping ------------------------------------------------------------

void Servico::Limpar() {
  int64_t t = agora();
  {
    std::lock_guard trava(mu_);
    for (auto it = discagens_.begin(); it != discagens_.end();) {
      // Delivered dials stay a while so the dialler can still collect the ticket.
      if (it->second.exp + 60 <= t) it = discagens_.erase(it);
      else ++it;
    }
    for (auto it = filas_.begin(); it != filas_.end();) {
      auto& f = it->second;
      f.erase(std::remove_if(f.begin(), f.end(), [t](const Pendente& p) { return p.exp <= t; }),
              f.end());
      if (f.empty()) it = filas_.erase(it);
      else ++it;
    }
    for (auto it = presenca_.begin(); it != presenca_.end();) {
      if (t - it->second > aj_.validadeVivo && !esperas_.count(it->first)) it = presenca_.erase(it);
      else ++it;
    }
    for (auto it = ritmo_.begin(); it != ritmo_.end();) {
      while (!it->second.empty() && it->second.front() <= t - 60) it->second.pop_front();
      if (it->second.empty()) it = ritmo_.erase(it);
      else ++it;
    }
    for (auto it = vistoGravado_.begin(); it != vistoGravado_.end();) {
      if (t - it->second > kGravarVistoCada && !presenca_.count(it->first)) it = vistoGravado_.erase(it);
      else ++it;
    }
  }
  auto n = armazem_->ApagarParados(Tipo::NaHora, t - aj_.paradoNaHora);
  if (!n) comum::Log(kLog, n.Falha().Texto());
}

Numeros Servico::Contar() const {
  std::lock_guard trava(mu_);
  Numeros n;
  n.esperas = esperas_.size();
  n.online = presenca_.size();
  for (const auto& [id, f] : filas_) n.filas += f.size();
  n.discagens = discagens_.size();
  return n;
}

}  // namespace servidor_id
