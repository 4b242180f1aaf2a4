#include "backend/app_settings.h"
#include "shell/my_app.h"
#include "shell/signal_watcher.h"
#include "shell/app_startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>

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

    QQmlApplicationEngine engine;
    if (!startUi(engine))
        return 1;
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, MyApp::instance(), &MyApp::exitApp);
    return app.exec();
}
