// The panel: routing and housekeeping. The routes are in servico_entrar.cpp
// (login), servico_programa.cpp (signed technician requests) and
// servico_registro.cpp (device registration).
#include <algorithm>
#include <functional>

#include "comum/cripto.h"
#include "comum/log.h"
#include "servico_interno.h"

namespace servidor_painel {

using namespace interno;

// Checks that assin is a P-256 signature of mensagem by the key in publica, and returns that key's
// decoded bytes. Every failure gives an empty optional, so the caller can't tell a malformed key
// from a wrong signature.
std::optional<comum::Bytes> interno::ChaveQueAssinou(std::string_view publica, std::string_view assin,
                                                     std::string_view mensagem) {
  // The cheap tests on length and form come before any decoding or curve arithmetic.
  if (publica.size() > 256 || !padraoAssin().Casa(assin)) return std::nullopt;
  auto spki = comum::DeBase64(publica);
  // Encoding the bytes again and comparing accepts a single spelling per key, so two different
  // texts can't stand for the same key.
  if (!spki || comum::Base64(*spki) != publica || !comum::PontoDeSPKIP256(*spki)) return std::nullopt;
  auto sig = comum::DeBase64(assin);
  // A raw P-256 signature is two 32-byte numbers, 64 bytes in all; the DER form is not accepted.
  if (!sig || sig->size() != 64) return std::nullopt;
  if (!comum::VerificarP256(*spki, comum::Sha256(mensagem), *sig)) return std::nullopt;
  return std::move(spki.Valor());
}

// The clock is kept by reference and must outlive the service.
Servico::Servico(Ajustes ajustes, std::shared_ptr<Banco> banco, std::shared_ptr<ClienteID> id,
                 comum::Relogio& relogio)
    : aj_(std::move(ajustes)), banco_(std::move(banco)), id_(std::move(id)), relogio_(relogio) {}

int64_t Servico::agoraMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(relogio_.Agora().time_since_epoch()).count();
}

// Finds the route by path, then checks the method, then the header. The order decides the answer:
// an unknown path gets 404, GET on /programa/entrar gets 405 with "use POST", and a right method
// without the header value gets 400. The handlers capture p by reference, which holds because they
// run before this returns.
RespostaHTTP Servico::Atender(const PedidoHTTP& p) {
  struct Rota {
    const char* caminho;
    const char* metodo;
    std::function<RespostaHTTP()> f;
  };
  const Rota rotas[] = {
      {"/programa/entrar", "POST", [&] { return entrar(p); }},
      {"/programa/eu", "GET", [&] { return eu(p); }},
      {"/programa/maquinas", "GET", [&] { return maquinas(p); }},
      {"/programa/conectar", "POST", [&] { return conectar(p); }},
      {"/programa/bilhete", "POST", [&] { return bilhete(p); }},
      {"/programa/sair", "POST", [&] { return sair(p); }},
      {"/tecnico/dispositivo", "POST", [&] { return registrarDispositivo(p); }},
  };
  for (const auto& r : rotas) {
    if (p.caminho != r.caminho) continue;
    if (p.metodo != r.metodo) return recusa(405, std::string("use ") + r.metodo);
    if (p.requisitante != "telvo2") return recusa(400, "falta o cabeçalho X-Requested-With: telvo2");
    return r.f();
  }
  return recusa(404, "rota desconhecida");
}

// Asks the ID server which known machines are online and replaces the whole set. If the database
// or the server fails, it logs the error and keeps the previous set.
void Servico::AtualizarPresenca() {
  auto lista = banco_->Maquinas();
  if (!lista) {
    comum::Log("telvo-painel: ", lista.Falha().Texto());
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(lista->size());
  for (const auto& m : *lista) ids.push_back(m.id);
  auto online = id_->Online(ids);
  if (!online) {
    comum::Log("telvo-painel: presença: ", online.Falha().Texto());
    return;
  }
  // Taken only after the database and network calls, so a slow ID server doesn't block requests
  // that need mu_.
  std::lock_guard trava(mu_);
  online_ = std::unordered_set<std::string>(online->begin(), online->end());
}

void Servico::Limpar() {
  int64_t t = agora();
  // A database failure is only logged; the in-memory cleaning below still runs.
  if (comum::Erro e = banco_->Limpar(t)) comum::Log("telvo-painel: ", e.Texto());
  std::lock_guard trava(mu_);
  for (auto it = falhas_.begin(); it != falhas_.end();) {
    // Relies on the times being oldest first, so it can stop at the first recent one. With t at
    // 10000 and a window of 600, times up to and including 9400 are dropped.
    auto& d = it->second;
    while (!d.empty() && d.front() <= t - aj_.janelaTentativas) d.pop_front();
    // Removes an entry with no times left, so the map doesn't keep growing. erase returns the next
    // iterator, since the erased one is no longer valid.
    it = d.empty() ? falhas_.erase(it) : std::next(it);
  }
  // An entry whose exp equals t is kept; it goes once exp is below t.
  std::erase_if(pendentes_, [t](const auto& x) { return x.second.exp < t; });
}

}  // namespace servidor_painel
