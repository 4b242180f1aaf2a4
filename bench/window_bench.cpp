// The window on the local stack, as a user feels it. Run by scripts/bench-window inside a network
// namespace of its own with an X server (Xvfb); not a test.
//
//   bench_window clicks ROUNDS       in this process: the real window signed in as the demo user,
//                                    connect and disconnect clicked ROUNDS times; prints the
//                                    median and worst time from each click to "已连接" / "未连接"
//                                    on the status label
//   bench_window start RUNS QEL      starts the qel executable QEL (signed in, fresh profile) RUNS
//                                    times; prints the median and worst time from the start to
//                                    its first rendered frame, then leaves the last one idle 10 s
//                                    and prints its RSS and whether the web engine or a GL driver
//                                    is mapped
#include "backend/shared_preferences_util.h"
#include "shell/app_startup.h"
#include "shell/my_app.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"
#include "support/quick_probe.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// Spins the event loop until `done` holds or limitMs pass; false on the limit.
template <typename F>
bool waitUntil(F done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

QString summary(QList<double> ms)
{
    if (ms.isEmpty())
        return QStringLiteral("no runs");
    std::sort(ms.begin(), ms.end());
    return QStringLiteral("median %1 ms, worst %2 ms (%3 runs)")
        .arg(ms.at(ms.size() / 2), 0, 'f', 0)
        .arg(ms.last(), 0, 'f', 0)
        .arg(ms.size());
}

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_window: %s\n", qPrintable(why));
    return 1;
}

int clicks(int rounds)
{
    LocalStack stack;
    QString error;
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error))
        return fail(error);
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    QQmlApplicationEngine engine;
    if (!startUi(engine))
        return fail(QStringLiteral("no window"));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    const auto item = [window](const char *name) {
        return findItemNamed(window->contentItem(), QString::fromLatin1(name));
    };
    if (!waitUntil([&] { return item("homeArea") && textOf(item("nodeLabel")).contains(QStringLiteral("节点")); }, 30000))
        return fail(QStringLiteral("the home screen did not show a node"));
    QQuickItem *status = item("statusLabel");
    QQuickItem *button = item("connectButton");
    QTest::qWait(600); // the push transition and the first status tick

    QList<double> up, down;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        clickItem(button);
        if (i == 0) {
            // The data-use notice of the first connect is not part of the connect.
            QQuickItem *agree = nullptr;
            if (!waitUntil([&] { return (agree = item("agreeButton")) && agree->isVisible() && agree->opacity() == 1.0; }, 10000))
                return fail(QStringLiteral("no data-use notice"));
            QTest::qWait(400);
            t.start();
            clickItem(agree);
        }
        if (!waitUntil([&] { return textOf(status) == QStringLiteral("已连接"); }, 30000))
            return fail(QStringLiteral("not connected: ") + textOf(status));
        up << double(t.nsecsElapsed()) / 1e6;
        QTest::qWait(300);
        t.start();
        clickItem(button);
        if (!waitUntil([&] { return textOf(status) == QStringLiteral("未连接"); }, 30000))
            return fail(QStringLiteral("not disconnected: ") + textOf(status));
        down << double(t.nsecsElapsed()) / 1e6;
        QTest::qWait(300);
    }
    std::printf("click to 已连接: %s\nclick to 未连接: %s\n", qPrintable(summary(up)), qPrintable(summary(down)));
    std::fflush(stdout);

    // The first web screen of the run loads the engine (and its GL context) on the spot.
    QElapsedTimer t;
    t.start();
    NavigatorUtil::instance()->goHelp(stack.baseUrl() + QStringLiteral("/"));
    QQuickItem *view = nullptr;
    const bool shown = waitUntil([&] {
        view = item("webView");
        return view && view->isVisible() && view->property("loadProgress").toInt() == 100
               && !view->property("loading").toBool();
    }, 30000);
    if (shown)
        std::printf("first web screen to its page shown: %.0f ms\n", double(t.nsecsElapsed()) / 1e6);
    else
        std::printf("first web screen: its page did not load within 30 s\n");
    std::fflush(stdout);
    MyApp::instance()->setQuitOnExit(false);
    awaitTask(MyApp::instance()->exitSequence());
    return 0;
}

qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// What the process has mapped of the web engine and of GL drivers, by library name.
QStringList mappedOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    QStringList found;
    static const QList<QByteArray> marks{"WebEngine", "libGLX", "libEGL", "_dri.so", "libgallium", "libLLVM", "libGL.so"};
    for (const QByteArray &line : f.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString file = QFileInfo(QString::fromUtf8(line.mid(slash))).fileName();
        for (const QByteArray &mark : marks)
            if (line.contains(mark) && !found.contains(file))
                found << file;
    }
    return found;
}

int start(int runs, const QString &qel)
{
    LocalStack stack;
    QString error;
    if (!stack_session::begin(stack, false, &error) || !stack_session::signIn(&error))
        return fail(error);
    awaitTask(SharedPreferencesUtil::getInstance().setBool(QStringLiteral("QEL_PRIVATE_STATE"), true));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every frame the scene graph renders is logged; the first one is the window becoming visible.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.scenegraph.time.renderloop=true"));

    QList<double> ms, homeMs;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::SeparateChannels);
        QByteArray err;
        bool visible = false;
        QElapsedTimer t;
        bool homeShown = false;
        QObject::connect(&p, &QProcess::readyReadStandardError, [&] {
            err += p.readAllStandardError();
            if (!visible && err.contains("Frame rendered")) {
                visible = true;
                ms << double(t.nsecsElapsed()) / 1e6;
            }
            // The home screen logs its first node-list call when it is built; the frame after
            // that shows it.
            const qsizetype home = err.indexOf("getServerList");
            if (!homeShown && home >= 0 && err.indexOf("Frame rendered", home) >= 0) {
                homeShown = true;
                homeMs << double(t.nsecsElapsed()) / 1e6;
            }
        });
        t.start();
        p.start(qel, {QStringLiteral("--config"), stack.configPath()});
        if (!waitUntil([&] { return (visible && homeShown) || p.state() == QProcess::NotRunning; }, 30000) || !visible)
            return fail(QStringLiteral("no frame from %1: %2").arg(qel, QString::fromUtf8(err.right(2000))));
        const bool last = i == runs - 1;
        if (const QString log = qEnvironmentVariable("BENCH_START_LOG"); last && !log.isEmpty()) {
            // What the last start logged up to its first frame, to see where the time goes.
            QFile out(log);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(err);
        }
        if (last) {
            QTest::qWait(10000);
            const QStringList mapped = mappedOf(p.processId());
            std::printf("start to visible: %s\nstart to home shown: %s\nidle RSS 10 s after start: %.1f MB; mapped web engine or GL: %s\n",
                        qPrintable(summary(ms)), qPrintable(summary(homeMs)), double(rssKb(p.processId())) / 1024.0,
                        mapped.isEmpty() ? "none" : qPrintable(mapped.join(QLatin1Char(' '))));
            std::fflush(stdout);
        } else {
            QTest::qWait(1500); // the start screen's own steps settle before the exit
        }
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(3000);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    prepareWebEngine(); // as the program does
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args.at(1) == QLatin1String("clicks"))
        return clicks(std::max(1, args.at(2).toInt()));
    if (args.size() >= 4 && args.at(1) == QLatin1String("start"))
        return start(std::max(1, args.at(2).toInt()), args.at(3));
    return fail(QStringLiteral("usage: bench_window clicks ROUNDS | start RUNS QEL_EXECUTABLE"));
}
