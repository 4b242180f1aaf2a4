// Writes to the preference store for the store test.
//   (no argument)  as fast as it can until killed; the test kills it at random moments and checks
//                  that the file on disk is always a whole store
//   exit           one large write, then returns from main at once: the exit must write it
//   term           prints "ready", and on SIGTERM/SIGINT makes one large write and quits
#include "backend/shared_preferences_util.h"
#include "shell/signal_watcher.h"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    auto &store = SharedPreferencesUtil::getInstance();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Large enough that writing it takes a while after the write has completed for the caller.
    const QString big(4 * 1024 * 1024, QLatin1Char('y'));
    if (mode == QLatin1String("exit")) {
        QCoro::waitFor(store.setString(QStringLiteral("QEL_LAST"), big + QStringLiteral("exit")));
        return 0;
    }
    if (mode == QLatin1String("term")) {
        QCoro::waitFor(store.setInt(QStringLiteral("QEL_COUNTER"), 1));
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::terminationRequested, &app, [&] {
            store.setString(QStringLiteral("QEL_LAST"), big + QStringLiteral("term"));
            QCoreApplication::quit();
        });
        std::printf("ready\n");
        std::fflush(stdout);
        return app.exec();
    }
    const QString filler(20000, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        QCoro::waitFor(store.setInt(QStringLiteral("QEL_COUNTER"), i));
        QCoro::waitFor(store.setString(QStringLiteral("QEL_FILLER"), filler + QString::number(i)));
        QCoro::waitFor(store.setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-%1").arg(i)));
    }
}
