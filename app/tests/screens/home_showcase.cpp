// Brings the real window (started like the qel executable), signed in against the local stack,
// into one of a few home states for screenshots under Xvfb (see take_home_screenshots.sh):
// "disconnected", "notice", "connected", "nodesheet", "modesheet", "userrules", "connections",
// "autonode", "autorow". Prints READY only once the
// state is really on screen (the status label, the sheet, the flags), and stays up until it is
// terminated. Needs the fixed tunnel ports: run it in a private network namespace.
#include "backend/shared_preferences_util.h"
#include "e2e/stack_session.h"
#include "screens/home_fixture.h"
#include "shell/app_startup.h"
#include "support/await_task.h"
#include "backend/app_settings.h"
#include "tunnel/plain_fetch.h"
#include "tunnel/server_model.h"
#include "tunnel/user_rules.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>
#include <tuple>

// Drives the application's window from outside, by object name: main() prepares the stack session
// and the stored settings, starts the UI, waits for the home view, then hands the mode to run().
// That clicks items and polls until the wanted state shows. The helpers read the window through
// g_window, so it must be set before they are used. A wait that fails ends the process with a code
// from 3 to 9 for the stage it was in, and READY is printed only after run() has returned 0.
Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

QQuickWindow *g_window = nullptr;

// Searched anew on each call, because sheets and overlays come and go while the program waits.
// Callers take null to mean "not there".
QQuickItem *item(const QString &name)
{
    return findItemNamed(g_window->contentItem(), name);
}

// A missing item reads as an empty string, so conditions can poll before the item exists. A "not
// equal" comparison is therefore also true for a missing item.
QString textOf(const QString &name)
{
    QQuickItem *i = item(name);
    return i ? i->property("text").toString() : QString();
}

// isVisible() takes hidden parents into account, but opacity is the item's own. Asking for exactly
// 1.0 keeps an item that is still fading in from counting as shown.
bool shown(const QString &name)
{
    QQuickItem *i = item(name);
    return i && i->isVisible() && i->opacity() == 1.0;
}

// Waits up to timeoutMs for a condition; prints what it waited for when it never came.
bool waitFor(const char *what, const std::function<bool()> &condition, int timeoutMs = 30000)
{
    // Only the 100 ms pauses are counted, so a slow condition stretches the real time. The default
    // of 30000 gives 300 tries.
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (condition())
            return true;
        // qWait() runs the event loop; a plain sleep would freeze the UI whose change is awaited.
        QTest::qWait(100);
    }
    std::fprintf(stderr, "showcase: no %s\n", what);
    return false;
}

bool flagsLoaded(QQuickItem *under)
{
    if (!under)
        return false;
    int flags = 0;
    // A std::function, since the lambda has to call itself by name. It stops at the first flag
    // that is not loaded.
    std::function<bool(QQuickItem *)> all = [&](QQuickItem *i) {
        if (i->objectName().endsWith(QLatin1String("Flag"))) { // rowFlag, selectedFlag
            ++flags;
            if (!i->property("loaded").toBool())
                return false;
        }
        for (QQuickItem *child : i->childItems())
            if (!all(child))
                return false;
        return true;
    };
    // The walk must come first, as it fills the counter. Without the count, a list that has no
    // rows yet would pass as fully loaded.
    return all(under) && flags > 0;
}

// Connections through the tunnel that stay open, to local targets that hold them.
QTcpServer *g_targets[2] = {nullptr, nullptr};
QList<QTcpSocket *> g_held;

