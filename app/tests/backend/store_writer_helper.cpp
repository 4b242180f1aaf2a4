// Writes to the preference store as fast as it can until killed; the store test kills it at
// random moments and checks that the file on disk is always a whole store.
#include "backend/shared_preferences_util.h"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    auto &store = SharedPreferencesUtil::getInstance();
    const QString filler(20000, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        QCoro::waitFor(store.setInt(QStringLiteral("QEL_COUNTER"), i));
        QCoro::waitFor(store.setString(QStringLiteral("QEL_FILLER"), filler + QString::number(i)));
        QCoro::waitFor(store.setString(QStringLiteral("QEL_TOKEN"), QStringLiteral("tok-%1").arg(i)));
    }
}
