// Web-view host on Qt 6 WebEngine (see plataforma/visao.h).
//
// The page origin is a real https origin: a TLS server on 127.0.0.1 serves
// the page folder with a certificate made for this process, the view maps
// the page host to it with a host-resolver rule and trusts that one
// certificate (by its SHA-256) for that one host. A custom scheme would give
// another origin and, in this Qt, no fetch().
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <atomic>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>

#include "comum/formatar.h"
#include "comum/json.h"
#include "comum/x509.h"
#include "plataforma/visao.h"
#include "visao_qt_canal.h"
#include "visao_qt_interno.h"

namespace plataforma {
extern const char* const kScriptPonteQt;  // visao_qt_ponte.js, generated
namespace qt {
namespace {

// The application object lives as long as the view that made it.
int gArgc = 1;
char gNome[] = "telvo2";
char* gArgv[] = {gNome, nullptr};

class PaginaGuardada : public QWebEnginePage {
 public:
  PaginaGuardada(QWebEngineProfile* perfil, std::function<bool(std::string_view)> aoNavegar)
      : QWebEnginePage(perfil), aoNavegar_(std::move(aoNavegar)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    const std::string alvo = url.toString(QUrl::FullyEncoded).toStdString();
    return aoNavegar_ && aoNavegar_(alvo);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}

 private:
  std::function<bool(std::string_view)> aoNavegar_;
};

// The top-level window: the view itself.
class JanelaVisao : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;
  std::function<void()> aoAtivar;

 protected:
  // Closing the window (user or program) ends the message loop.
  void closeEvent(QCloseEvent* e) override {
    QWebEngineView::closeEvent(e);
    if (e->isAccepted()) QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  }
  bool event(QEvent* e) override {
    if ((e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate) && aoAtivar)
      aoAtivar();
    return QWebEngineView::event(e);
  }
};

QString scriptPonte(const std::string& origem) {
  QFile f(":/qtwebchannel/qwebchannel.js");
  QString canal;
  if (f.open(QIODevice::ReadOnly)) canal = QString::fromUtf8(f.readAll());
  QString s = QString::fromUtf8(kScriptPonteQt);
  s.replace("'__ORIGEM__'", QString::fromStdString(comum::EscreverJSON(comum::Json(origem))));
  s.replace("/*__QWEBCHANNEL__*/", canal);
  return s;
}

QWebEngineScript scriptNoDocumento(const QString& nome, const QString& fonte) {
  QWebEngineScript s;
  s.setName(nome);
  s.setSourceCode(fonte);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  return s;
}

class VisaoQt final : public Visao {
 public:
  explicit VisaoQt(OpcoesVisao o) : o_(std::move(o)), origem_("https://" + o_.hostPaginas) {}

  ~VisaoQt() override {
    captura_.reset();
    // The page goes before its profile; the view before the page's owner.
    if (pagina_) pagina_->setDevToolsPage(nullptr);
    delete ferramentas_;
    if (janela_) janela_->setPage(nullptr);
    delete pagina_;
    delete canal_;
    delete janela_;
    delete perfil_;
    delete servidor_;
    delete contexto_;
    if (app_) {
      app_->processEvents();
      app_.reset();
    }
  }

