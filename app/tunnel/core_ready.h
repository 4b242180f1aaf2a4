#pragma once

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class CoreWorker;

// Readiness of a started core instance. The core has no signal for "listening", so a start is
// seen through its port: a loopback connect is answered at once, either accepted or refused.
// QEL_FIXED_CORE_PAUSE=1 in the environment turns both waits into a plain pause of their whole
// bound, as starts were timed before, for benchmarks that compare the two.

// Whether something accepts TCP connections on host:port now. Never goes through a proxy.
QCoro::Task<bool> portListening(QString host, quint16 port);

// Waits until the worker's instance accepts connections on host:port, its start call has
// returned (it refused its text or its port), or boundMs have passed, whichever comes first; the
// port is tried every few milliseconds. `heldBefore`: the port already accepted connections
// before the start, so a connect proves nothing about this instance; then only its end or the
// bound ends the wait. Returns whether the instance was seen listening.
QCoro::Task<bool> waitForCoreListening(QPointer<CoreWorker> worker, QString host, quint16 port,
                                       bool heldBefore, int boundMs);

// Waits until the worker's start call has returned (after a stop) or boundMs have passed.
// Returns whether it has returned.
QCoro::Task<bool> waitForCoreEnded(QPointer<CoreWorker> worker, int boundMs);
