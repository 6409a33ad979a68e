/*
 * Switches X input devices through a server property and, from a saved record, undoes what was
 * switched off. A property write brings back no result, so the switch lists the devices again and
 * compares their state; the restore lists once, then switches the recorded ones that are still
 * off. Nothing is kept in memory between calls: the state lives in the X server and the file, and
 * the caller owns the connection. The record's path derives from the display name, so writer and
 * restorer must use the same name.
 */
#include "dispositivos_xi.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include <cstdlib>

#include "comum/arquivos.h"
#include "comum/formatar.h"

namespace plataforma::linux_x11 {

comum::Erro TemXInput2(Display* dpy) {
  int op = 0, ev = 0, er = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &op, &ev, &er))
    return comum::Erro("a tela X não tem XInput");
  // In and out: the version asked for goes in, the server's answer comes back in the same
  // variables.
  int maior = 2, menor = 0;
  if (XIQueryVersion(dpy, &maior, &menor) != Success || maior < 2)
    return comum::Erro("a tela X não tem XInput 2");
  if (XInternAtom(dpy, "Device Enabled", True) == None)
    return comum::Erro("a tela X não deixa desligar dispositivos de entrada");
  return {};
}

std::vector<tela::DispositivoEntrada> ListarDispositivos(Display* dpy) {
  std::vector<tela::DispositivoEntrada> r;
  Atom xtest = XInternAtom(dpy, "XTEST Device", True);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; i++) {
    tela::DispositivoEntrada d;
    d.id = info[i].deviceid;
    d.nome = info[i].name ? info[i].name : "";
    // Masters stay false here; a floating slave counts although it is attached to no master.
    d.escravo = info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard ||
                info[i].use == XIFloatingSlave;
    d.ligado = info[i].enabled;
    // Without the atom no device can carry the property, so the query per device is skipped.
    if (xtest != None) {
      int np = 0;
      Atom* props = XIListProperties(dpy, d.id, &np);
      for (int k = 0; k < np; k++)
        if (props[k] == xtest) d.xtest = true;
      if (props) XFree(props);
    }
    r.push_back(std::move(d));
  }
  if (info) XIFreeDeviceInfo(info);
  return r;
}

comum::Erro LigarDispositivo(Display* dpy, int id, bool ligado) {
  Atom prop = XInternAtom(dpy, "Device Enabled", True);
  if (prop == None) return comum::Erro("a tela X não deixa desligar dispositivos de entrada");
  unsigned char v = ligado ? 1 : 0;
  XIChangeProperty(dpy, id, prop, XA_INTEGER, 8, PropModeReplace, &v, 1);
  // The write is only queued until here; the server must handle it before the state is read back.
  XSync(dpy, False);
  for (const auto& d : ListarDispositivos(dpy))
    if (d.id == id) {
      if (d.ligado == ligado) return {};
      return comum::Errof("o dispositivo %q não %s", d.nome, ligado ? "religou" : "desligou");
    }
  return {};  // gone: nothing left to switch
}

std::string NomeDaTela(Display* dpy) {
  const char* n = DisplayString(dpy);
  return n ? n : "";
}

comum::Resultado<std::filesystem::path> CaminhoEstadoCortina(const std::string& nome) {
  auto pasta = comum::PastaTemporaria();
  if (!pasta) return pasta.Falha();
  return *pasta / tela::NomeEstadoCortina(nome);
}

comum::Erro GravarEstadoCortina(const std::filesystem::path& caminho, const tela::EstadoCortina& e) {
  return comum::EscreverAtomico(caminho, tela::EscreverEstadoCortina(e));
}

comum::Erro RestaurarDeEstado(Display* dpy, const std::filesystem::path& caminho) {
  auto bytes = comum::LerArquivo(caminho, 1 << 20);
  // A missing file returns here, before the root mark is touched.
  if (!bytes) return bytes.Falha().Eh(comum::ErrNaoExiste) ? comum::Erro() : bytes.Falha();
  auto e = tela::LerEstadoCortina(std::string(bytes->begin(), bytes->end()));
  comum::Erro ultimo;
  if (e) {
    auto agora = ListarDispositivos(dpy);
    // The server can give a freed id to another device, hence the name check too.
    for (const auto& d : e->desligados)
      for (const auto& a : agora)
        if (a.id == d.id && a.nome == d.nome && !a.ligado)
          if (auto err = LigarDispositivo(dpy, a.id, true)) ultimo = err;
  } else {
    ultimo = e.Falha();
  }
  Atom marca = XInternAtom(dpy, kPropriedadeCortina, True);
  if (marca != None) XDeleteProperty(dpy, DefaultRootWindow(dpy), marca);
  XSync(dpy, False);
  // A damaged file can guide nothing: it goes too. A device that would not
  // come back keeps its record for the next try.
  std::error_code ec;
  // If devices 6 and 7 are recorded and 7 fails, both stay on file; the next run skips 6, already
  // on, and retries 7.
  if (!e || !ultimo) std::filesystem::remove(caminho, ec);
  return ultimo;
}

}  // namespace plataforma::linux_x11
