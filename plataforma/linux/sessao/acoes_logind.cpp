#include "acoes_logind.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "comum/formatar.h"
#include "comum/log.h"
#include "plataforma/acoes_sessao.h"
#include "travar_linux.h"

namespace plataforma::linux_x11 {
namespace {

using comum::Erro;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kCaminho = "/org/freedesktop/login1";
constexpr const char* kGerente = "org.freedesktop.login1.Manager";
constexpr const char* kSessao = "org.freedesktop.login1.Session";
constexpr int kPrazoMs = 10'000;

struct SoltarVariante {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variante = std::unique_ptr<GVariant, SoltarVariante>;
struct SoltarObjeto {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using Conexao = std::unique_ptr<GDBusConnection, SoltarObjeto>;

// The D-Bus error's own words, without GDBus's remote-error prefix.
std::string texto(GError* e) {
  if (!e) return "erro desconhecido";
  g_dbus_error_strip_remote_error(e);
  std::string t = e->message ? e->message : "erro desconhecido";
  g_error_free(e);
  return t;
}

comum::Resultado<Conexao> abrir() {
  GError* e = nullptr;
  gchar* endereco = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!endereco) return comum::Errof("sem barramento do sistema: %s", texto(e));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      endereco,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(endereco);
  if (!c) return comum::Errof("sem barramento do sistema: %s", texto(e));
  return Conexao(c);
}

// One call; `params` is consumed (floating reference).
comum::Resultado<Variante> chamar(GDBusConnection* c, const char* destino, const char* caminho,
                                  const char* interface, const char* metodo, GVariant* params,
                                  const char* tipoResposta = nullptr) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c, destino, caminho, interface, metodo, params,
      tipoResposta ? G_VARIANT_TYPE(tipoResposta) : nullptr, G_DBUS_CALL_FLAGS_NONE, kPrazoMs,
      nullptr, &e);
  if (!r) return Erro(texto(e));
  return Variante(r);
}

comum::Resultado<Variante> propriedade(GDBusConnection* c, const std::string& caminho,
                                       const char* nome) {
  auto r = chamar(c, kLogind, caminho.c_str(), "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kSessao, nome), "(v)");
  if (!r) return r.Falha();
  GVariant* v = nullptr;
  g_variant_get(r->get(), "(v)", &v);
  return Variante(v);
}

// This process's logind session, as an object path.
comum::Resultado<std::string> minhaSessao(GDBusConnection* c) {
  const char* id = std::getenv("XDG_SESSION_ID");
  auto r = id && *id ? chamar(c, kLogind, kCaminho, kGerente, "GetSession", g_variant_new("(s)", id), "(o)")
                     : chamar(c, kLogind, kCaminho, kGerente, "GetSessionByPID",
                              g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
  if (!r) return comum::Errof("não achei a sessão deste usuário no logind: %s", r.Falha().Texto());
  const gchar* caminho = nullptr;
  g_variant_get(r->get(), "(&o)", &caminho);
  return std::string(caminho);
}

Erro agendar(const char* tipo, const char* acao, const char* aviso) {
  auto c = abrir();
  if (!c) return c.Falha();
  // The notice on the machine's terminals; without it the restart still goes.
  if (auto w = chamar(c->get(), kLogind, kCaminho, kGerente, "SetWallMessage",
                      g_variant_new("(sb)", aviso, TRUE));
      !w)
    comum::Logf("", "aviso de %s não aceito pelo logind: %v", acao, w.Falha());
  timespec agora{};
  clock_gettime(CLOCK_REALTIME, &agora);
  guint64 quando = static_cast<guint64>(agora.tv_sec + 5) * 1'000'000 +
                   static_cast<guint64>(agora.tv_nsec / 1000);
  if (auto r = chamar(c->get(), kLogind, kCaminho, kGerente, "ScheduleShutdown",
                      g_variant_new("(st)", tipo, quando));
      !r)
    return comum::Errof("o logind recusou %s: %s", acao, r.Falha().Texto());
  return {};
}

// The display managers' own way to the greeter, when logind has no greeter
// session to switch to.
Erro gerenteDeTela(GDBusConnection* c) {
  if (const char* seat = std::getenv("XDG_SEAT_PATH"); seat && g_variant_is_object_path(seat)) {
    if (chamar(c, "org.freedesktop.DisplayManager", seat, "org.freedesktop.DisplayManager.Seat",
               "SwitchToGreeter", nullptr))
      return {};
  }
  auto r = chamar(c, "org.gnome.DisplayManager", "/org/gnome/DisplayManager/LocalDisplayFactory",
                  "org.gnome.DisplayManager.LocalDisplayFactory", "CreateTransientDisplay", nullptr);
  if (r) return {};
  return Erro("esta máquina não tem tela de escolha de usuário disponível");
}

Erro trocarUsuario() {
  auto c = abrir();
  if (!c) return c.Falha();
  auto eu = minhaSessao(c->get());
  if (!eu) return eu.Falha();
  std::string meuAssento;
  if (auto s = propriedade(c->get(), *eu, "Seat")) {
    const gchar* id = nullptr;
    const gchar* caminho = nullptr;
    g_variant_get(s->get(), "(&s&o)", &id, &caminho);
    meuAssento = id;
  }
  auto lista = chamar(c->get(), kLogind, kCaminho, kGerente, "ListSessions", nullptr, "(a(susso))");
  if (!lista) return comum::Errof("o logind não listou as sessões: %s", lista.Falha().Texto());
  GVariantIter* it = nullptr;
  g_variant_get(lista->get(), "(a(susso))", &it);
  const gchar *id, *usuario, *assento, *caminho;
  guint32 uid;
  std::string greeter;
  while (greeter.empty() && g_variant_iter_loop(it, "(&su&s&s&o)", &id, &uid, &usuario, &assento, &caminho)) {
    if (!meuAssento.empty() && meuAssento != assento) continue;
    if (auto classe = propriedade(c->get(), caminho, "Class");
        classe && std::string(g_variant_get_string(classe->get(), nullptr)) == "greeter")
      greeter = id;
  }
  g_variant_iter_free(it);
  if (greeter.empty()) return gerenteDeTela(c->get());
  if (auto r = chamar(c->get(), kLogind, kCaminho, kGerente, "ActivateSession",
                      g_variant_new("(s)", greeter.c_str()));
      !r)
    return comum::Errof("o logind recusou trocar de usuário: %s", r.Falha().Texto());
  return {};
}

class AcoesLogind : public AcoesSessao {
 public:
  Erro Reiniciar() override {
    return agendar("reboot", "reiniciar", "Telvo: reiniciando a pedido do suporte remoto.");
  }
  Erro Desligar() override {
    return agendar("poweroff", "desligar", "Telvo: desligando a pedido do suporte remoto.");
  }
  Erro TrocarUsuario() override { return trocarUsuario(); }
  Erro Travar() override { return TravarSessao(); }
};

}  // namespace

Travamento TravarPeloLogind() {
  auto c = abrir();
  if (!c) return {c.Falha()};
  auto eu = minhaSessao(c->get());
  if (!eu) return {eu.Falha()};
  if (auto r = chamar(c->get(), kLogind, eu->c_str(), kSessao, "Lock", nullptr); !r)
    return {comum::Errof("o logind recusou travar: %s", r.Falha().Texto()), true};
  return {};
}

}  // namespace plataforma::linux_x11

namespace plataforma {
std::unique_ptr<AcoesSessao> NovasAcoesSessao() {
  return std::make_unique<linux_x11::AcoesLogind>();
}
}  // namespace plataforma
