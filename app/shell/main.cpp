#include "backend/app_settings.h"
#include "shell/my_app.h"
#include "shell/signal_watcher.h"
#include "shell/app_startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QTimer>

#include <chrono>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {
constexpr std::chrono::milliseconds kExitLimit{4000};
}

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
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, MyApp::instance(), [](int signal) {
        // The first signal runs the exit sequence (cores stopped, tray and window removed); a
        // second one, or a sequence that has not ended within a few seconds, ends the process.
        const int status = 128 + signal;
        if (MyApp::instance()->isExiting()) {
            QCoreApplication::exit(status);
            return;
        }
        MyApp::instance()->exitApp();
        QTimer::singleShot(kExitLimit, qApp, [status] { QCoreApplication::exit(status); });
    });
    return app.exec();
}
