// Downloads from the page: the only one taken is a screen capture the session
// page made itself (a blob of our own origin, a PNG named "captura-….png"),
// saved in this user's pictures folder under a name that never replaces a
// file already there. Everything else is cancelled.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <cstdlib>
#include <regex>

#include "visao_qt_interno.h"

namespace plataforma::qt {
namespace {

bool nomeDeCaptura(const std::string& nome) {
  static const std::regex padrao("^captura-[A-Za-z0-9._-]{1,100}\\.png$");
  return std::regex_match(nome, padrao) && nome.find("..") == std::string::npos;
}

// The pictures folder (XDG), or <TELVO_PASTA_BASE>/Pictures in tests.
QString pastaDeImagens() {
  if (const char* base = std::getenv("TELVO_PASTA_BASE"); base && *base)
    return QDir(QString::fromUtf8(base)).filePath(QStringLiteral("Pictures"));
  QString p = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  return p.isEmpty() ? QDir::home().filePath(QStringLiteral("Pictures")) : p;
}

// "name.png", else "name (2).png", "name (3).png", ...
QString nomeLivre(const QDir& pasta, const QString& nome) {
  if (!QFileInfo::exists(pasta.filePath(nome))) return nome;
  const QString raiz = nome.left(nome.size() - 4);
  for (int i = 2; i < 1000; ++i) {
    QString outro = QStringLiteral("%1 (%2).png").arg(raiz).arg(i);
    if (!QFileInfo::exists(pasta.filePath(outro))) return outro;
  }
  return {};
}

}  // namespace

void AtenderDownload(QWebEngineDownloadRequest* d, const std::string& origem) {
  const std::string url = d->url().toString().toStdString();
  const std::string nome = d->downloadFileName().toStdString();
  const bool nosso = url.rfind("blob:" + origem + "/", 0) == 0;
  if (!nosso || !nomeDeCaptura(nome) || d->mimeType() != QStringLiteral("image/png")) {
    d->cancel();
    return;
  }
  QDir pasta(pastaDeImagens());
  if (!pasta.mkpath(QStringLiteral("."))) {
    d->cancel();
    return;
  }
  QString livre = nomeLivre(pasta, QString::fromStdString(nome));
  if (livre.isEmpty()) {
    d->cancel();
    return;
  }
  d->setDownloadDirectory(pasta.absolutePath());
  d->setDownloadFileName(livre);
  d->accept();
}

}  // namespace plataforma::qt
