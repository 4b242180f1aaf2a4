#include "app_startup.h"

#include "shell/app_font.h"
#include "shell/app_services.h"
#include "shell/application.h"
#include "shell/my_app.h"
#include "shell/text_input_accessible.h"
#include "shell/trusted_network_factory.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>

#include "backend/logging.h"

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

QT_BEGIN_NAMESPACE
// Qt's process-wide GL context that others share with (the web engine reads it).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

#if QEL_WEB_ENGINE
namespace {

bool webEngineAtStart()
{
    return qEnvironmentVariableIntValue("QEL_WEB_ENGINE_AT_START") == 1;
}

bool softwareSceneGraph()
{
    return qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")
           || qEnvironmentVariable("QMLSCENE_DEVICE") == QLatin1String("softwarecontext");
}

QOpenGLContext *lateShareContext = nullptr;

void dropLateShareContext()
{
    if (qt_gl_global_share_context() == lateShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete lateShareContext;
    lateShareContext = nullptr;
}

} // namespace
#endif

void prepareWebEngine()
{
#if QEL_WEB_ENGINE
#if defined(Q_OS_UNIX)
    // The engine's renderer refuses to run as root with its sandbox and ends the whole process
    // (tunnel included) at the first web screen. Its sandbox cannot work for root anyway.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qCInfo(lcShell).noquote() << "running as root: the web screens run without the web engine's sandbox";
    }
#endif
    // A GL scene graph composes the engine's frames in contexts that must share with the
    // engine's, so the shared context is made with the application. A software scene graph only
    // copies the frames: the shared context (and with it the GL driver, tens of megabytes) waits
    // for the first web screen.
    if (softwareSceneGraph() && !webEngineAtStart())
        return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (!softwareSceneGraph())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
#endif
}

void prepareWebEngineContext()
{
#if QEL_WEB_ENGINE
    // The engine reads the shared context's format when it starts, even when it draws in
    // software; without one it crashes.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app || qt_gl_global_share_context())
        return;
    lateShareContext = new QOpenGLContext;
    lateShareContext->create();
    qt_gl_set_global_share_context(lateShareContext);
    // Runs after the engine's own clean-up, which is registered later.
    qAddPostRoutine(dropLateShareContext);
#endif
}

void loadWebEngineIfAskedAtStart(QQmlApplicationEngine &engine)
{
#if QEL_WEB_ENGINE
    if (!webEngineAtStart())
        return;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent probe(&engine);
    probe.setData("import QtQuick\nimport QtWebEngine\nimport QelWeb\nQtObject {}\n", QUrl());
    delete probe.create();
#else
    Q_UNUSED(engine)
#endif
}

bool startUi(QQmlApplicationEngine &engine)
{
    installAppFont();
    // Before any window: text fields (passwords above all) as assistive technology reads them.
    TextInputAccessible::install();
    // The window hides to the tray; only the exit sequence ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The tunnel and account parts plug into the shell before the first screen exists.
    Application::setServices(std::make_unique<AppServices>());

    // Constructing the root builds the route table before any screen exists.
    MyApp::instance();

    // The engine does not own its factory: this one outlives every engine of the process.
    static TrustedNetworkFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
    // Qt 6.4 does not look for modules in the resource root by default.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qel/shell/Main.qml")));
    return !engine.rootObjects().isEmpty();
}
