// Brings the real window into one of a few states for screenshots under Xvfb (see
// take_screenshots.sh): "privacy", "notfound", "toast", "loading". Prints READY when the state
// is on screen and stays up until it is terminated.
#include "support/await_task.h"
#include "backend/app_settings.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_font.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/my_app.h"
#include "shell/navigator_util.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QTimer>

#include <cstdio>

// Settings, font and stored preferences are set up in turn before the QML window loads. Two
// chained timers, which fire only once the event loop runs, then trigger the state named by the
// first argument and report it.
Q_IMPORT_QML_PLUGIN(QelPlugin)

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Qel"));
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("privacy");
    QString error;
    // Exit code 2 means the settings failed to load; 1 means the QML produced no root object.
    if (!AppSettings::load(QString(), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    installAppFont();
    QApplication::setQuitOnLastWindowClosed(false);
    // Waits for the clear to finish, so that it cannot wipe the flag written next.
    awaitTask(SharedPreferencesUtil::getInstance().clear());
    // An unrecognised mode also gets the flag, matches no branch in the timer below and still
    // prints READY.
    if (mode != QLatin1String("privacy"))
        awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    MyApp::instance();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qel/shell/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;

    QTimer::singleShot(1500, &app, [mode] {
        if (mode == QLatin1String("notfound")) {
            NavigatorUtil::instance()->navigate(QStringLiteral("/nowhere"));
        } else if (mode == QLatin1String("toast")) {
            AppTool::showTopToast(QStringLiteral("[网络错误]节点刷新失败"), true);
            AppTool::showTopToast(QStringLiteral("已复制到剪贴板"), false);
        } else if (mode == QLatin1String("loading")) {
            LoadingView::singleton()->show();
        }
        // READY comes about 2300 ms after the first timer is set (1500 + 800), a fixed delay
        // rather than a check of the screen.
        QTimer::singleShot(800, [] {
            std::printf("READY\n");
            // Piped stdout is block-buffered, so without the flush a waiting reader would not see
            // the line while the process stays up.
            std::fflush(stdout);
        });
    });
    return app.exec();
}