  comum::Erro Iniciar() {
    if (!QApplication::instance()) {
      const char* x = std::getenv("DISPLAY");
      const char* w = std::getenv("WAYLAND_DISPLAY");
      if ((!x || !*x) && (!w || !*w)) return comum::Erro("nenhuma tela gráfica (DISPLAY) disponível");
      QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
      app_ = std::make_unique<QApplication>(gArgc, gArgv);
    }
    contexto_ = new QObject();

    auto cert = GerarCertificado(o_.hostPaginas);
    if (!cert.Ok()) return cert.Falha();
    pinado_ = cert->sha256;
    servidor_ = new ServidorPaginas(o_.pastaPaginas, o_.hostPaginas, std::move(*cert));
    if (comum::Erro e = servidor_->Iniciar()) return e;
    prepararChromium(servidor_->Porta());

    std::filesystem::create_directories(o_.pastaDados);
    perfil_ = new QWebEngineProfile(QStringLiteral("telvo"));
    // The engine has read its flags: processes this one starts (other
    // windows of the program) must not inherit this process's port mapping.
    if (flagsAntes_)
      setenv("QTWEBENGINE_CHROMIUM_FLAGS", flagsAntes_->c_str(), 1);
    else
      unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    perfil_->setPersistentStoragePath(QString::fromStdString((o_.pastaDados / "perfil").string()));
    perfil_->setCachePath(QString::fromStdString((o_.pastaDados / "cache").string()));
    perfil_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    perfil_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QObject::connect(perfil_, &QWebEngineProfile::downloadRequested, contexto_,
                     [this](QWebEngineDownloadRequest* d) { qt::AtenderDownload(d, origem_); });

    pagina_ = new PaginaGuardada(perfil_, o_.aoNavegar);
    QWebEngineSettings* ajustes = pagina_->settings();
    ajustes->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    ajustes->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    ajustes->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    ajustes->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    ajustes->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    ajustes->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    ajustes->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    ajustes->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);

    QObject::connect(pagina_, &QWebEnginePage::certificateError, contexto_,
                     [this](const QWebEngineCertificateError& erro) { aoCertificado(erro); });
    QObject::connect(pagina_, &QWebEnginePage::fullScreenRequested, contexto_,
                     [this](QWebEngineFullScreenRequest r) {
                       if (r.origin().toString(QUrl::RemovePath | QUrl::StripTrailingSlash)
                               .toStdString() != origem_) {
                         r.reject();
                         return;
                       }
                       r.accept();
                       PorTelaCheia(r.toggleOn());
                     });
    QObject::connect(pagina_, &QWebEnginePage::featurePermissionRequested, contexto_,
                     [this](const QUrl& origem, QWebEnginePage::Feature f) {
                       pagina_->setFeaturePermission(origem, f,
                                                     QWebEnginePage::PermissionDeniedByUser);
                     });

    canal_ = new CanalPagina(
        [this] { return principalNaOrigem(); },
        [this](QString msg) {
          if (o_.aoMensagem) o_.aoMensagem(msg.toStdString());
        },
        [this] {
          if (o_.aoPronta) o_.aoPronta();
        });
    auto* webChannel = new QWebChannel(pagina_);
    webChannel->registerObject(QStringLiteral("casca"), canal_);
    pagina_->setWebChannel(webChannel, QWebEngineScript::MainWorld);
    pagina_->scripts().insert(scriptNoDocumento("telvo-ponte", scriptPonte(origem_)));
    if (!o_.script.empty())
      pagina_->scripts().insert(
          scriptNoDocumento("telvo-config", QString::fromStdString(o_.script)));

    janela_ = new JanelaVisao();
    janela_->setPage(pagina_);
    janela_->setWindowTitle(QString::fromStdString(o_.titulo));
    janela_->setAcceptDrops(false);
    janela_->setContextMenuPolicy(o_.devTools ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    janela_->setAttribute(Qt::WA_DeleteOnClose, false);
    janela_->aoAtivar = [this] { reavaliarCaptura(); };
    posicionar();
    if (o_.devTools) {
      // F12 opens the developer tools of the page in a window of their own.
      auto* atalho = new QShortcut(QKeySequence(Qt::Key_F12), janela_);
      QObject::connect(atalho, &QShortcut::activated, contexto_, [this] { abrirFerramentas(); });
    }

    captura_.reset(NovaCapturaTeclas(
        [this] { return capturar_ && janela_ && janela_->isActiveWindow(); },
        [this] { return janela_ ? static_cast<unsigned long>(janela_->winId()) : 0UL; },
        [this](uint32_t vk, bool aperta, bool estendida) {
          if (o_.aoTecla) o_.aoTecla({vk, aperta, estendida});
        },
        o_.aceitarTeclasSinteticas));

    // Loading first starts the page's process while the window maps.
    pagina_->load(QUrl(QString::fromStdString(origem_ + o_.caminhoInicial)));
    janela_->show();
    janela_->setFocus(Qt::OtherFocusReason);
    return {};
  }

