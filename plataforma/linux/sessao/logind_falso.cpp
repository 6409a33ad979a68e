// A stand-in logind for the tests: owns org.freedesktop.login1 on the bus in
// $DBUS_SYSTEM_BUS_ADDRESS (a private dbus-daemon), answers the calls the
// agent's session actions make and prints each as one JSON line:
//   {"evento":"pronto"}
//   {"evento":"chamada","metodo":"ScheduleShutdown","args":"('reboot', uint64 ...)"}
// Two sessions: "2" (class "user", the caller's) and "c1" (class "greeter"),
// both on "seat0".
//
//   --recusar ACAO   refuse with InteractiveAuthorizationRequired, as logind
//                    does without the right: reboot, poweroff, lock, ativar
//                    (repeatable)
//   --sem-greeter    no greeter session
// Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Serves two kinds of object from one handler pair: metodo answers the calls and propriedade the
// property reads, for the manager and for both sessions. main fills the refusal options, registers
// the objects, takes the bus name and only then prints the ready line, after which the main loop
// delivers calls until standard input ends. Calls are checked by GDBus against this XML before
// they reach the handlers. main picks the interfaces by position, manager first and session
// second, so their order here matters.
const char* kXml = R"(<node>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='ScheduleShutdown'><arg type='s' direction='in'/><arg type='t' direction='in'/></method>
    <method name='SetWallMessage'><arg type='s' direction='in'/><arg type='b' direction='in'/></method>
    <method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>
    <method name='ListSessions'><arg type='a(susso)' direction='out'/></method>
    <method name='ActivateSession'><arg type='s' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.login1.Session'>
    <method name='Lock'/>
    <property name='Class' type='s' access='read'/>
    <property name='Seat' type='(so)' access='read'/>
  </interface>
</node>)";

// Filled from the command line before the loop starts and only read afterwards, as is semGreeter.
std::set<std::string> recusar;
bool semGreeter = false;
GMainLoop* laco = nullptr;

void imprimir(const char* metodo, GVariant* args) {
  // Printing with type annotations is what puts "uint64 " before the shutdown time, which the
  // tests search for.
  gchar* a = args ? g_variant_print(args, TRUE) : g_strdup("()");
  GString* s = g_string_new(nullptr);
  for (const char* p = a; *p; p++) {
    // Quotes and backslashes are escaped so the arguments stay one valid JSON string.
    if (*p == '"' || *p == '\\') g_string_append_c(s, '\\');
    g_string_append_c(s, *p);
  }
  std::printf("{\"evento\":\"chamada\",\"metodo\":\"%s\",\"args\":\"%s\"}\n", metodo, s->str);
  // Standard output is a pipe under the tests and would be fully buffered; without the flush the
  // reader would time out waiting for the line.
  std::fflush(stdout);
  g_string_free(s, TRUE);
  g_free(a);
}

// True means the error reply was already sent. The caller must then return at once, since an
// invocation takes a single reply.
bool recusa(GDBusMethodInvocation* inv, const std::string& acao) {
  if (!recusar.count(acao)) return false;
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                                             "Interactive authentication required.");
  return true;
}

void metodo(GDBusConnection*, const gchar*, const gchar* caminho, const gchar*, const gchar* nome,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  std::string m = nome;
  // Printed before the refusal check, so refused calls appear in the output too.
  imprimir(nome, params);
  if (m == "ScheduleShutdown") {
    const gchar* tipo = nullptr;
    guint64 quando = 0;
    // The & makes tipo point into params, so it is not freed and is valid only while params is.
    g_variant_get(params, "(&st)", &tipo, &quando);
    // The shutdown kind doubles as the action name, so "--recusar poweroff" refuses that kind and
    // still accepts "reboot".
    if (recusa(inv, tipo)) return;
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "SetWallMessage") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "GetSession" || m == "GetSessionByPID") {
    // Whatever id or pid is asked for, the answer is session "2". Its path ends in _32 because
    // D-Bus paths escape a leading digit as its hex ASCII code.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/org/freedesktop/login1/session/_32"));
  } else if (m == "ListSessions") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(susso)"));
    g_variant_builder_add(&b, "(susso)", "2", 1000u, "usuario", "seat0", "/org/freedesktop/login1/session/_32");
    if (!semGreeter)
      g_variant_builder_add(&b, "(susso)", "c1", 113u, "lightdm", "seat0", "/org/freedesktop/login1/session/c1");
    // g_variant_new consumes the builder, so there is nothing to clear afterwards.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(susso))", &b));
  } else if (m == "ActivateSession") {
    if (recusa(inv, "ativar")) return;
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Lock") {
    if (recusa(inv, "lock")) return;
    (void)caminho;
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", nome);
  }
}

GVariant* propriedade(GDBusConnection*, const gchar*, const gchar* caminho, const gchar*, const gchar* nome,
                      GError**, gpointer) {
  // The object path alone tells the sessions apart: ".../session/c1" reads as greeter and
  // ".../session/_32" as user.
  bool greeter = std::string(caminho).ends_with("/c1");
  if (std::string(nome) == "Class") return g_variant_new_string(greeter ? "greeter" : "user");
  // Seat is the only other property in the XML, so no further name check is needed.
  return g_variant_new("(so)", "seat0", "/org/freedesktop/login1/seat/seat0");
}

const GDBusInterfaceVTable kVtable = {metodo, propriedade, nullptr, {}};

gboolean aoFecharEntrada(GIOChannel*, GIOCondition, gpointer) {
  g_main_loop_quit(laco);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A trailing --recusar with no action after it is ignored.
    if (a == "--recusar" && i + 1 < argc) recusar.insert(argv[++i]);
    else if (a == "--sem-greeter") semGreeter = true;
  }
  GError* e = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!c) {
    std::fprintf(stderr, "sem barramento: %s\n", e->message);
    return 1;
  }
  GDBusNodeInfo* no = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The objects are registered before the name is requested, so a client that finds the name also
  // finds them.
  g_dbus_connection_register_object(c, "/org/freedesktop/login1", no->interfaces[0], &kVtable, nullptr, nullptr, nullptr);
  for (const char* s : {"/org/freedesktop/login1/session/_32", "/org/freedesktop/login1/session/c1"})
    g_dbus_connection_register_object(c, s, no->interfaces[1], &kVtable, nullptr, nullptr, nullptr);
  // The synchronous call returns only after the bus has answered, so the ready line cannot precede
  // that answer.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    std::fprintf(stderr, "nome não obtido: %s\n", e->message);
    return 1;
  }
  g_variant_unref(r);
  std::printf("{\"evento\":\"pronto\"}\n");
  std::fflush(stdout);
  laco = g_main_loop_new(nullptr, FALSE);
  GIOChannel* ent = g_io_channel_unix_new(0);
  // Input bytes are read and dropped to keep the watch quiet. At end of file the read is not
  // NORMAL, so control falls through to aoFecharEntrada, which stops the loop.
  g_io_add_watch(ent, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel* ch, GIOCondition cond, gpointer) -> gboolean {
    char buf[64];
    gsize n = 0;
    if ((cond & G_IO_IN) && g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL && n > 0)
      return TRUE;
    return aoFecharEntrada(ch, cond, nullptr);
  }, nullptr);
  g_main_loop_run(laco);
  return 0;
}
