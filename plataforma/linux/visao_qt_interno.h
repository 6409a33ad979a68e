// Private pieces of the Qt WebEngine host (visao_qt*.cpp).
#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "comum/erro.h"

class QSslServer;
class QSslSocket;

class QWebEngineDownloadRequest;

namespace plataforma::qt {

// A self-signed certificate made for this process only (P-256, SAN = host).
struct CertificadoLocal {
  QSslCertificate certificado;
  QSslKey chave;
  QByteArray sha256;  // SHA-256 of the certificate's DER: the only one the view trusts
};
comum::Resultado<CertificadoLocal> GerarCertificado(const std::string& host);

// The page origin served over TLS on 127.0.0.1: GET/HEAD of the files that
// were in the page folder when it started, nothing else. The view reaches it
// through a host-resolver rule that maps the page host to this port.
class ServidorPaginas : public QObject {
 public:
  ServidorPaginas(std::filesystem::path pasta, std::string host, CertificadoLocal cert);
  ~ServidorPaginas() override;
  comum::Erro Iniciar();
  quint16 Porta() const;

 private:
  void conexao();
  void ler(QSslSocket* s);
  QByteArray resposta(const QByteArray& metodo, const QByteArray& alvo, const QByteArray& host);

  std::filesystem::path pasta_;
  std::string host_;
  CertificadoLocal cert_;
  QSet<QString> arquivos_;  // relative paths, "/" separated
  QSslServer* servidor_ = nullptr;
  QHash<QSslSocket*, QByteArray> buffers_;
};

// The system-key capture on X11: watches key events of one window and
// swallows the captured combinations, handing them to `aoTecla`.
// Keys synthesised by another program (XSendEvent, or the XTEST devices) are
// never captured unless `aceitarSinteticas` (tests that type with XTEST).
class CapturaTeclas;
CapturaTeclas* NovaCapturaTeclas(std::function<bool()> ativa, std::function<unsigned long()> janela,
                                 std::function<void(uint32_t vk, bool aperta, bool estendida)> aoTecla,
                                 bool aceitarSinteticas);
void DestruirCapturaTeclas(CapturaTeclas* c);
struct ApagarCaptura {
  void operator()(CapturaTeclas* c) const { DestruirCapturaTeclas(c); }
};

// A download the page asked for: a screen capture of our own page is saved
// in the pictures folder; anything else is cancelled.
void AtenderDownload(QWebEngineDownloadRequest* d, const std::string& origem);

}  // namespace plataforma::qt
