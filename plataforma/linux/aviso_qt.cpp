#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "plataforma/aviso.h"

// After Qt: Xlib defines macros (Bool, Status, None) that Qt headers refuse.
#include <X11/Xlib.h>

namespace plataforma {
namespace {

// Qt aborts the process when it cannot reach the display, so look first.
bool temTela() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  Display* x = XOpenDisplay(d);
  if (!x) return false;
  XCloseDisplay(x);
  return true;
}

}  // namespace

namespace {

// Shows one box (error or information) and waits for it to close.
void mostrarCaixa(QMessageBox::Icon icone, std::string_view titulo, std::string_view texto) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(texto.size()), texto.data());
  std::fflush(stderr);
  if (!temTela()) return;

  std::unique_ptr<QApplication> propria;
  if (!QApplication::instance()) {
    static int argc = 1;
    static char nome[] = "telvo2";
    static char* argv[] = {nome, nullptr};
    // Our X display check above holds for xcb; keep Qt off other backends.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    propria = std::make_unique<QApplication>(argc, argv);
  } else if (!qobject_cast<QApplication*>(QApplication::instance())) {
    return;  // a non-widget application object is running: stderr only
  }
  QMessageBox caixa(icone, QString::fromUtf8(titulo.data(), static_cast<qsizetype>(titulo.size())),
                    QString::fromUtf8(texto.data(), static_cast<qsizetype>(texto.size())), QMessageBox::Ok);
  caixa.exec();
}

}  // namespace

int Avisar(std::string_view texto) {
  mostrarCaixa(QMessageBox::Critical, "Telvo", texto);
  return 1;
}

void Informar(std::string_view titulo, std::string_view texto) {
  mostrarCaixa(QMessageBox::Information, titulo, texto);
}

}  // namespace plataforma
