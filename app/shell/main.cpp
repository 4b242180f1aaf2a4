#include "backend/app_settings.h"
#include "backend/logging.h"
#include "shell/my_app.h"
#include "shell/signal_watcher.h"
#include "shell/app_services.h"
#include "shell/application.h"
#include "shell/app_font.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(QelPlugin)

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Qel"));
    QApplication::setOrganizationName(QString());
    QApplication::setApplicationVersion(QStringLiteral(QEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Qel VPN client"));
    parser.addHelpOption();
    parser.addVersionOption();
    AppSettings::addConfigOption(parser);
    parser.process(app);

    if (!AppSettings::loadForProgram(parser, "qel"))
        return 2;

    installAppFont();
    // The window hides to the tray; only the exit sequence ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The tunnel and account parts plug into the shell before the first screen exists.
    Application::setServices(std::make_unique<AppServices>());

    // Constructing the root builds the route table before any screen exists.
    MyApp *root = MyApp::instance();
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, root, &MyApp::exitApp);

    QQmlApplicationEngine engine;
    // Qt 6.4 does not look for modules in the resource root by default.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qel/shell/Main.qml")));
    return app.exec();
}