  int Rodar() override {
    if (!janela_->isVisible()) return 0;
    qApp->exec();
    // No callback runs after this.
    o_.aoNavegar = [](std::string_view) { return false; };
    o_.aoMensagem = nullptr;
    o_.aoPronta = nullptr;
    o_.aoAcordar = nullptr;
    o_.aoTecla = nullptr;
    return 0;
  }

  void Postar(const std::string& msg) override {
    if (canal_) canal_->Postar(QString::fromStdString(msg));
  }

  void Acordar() override {
    if (acordado_.exchange(true)) return;
    QMetaObject::invokeMethod(
        contexto_,
        [this] {
          acordado_ = false;
          if (o_.aoAcordar) o_.aoAcordar();
        },
        Qt::QueuedConnection);
  }

  void TrazerParaFrente() override {
    QMetaObject::invokeMethod(
        contexto_,
        [this] {
          if (!janela_) return;
          if (janela_->isMinimized()) janela_->showNormal();
          janela_->raise();
          janela_->activateWindow();
        },
        Qt::QueuedConnection);
  }

  void PorTelaCheia(bool cheia) override {
    if (!janela_ || cheia == emTelaCheia_) return;
    if (cheia) {
      geometriaAntes_ = janela_->saveGeometry();
      estadoAntes_ = janela_->windowState();
      emTelaCheia_ = true;
      janela_->showFullScreen();
      // Without a window manager the full-screen state alone moves nothing.
      if (QScreen* tela = janela_->screen()) janela_->setGeometry(tela->geometry());
    } else {
      emTelaCheia_ = false;
      janela_->setWindowState(estadoAntes_ & ~Qt::WindowFullScreen);
      janela_->restoreGeometry(geometriaAntes_);
      janela_->show();
    }
  }

  bool EmTelaCheia() const override { return emTelaCheia_; }

  void CapturarTeclas(bool capturar) override {
    capturar_ = capturar;
    reavaliarCaptura();
  }

  void Fechar() override {
    if (janela_) janela_->close();
  }

  Geometria GeometriaAtual() const override {
    if (!janela_) return {};
    const QRect g = janela_->geometry();
    return {g.x(), g.y(), g.width(), g.height(), true};
  }

