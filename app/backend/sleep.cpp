/*
 * Suspends the awaiting coroutine on a local single-shot timer until that timer fires.
 */
#include "sleep.h"

#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace qel {

QCoro::Task<> sleepMs(int ms)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(ms);
    co_await qCoro(timer).waitForTimeout();
}

} // namespace qel