// Call only once the tunnel is connected: the sockets go through its SOCKS5 port. Two names times
// two target ports give four separate connections.
void holdConnections()
{
    for (QTcpServer *&t : g_targets) {
        t = new QTcpServer(qApp);
        t->listen(QHostAddress::LocalHost);
        // t is a reference to the array slot, but the capture copies the pointer, so each handler
        // keeps its own server.
        QObject::connect(t, &QTcpServer::newConnection, t, [t] {
            while (QTcpSocket *s = t->nextPendingConnection())
                s->setParent(t);
        });
    }
    const QList<QPair<QString, quint16>> dests{{QStringLiteral("localhost"), g_targets[0]->serverPort()},
                                                {QStringLiteral("127.0.0.1"), g_targets[0]->serverPort()},
                                                {QStringLiteral("127.0.0.1"), g_targets[1]->serverPort()},
                                                {QStringLiteral("localhost"), g_targets[1]->serverPort()}};
    for (const auto &[host, port] : dests) {
        auto *s = new QTcpSocket(qApp);
        s->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 7890));
        s->connectToHost(host, port);
        s->waitForConnected(5000);
        // The size is read before the append, so the four payloads are 200, 1100, 2000 and 2900
        // bytes and the connections differ in traffic.
        s->write(QByteArray(200 + 900 * g_held.size(), 'x'));
        g_held.append(s);
        // Lets the event loop send the payload and the target accept before the next connection
        // starts.
        QTest::qWait(300);
    }
}

