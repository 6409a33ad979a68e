// telvo_fechar_janela NAME: asks every top-level window whose title is
// exactly NAME to close, as a window manager's close button does (a
// WM_DELETE_WINDOW client message). Prints how many it asked; exit 1 when
// none was found or the display does not open.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string titulo(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netNome = XInternAtom(d, "_NET_WM_NAME", False);
  Atom tipo;
  int formato;
  unsigned long n, resto;
  unsigned char* dados = nullptr;
  std::string r;
  if (XGetWindowProperty(d, w, netNome, 0, 1024, False, utf8, &tipo, &formato, &n, &resto, &dados) == Success &&
      dados) {
    r.assign(reinterpret_cast<char*>(dados), n);
    XFree(dados);
    return r;
  }
  char* nome = nullptr;
  if (XFetchName(d, w, &nome) && nome) {
    r = nome;
    XFree(nome);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: telvo_fechar_janela TITULO\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "a tela não abriu\n");
    return 1;
  }
  Atom protocolos = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom apagar = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window raiz = DefaultRootWindow(d), pai, *filhas = nullptr;
  unsigned int n = 0;
  int pedidas = 0;
  if (XQueryTree(d, raiz, &raiz, &pai, &filhas, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      if (titulo(d, filhas[i]) != argv[1]) continue;
      XEvent e;
      std::memset(&e, 0, sizeof e);
      e.xclient.type = ClientMessage;
      e.xclient.window = filhas[i];
      e.xclient.message_type = protocolos;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(apagar);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, filhas[i], False, NoEventMask, &e);
      ++pedidas;
    }
    if (filhas) XFree(filhas);
  }
  XFlush(d);
  XCloseDisplay(d);
  std::printf("%d\n", pedidas);
  return pedidas > 0 ? 0 : 1;
}
