// Brings the real window, signed in against the local stack, into one of a few home states for
// screenshots under Xvfb (see take_home_screenshots.sh): "disconnected", "notice", "connected",
// "nodesheet", "modesheet". Prints READY when the state is on screen and stays up until it is
// terminated. Needs the fixed tunnel ports: run it in a private network namespace.
#include "backend/shared_preferences_util.h"
#include "e2e/stack_session.h"
#include "screens/home_widget.h"
#include "shell/app_font.h"
#include "shell/app_services.h"
#include "shell/application.h"
#include "shell/my_app.h"
#include "screens/home_fixture.h"
#include "support/await_task.h"
#include "tunnel/home_node.h"
#include "tunnel/server_model.h"
#include "shell/shared_models.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {
void ready()
{
    QTimer::singleShot(1500, [] {
        std::printf("READY\n");
        std::fflush(stdout);
    });
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("disconnected");
    LocalStack stack;
    QString error;
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    installAppFont();
    QApplication::setQuitOnLastWindowClosed(false);
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    Application::setServices(std::make_unique<AppServices>());
    MyApp::instance();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qel/shell/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());

    // The start screen hands over to the home route once the session is refreshed.
    QQuickItem *home = nullptr;
    for (int i = 0; i < 100 && !home; ++i) {
        QTest::qWait(200);
        home = findItemNamed(window->contentItem(), QStringLiteral("homeArea"));
    }
    if (!home) {
        std::fprintf(stderr, "no home view\n");
        return 3;
    }
    // A connect needs the selected node, which arrives with the node list.
    for (int i = 0; i < 100; ++i) {
        const ServerModel *servers = SharedModels::instance().serverModel;
        if (servers && servers->selectServerEntity())
            break;
        QTest::qWait(200);
    }
    QTimer::singleShot(1500, &app, [mode, home] {
        auto *widget = qvariant_cast<HomeWidget *>(home->property("widget"));
        if (mode == QLatin1String("notice")) {
            widget->connectClicked();
        } else if (mode == QLatin1String("connected")) {
            widget->agreeAndContinue();
            QTimer::singleShot(6000, [] { ready(); });
            return;
        } else if (mode == QLatin1String("nodesheet")) {
            QQuickItem *row = findItemNamed(home, QStringLiteral("homeNode"));
            qvariant_cast<HomeNode *>(row->property("model"))->tapRow();
        } else if (mode == QLatin1String("modesheet")) {
            QMetaObject::invokeMethod(findItemNamed(home, QStringLiteral("homeMode")), "openSheet");
        }
        ready();
    });
    return app.exec();
}