// Returns 0 when the state is on screen, otherwise the exit code for the process. "disconnected"
// has no branch of its own: it falls through to the last wait, as would an unknown mode.
int run(const QString &mode)
{
    QQuickItem *button = item(QStringLiteral("connectButton"));
    if (mode == QLatin1String("userrules")) {
        NavigatorUtil::instance()->goUserRules();
        // main() stored four rules for this mode, so the row numbered 3 is the last one, counting
        // from 0.
        if (!waitFor("rule rows", [] { return shown(QStringLiteral("ruleRow3")); }))
            return 8;
        QTest::qWait(600);
        return 0;
    }
    if (mode == QLatin1String("autonode") || mode == QLatin1String("autorow")) {
        awaitTask(SharedModels::instance().serverModel->setAutoSelect(true));
        if (!waitFor("自动选择 row", [] { return textOf(QStringLiteral("nodeLabel")).startsWith(QStringLiteral("自动选择 · ")); }))
            return 9;
        // Both modes need the home row switched over; "autorow" stops there, "autonode" goes on to
        // open the sheet.
        if (mode == QLatin1String("autorow")) {
            QTest::qWait(600);
            return 0;
        }
        clickItem(item(QStringLiteral("nodeRowArea")));
        if (!waitFor("node sheet", [] { return shown(QStringLiteral("autoSelectRow")) && !item(QStringLiteral("loadingOverlay")); }))
            return 9;
        QTest::qWait(1500);
        return 0;
    }
    // The three modes share the way to the notice. "notice" stops with the sheet open, the other
    // two press the agree button.
    if (mode == QLatin1String("notice") || mode == QLatin1String("connected") || mode == QLatin1String("connections")) {
        clickItem(button);
        if (!waitFor("data-use notice", [] { return shown(QStringLiteral("agreeButton")); }))
            return 4;
        QTest::qWait(500); // the sheet's enter transition
        if (mode == QLatin1String("connected")) {
            clickItem(item(QStringLiteral("agreeButton")));
            // The elapsed time is zero-padded, so comparing text orders it like time: "00:00:10"
            // is above "00:00:03", and the empty text of a missing item is below it.
            if (!waitFor("connected state", [] {
                    return textOf(QStringLiteral("statusLabel")) == QStringLiteral("已连接")
                           && textOf(QStringLiteral("elapsedText")) >= QStringLiteral("00:00:03");
                }))
                return 5;
            // Some traffic through the tunnel (the devserver's installer, under a name that no
            // direct rule names), so the rates line has figures.
            QUrl target(AppSettings::instance().webSite + QStringLiteral("/appfile/Qel-Setup-1.0.0.exe"));
            target.setHost(QUrl(AppSettings::instance().myIpPrimaryUrl).host() == QLatin1String("localhost")
                               ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"));
            FetchOptions options;
            options.route = NetworkAccess::Route::Tunnel;
            // Repeats the download until the label shows KB/s or MB/s. A fetch that throws just
            // uses up one of the 40 tries; the wait after the loop decides whether the mode
            // failed.
            for (int i = 0; i < 40; ++i) {
                try {
                    awaitTask(plainFetch(target, options));
                } catch (const std::exception &) {
                }
                if (textOf(QStringLiteral("trafficText")).contains(QStringLiteral("KB/s"))
                    || textOf(QStringLiteral("trafficText")).contains(QStringLiteral("MB/s")))
                    break;
            }
            if (!waitFor("traffic figures", [] { return textOf(QStringLiteral("trafficText")).startsWith(QStringLiteral("↑")); }))
                return 5;
        }
        if (mode == QLatin1String("connections")) {
            clickItem(item(QStringLiteral("agreeButton")));
            if (!waitFor("connected state", [] { return textOf(QStringLiteral("statusLabel")) == QStringLiteral("已连接"); }))
                return 5;
            holdConnections();
            if (!waitFor("the home entry", [] { return shown(QStringLiteral("connectionsButton")); }))
                return 5;
            clickItem(item(QStringLiteral("connectionsButton")));
            if (!waitFor("connection rows", [] { return shown(QStringLiteral("connectionRow3")); }))
                return 5;
        }
    } else if (mode == QLatin1String("nodesheet")) {
        clickItem(item(QStringLiteral("nodeRowArea")));
        if (!waitFor("node sheet with flags", [] { return shown(QStringLiteral("nodeListView"))
                                                       && flagsLoaded(item(QStringLiteral("nodeListView"))); }))
            return 6;
        // The sheet refreshes the list behind its overlay; let that finish.
        if (!waitFor("overlay gone", [] { return !item(QStringLiteral("loadingOverlay")); }))
            return 6;
        // Two filled-in figures are enough. The list is looked up again on every poll, and a
        // missing one counts as zero figures.
        if (!waitFor("latency figures", [] {
                QQuickItem *list = item(QStringLiteral("nodeListView"));
                int figures = 0;
                std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
                    if (i->objectName() == QLatin1String("rowPing") && !i->property("text").toString().isEmpty())
                        ++figures;
                    for (QQuickItem *c : i->childItems())
                        walk(c);
                };
                if (list)
                    walk(list);
                return figures >= 2;
            }))
            return 6;
    } else if (mode == QLatin1String("modesheet")) {
        clickItem(item(QStringLiteral("modeRowArea")));
        if (!waitFor("mode sheet", [] { return shown(QStringLiteral("modeGlobalRow")); }))
            return 7;
    }
    QTest::qWait(600); // transitions settle
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("disconnected");
    // Declared before the engine, so it is destroyed after it and outlives the UI.
    LocalStack stack;
    QString error;
    // signIn() runs only if begin() succeeded, so error holds the text of the step that failed.
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    // This and the rules below are stored before startUi(), so they are in place when the UI
    // starts.
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    if (mode == QLatin1String("userrules") || mode == QLatin1String("connections")) {
        QList<UserRule> rules;
        // The tuples hold value, keyword, direct, while check() takes direct before keyword. So
        // "tracker" is a keyword rule that is not direct, and "bank.example" a direct rule that is
        // no keyword. The result is dereferenced at once, so every value listed here must pass
        // check().
        for (const auto &[value, keyword, direct] :
             {std::tuple{"bank.example", false, true}, std::tuple{"127.0.0.0/8", false, false},
              std::tuple{"tracker", true, false}, std::tuple{"2001:db8::/32", false, true}})
            rules.append(*UserRules::check(QString::fromLatin1(value), direct, keyword).rule);
        awaitTask(UserRules::save(rules));
    }

    QQmlApplicationEngine engine;
    if (!startUi(engine))
        return 1;
    g_window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());

    // The home route is up and the node row shows the node the list selected.
    if (!waitFor("home view with a node", [] {
            return item(QStringLiteral("homeArea")) && item(QStringLiteral("nodeRowArea"))
                   && textOf(QStringLiteral("nodeLabel")) != QStringLiteral("选择连接节点")
                   && flagsLoaded(item(QStringLiteral("homeNode")));
        }))
        return 3;
    QTest::qWait(800); // the home route's push transition
    if (const int failed = run(mode))
        return failed;
    std::printf("READY\n");
    // Standard output is buffered in full when it goes to a pipe or file, and exec() keeps
    // running, so without the flush a waiting script would not see READY.
    std::fflush(stdout);
    return app.exec();
}
