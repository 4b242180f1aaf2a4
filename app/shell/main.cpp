#include "backend/app_settings.h"
#include "backend/command_line.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/tls_trust.h"
#include "platform/dll_search.h"
#include "shell/session_end.h"
#include "shell/single_instance.h"
#include "shell/my_app.h"
#include "shell/signal_watcher.h"
#include "shell/app_startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QTimer>

#include <chrono>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {
constexpr std::chrono::milliseconds kExitLimit{4000};

void describeProgram(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Qel VPN client"));
    parser.addHelpOption();
    parser.addVersionOption();
    AppSettings::addConfigOption(parser);
    parser.addOption(QCommandLineOption(QStringLiteral("autostart"),
                                        QStringLiteral("Start in the tray with the window hidden (开机自启).")));
}

// --help and --version only print: they must work where no window system answers (a server,
// a build machine), so they are handled before the GUI application exists.
void handleOnlyPrinting(int &argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    describeProgram(parser);
    // A command line that does not parse is reported by the full parse below.
    if (!parser.parse(args))
        return;
    static const QStringList printing{QStringLiteral("h"), QStringLiteral("?"), QStringLiteral("help"),
                                      QStringLiteral("help-all"), QStringLiteral("v"),
                                      QStringLiteral("version")};
    for (const QString &name : parser.optionNames()) {
        if (printing.contains(name)) {
            QCoreApplication core(argc, argv);
            CommandLine::process(parser, args); // prints and ends the process
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything loads a library by name (Qt's plugins, the proxy core).
    DllSearch::restrictToSafeFolders();
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationVersion(QStringLiteral(QEL_VERSION));

    handleOnlyPrinting(argc, argv);

    prepareWebEngine();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    describeProgram(parser);
    CommandLine::process(parser, QCoreApplication::arguments());

    // Signals are caught before anything can wait on the keyring (starting the window reads the
    // store); one that comes early is delivered once the loop runs.
    SignalWatcher watcher;
    if (!AppSettings::loadForProgram(parser, "qel"))
        return 2;

    // One window per profile: a second start brings the first one to the front and ends. It
    // starts no thread before this: a thread of its own still running when the process ends can
    // keep a MinGW build from ending at all.
    SingleInstance single(SharedPreferencesUtil::profileDir());
    const bool atLogin = parser.isSet(QStringLiteral("autostart"));
    const bool claimed = single.claim();
    if (!claimed && atLogin) {
        // Started at login while the user already has it open: nothing to bring forward.
        std::fprintf(stderr, "qel: already running on this profile\n");
        return 0;
    }
    if (!claimed) {
        const bool raised = single.askRunningToRaise();
        std::fprintf(stderr, "qel: already running on this profile; %s\n",
                     raised ? "its window was brought to the front" : "its window did not answer");
        return 0;
    }
    // The home screen's first calls need the trust store; reading it meanwhile keeps it off the
    // way to the first frame.
    qel::prepareTrustInBackground();

    // At login: in the tray, the window hidden until the user opens it ("自动连接" connects as at
    // any start).
    MyApp::instance()->setStartHidden(atLogin);
    QQmlApplicationEngine engine;
    loadWebEngineIfAskedAtStart(engine);
    if (!startUi(engine))
        return 1;
    // Windows: log-off and shut-down run the exit sequence before the system ends the program.
    SessionEnd::install(kExitLimit);
    QObject::connect(&single, &SingleInstance::raiseRequested, MyApp::instance(), [] {
        MyApp::instance()->openWindow();
        QQuickWindow *window = MyApp::instance()->window();
        qCInfo(lcShell).noquote() << "window brought to the front:"
                                  << (window && window->isVisible() ? "visible" : "not visible");
    });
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
