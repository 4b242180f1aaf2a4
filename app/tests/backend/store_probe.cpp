// Opens the preference store as the app does (keyring or key file included), then writes or
// reads one text key: `store_probe set KEY VALUE` or `store_probe get KEY` (prints the value, or
// nothing when it is absent); `store_probe get-late KEY` prints the value, then waits (at most
// 30 s) for credentials the keyring opens late and prints it again. The keyring suite runs it
// inside private D-Bus sessions.
#include "backend/shared_preferences_util.h"

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <cstdio>

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<int> probe(QStringList args)
{
    auto &store = SharedPreferencesUtil::getInstance();
    if (args.size() == 3 && args.at(0) == QLatin1String("set"))
        co_return (co_await store.setString(args.at(1), args.at(2))) ? 0 : 1;
    if (args.size() == 2 && args.at(0) == QLatin1String("get")) {
        const auto value = co_await store.getString(args.at(1));
        std::printf("%s\n", value.value_or(QString()).toUtf8().constData());
        co_return 0;
    }
    if (args.size() == 2 && args.at(0) == QLatin1String("get-late")) {
        const auto before = co_await store.getString(args.at(1));
        std::printf("%s\n", before.value_or(QString()).toUtf8().constData());
        std::fflush(stdout);
        co_await qCoro(&store, &SharedPreferencesUtil::credentialsOpened, std::chrono::seconds(30));
        const auto after = co_await store.getString(args.at(1));
        std::printf("%s\n", after.value_or(QString()).toUtf8().constData());
        co_return 0;
    }
    std::fprintf(stderr, "usage: store_probe set KEY VALUE | get KEY | get-late KEY\n");
    co_return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    QTimer::singleShot(0, &app, [] {
        QCoro::connect(probe(QCoreApplication::arguments().mid(1)), qApp,
                       [](int rc) { QCoreApplication::exit(rc); });
    });
    return app.exec();
}
