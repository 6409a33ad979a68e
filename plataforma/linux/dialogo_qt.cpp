// The save dialog on Qt (plataforma/dialogo_salvar.h): a QFileDialog owned
// by the program's top-level window, run on the UI thread while the calling
// task waits.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <cstdlib>

#include "plataforma/dialogo_salvar.h"

namespace plataforma {
namespace {

QWidget* janelaDoPrograma() {
  if (QWidget* a = QApplication::activeWindow()) return a;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && !w->inherits("QDialog")) return w;
  }
  return nullptr;
}

comum::Resultado<std::string> mostrar(const PedidoSalvar& p) {
  QWidget* dono = janelaDoPrograma();
  if (!dono) return comum::Erro("não há janela para o diálogo de salvar");
  // On the heap: closing the window while the dialog is open deletes the
  // dialog with it.
  QPointer<QFileDialog> d = new QFileDialog(dono, QString::fromStdString(p.titulo));
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setFileMode(QFileDialog::AnyFile);
  d->setOption(QFileDialog::DontConfirmOverwrite, false);
  if (!p.filtro.empty()) d->setNameFilter(QString::fromStdString(p.filtro));
  if (!p.extensao.empty()) d->setDefaultSuffix(QString::fromStdString(p.extensao));
  if (!p.pasta.empty()) d->setDirectory(QString::fromStdString(p.pasta.string()));
  d->selectFile(QString::fromStdString(p.sugestao));
  d->setWindowModality(Qt::WindowModal);
  const int r = d->exec();
  if (!d) return std::string();
  const QStringList escolhidos = d->selectedFiles();
  delete d;
  if (r != QDialog::Accepted || escolhidos.isEmpty()) return std::string();
  return escolhidos.first().toStdString();
}

}  // namespace

comum::Resultado<std::string> EscolherOndeSalvar(const PedidoSalvar& pedido) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !qobject_cast<QApplication*>(app)) return comum::Erro("não há janela para o diálogo de salvar");
  if (QThread::currentThread() == app->thread()) return mostrar(pedido);
  comum::Resultado<std::string> r = comum::Erro("o diálogo de salvar não abriu");
  QMetaObject::invokeMethod(app, [&] { r = mostrar(pedido); }, Qt::BlockingQueuedConnection);
  return r;
}

std::filesystem::path PastaDeVideos() {
  QString p;
  if (const char* base = std::getenv("TELVO_PASTA_BASE"); base && *base) {
    p = QDir(QString::fromUtf8(base)).filePath(QStringLiteral("Videos"));
  } else {
    p = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (p.isEmpty()) p = QDir::home().filePath(QStringLiteral("Videos"));
  }
  QDir().mkpath(p);
  return std::filesystem::path(p.toStdString());
}

}  // namespace plataforma
