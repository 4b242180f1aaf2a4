#include "core_ready.h"

#include "backend/sleep.h"
#include "core_worker.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace {

// Between two tries of the port, and the longest single pause of any wait; every wait stays
// within its bound.
constexpr int kPollMs = 5;
constexpr int kLongestPauseMs = 20;
// The longest a loopback connect may take to be answered.
constexpr int kAnswerLimitMs = 200;

bool ended(const QPointer<CoreWorker> &worker)
{
    return !worker || worker->result().has_value();
}

// Up to `ms`, cut short when the worker's start call returns. The timer is the connection's
// context, so a worker deleted meanwhile only removes the shortcut; a return signalled between
// the caller's last look and this connection costs at most `ms`, which callers keep short.
QCoro::Task<> pauseUnlessEnded(QPointer<CoreWorker> worker, int ms)
{
    if (ended(worker))
        co_return;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(worker.data(), &CoreWorker::startReturned, &timer, [&timer] { timer.start(0); });
    timer.start(ms);
    co_await qCoro(timer).waitForTimeout();
}

// The fixed pause of earlier versions instead of any wait, for comparing the two.
bool fixedPause()
{
    static const bool fixed = qEnvironmentVariableIntValue("QEL_FIXED_CORE_PAUSE") == 1;
    return fixed;
}

} // namespace

QCoro::Task<bool> portListening(QString host, quint16 port)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(host, port);
    // Loopback answers within microseconds, accepting or refusing; the limit only guards against
    // a stuck stack. A refusal ends the wait as an acceptance does (waiting for "connected" alone
    // would sit out the whole limit on every try before the core listens).
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        const qint64 left = kAnswerLimitMs - clock.elapsed();
        if (left <= 0)
            break;
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(left));
    }
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return connected;
}

QCoro::Task<bool> waitForCoreListening(QPointer<CoreWorker> worker, QString host, quint16 port,
                                       bool heldBefore, int boundMs)
{
    if (fixedPause()) {
        co_await qel::sleepMs(std::max(boundMs, 0));
        co_return !ended(worker);
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (ended(worker))
            co_return false;
        if (!heldBefore && co_await portListening(host, port))
            co_return !ended(worker);
        const qint64 left = boundMs - clock.elapsed();
        if (left <= 0)
            co_return false;
        co_await pauseUnlessEnded(worker, int(std::min<qint64>(left, heldBefore ? kLongestPauseMs : kPollMs)));
    }
}

QCoro::Task<bool> waitForCoreEnded(QPointer<CoreWorker> worker, int boundMs)
{
    if (fixedPause()) {
        co_await qel::sleepMs(std::max(boundMs, 0));
        co_return ended(worker);
    }
    QElapsedTimer clock;
    clock.start();
    while (!ended(worker)) {
        const qint64 left = boundMs - clock.elapsed();
        if (left <= 0)
            co_return false;
        co_await pauseUnlessEnded(worker, int(std::min<qint64>(left, kLongestPauseMs)));
    }
    co_return true;
}