 private:
  void prepararChromium(quint16 porta) {
    std::string flags;
    if (const char* antes = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
      flagsAntes_ = antes;
      flags = std::string(antes) + " ";
    }
    flags += comum::Formatar("--host-resolver-rules=\"MAP %s:443 127.0.0.1:%d\"", o_.hostPaginas,
                             static_cast<int>(porta));
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    // Chromium's sandbox refuses to start as root.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }

  bool principalNaOrigem() const {
    if (!pagina_) return false;
    const QUrl u = pagina_->url();
    return u.scheme() == "https" && u.host().toStdString() == o_.hostPaginas &&
           (u.port() == -1 || u.port() == 443);
  }

  // Our own page certificate (only for the page host), or a chain to the
  // program's own roots that names the host asked for.
  void aoCertificado(QWebEngineCertificateError erro) {
    const auto cadeia = erro.certificateChain();
    const std::string host = erro.url().host().toStdString();
    bool nosso = host == o_.hostPaginas && !cadeia.isEmpty() &&
                 cadeia.first().digest(QCryptographicHash::Sha256) == pinado_;
    if (!nosso && host != o_.hostPaginas && !o_.raizesPEM.empty() &&
        erro.type() == QWebEngineCertificateError::CertificateAuthorityInvalid) {
      std::vector<comum::Bytes> der;
      for (const auto& c : cadeia) {
        const QByteArray b = c.toDer();
        der.emplace_back(b.begin(), b.end());
      }
      nosso = comum::CadeiaConfere(der, host, o_.raizesPEM);
    }
    if (nosso && erro.isOverridable())
      erro.acceptCertificate();
    else
      erro.rejectCertificate();
  }

  void abrirFerramentas() {
    if (!ferramentas_) {
      ferramentas_ = new QWebEngineView();
      ferramentas_->setWindowTitle(QStringLiteral("Telvo - ferramentas"));
      ferramentas_->resize(900, 600);
      pagina_->setDevToolsPage(ferramentas_->page());
    }
    ferramentas_->show();
    ferramentas_->raise();
  }

  void posicionar() {
    QScreen* tela = QGuiApplication::primaryScreen();
    if (!tela || !o_.geometria) {
      janela_->resize(1100, 760);
      return;
    }
    const double dpr = tela->devicePixelRatio();
    const QRect a = tela->availableGeometry();
    Retangulo area{static_cast<int32_t>(std::lround(a.left() * dpr)),
                   static_cast<int32_t>(std::lround(a.top() * dpr)),
                   static_cast<int32_t>(std::lround((a.left() + a.width()) * dpr)),
                   static_cast<int32_t>(std::lround((a.top() + a.height()) * dpr))};
    auto dpi = static_cast<uint32_t>(std::lround(tela->logicalDotsPerInch() * dpr));
    Geometria g = o_.geometria(area, dpi);
    const int w = static_cast<int>(std::lround(g.largura / dpr));
    const int h = static_cast<int>(std::lround(g.altura / dpr));
    if (g.temPosicao)
      janela_->setGeometry(static_cast<int>(std::lround(g.x / dpr)),
                           static_cast<int>(std::lround(g.y / dpr)), w, h);
    else
      janela_->resize(w, h);
  }

  // While capturing and active, the window holds the keyboard so that the
  // system's own shortcuts (Alt+Tab, Super) reach us instead of the desktop.
  void reavaliarCaptura() {
    if (!janela_ || !janela_->windowHandle()) return;
    const bool querer = capturar_ && janela_->isActiveWindow();
    if (querer != segurando_) {
      segurando_ = querer;
      janela_->windowHandle()->setKeyboardGrabEnabled(querer);
    }
  }

  OpcoesVisao o_;
  const std::string origem_;
  std::unique_ptr<QApplication> app_;
  QObject* contexto_ = nullptr;
  ServidorPaginas* servidor_ = nullptr;
  QByteArray pinado_;
  std::optional<std::string> flagsAntes_;
  QWebEngineProfile* perfil_ = nullptr;
  PaginaGuardada* pagina_ = nullptr;
  CanalPagina* canal_ = nullptr;
  JanelaVisao* janela_ = nullptr;
  QWebEngineView* ferramentas_ = nullptr;
  std::unique_ptr<CapturaTeclas, ApagarCaptura> captura_;
  std::atomic<bool> acordado_{false};
  bool emTelaCheia_ = false;
  QByteArray geometriaAntes_;
  Qt::WindowStates estadoAntes_;
  bool capturar_ = false;
  bool segurando_ = false;
};

}  // namespace
}  // namespace qt

void Visao::Avisar(std::string_view texto) {
  std::unique_ptr<QApplication> app;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!QApplication::instance() && (!x || !*x) && (!w || !*w)) {
    // No screen to show a box on: standard error is all there is.
    std::fprintf(stderr, "Telvo: %.*s\n", static_cast<int>(texto.size()), texto.data());
    return;
  }
  if (!QApplication::instance()) app = std::make_unique<QApplication>(qt::gArgc, qt::gArgv);
  QMessageBox caixa(QMessageBox::Critical, QStringLiteral("Telvo"),
                    QString::fromUtf8(texto.data(), static_cast<qsizetype>(texto.size())),
                    QMessageBox::Ok);
  caixa.exec();
}

comum::Resultado<std::unique_ptr<Visao>> Visao::Nova(OpcoesVisao opcoes) {
  auto v = std::make_unique<qt::VisaoQt>(std::move(opcoes));
  if (comum::Erro e = v->Iniciar()) return e;
  return std::unique_ptr<Visao>(std::move(v));
}

}  // namespace plataforma
