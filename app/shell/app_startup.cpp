#include "app_startup.h"

#include "shell/app_font.h"
#include "shell/app_services.h"
#include "shell/application.h"
#include "shell/my_app.h"
#include "shell/text_input_accessible.h"
#include "shell/trusted_network_factory.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>

namespace {

bool webEngineAtStart()
{
    return qEnvironmentVariableIntValue("QEL_WEB_ENGINE_AT_START") == 1;
}

} // namespace

void prepareWebEngine()
{
    // The engine composes through a GL context shared with the scene graph, which Qt makes with
    // the application when sharing is on; the engine itself needs it even when the scene graph
    // draws in software, and cannot have it made later.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const bool software = qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")
                          || qEnvironmentVariable("QMLSCENE_DEVICE") == QLatin1String("softwarecontext");
    if (!software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

void loadWebEngineIfAskedAtStart(QQmlApplicationEngine &engine)
{
    if (!webEngineAtStart())
        return;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent probe(&engine);
    probe.setData("import QtQuick\nimport QtWebEngine\nimport QelWeb\nQtObject {}\n", QUrl());
    delete probe.create();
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
