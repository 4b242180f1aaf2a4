#pragma once

#include <QObject>
#include <QPointer>

#include "routing_lists.h"

#include <qcoro/qcorotask.h>

class CoreWorker;
class MyIpModel;

// The relay: core instance 668 on port 9717, carrying only the service's own hosts (and a few
// public names) through a trojan connection to one of two relay endpoints; everything else
// leaves directly. Used while the user's tunnel is down.
class ProxyService : public QObject
{
    Q_OBJECT
public:
    explicit ProxyService(QObject *parent = nullptr);

    // Builds the relay configuration from the stored endpoints (downloading the relay list when
    // one is missing; the built-in endpoints when that download gives no list) and starts the
    // relay. Completes once the text is handed to the worker. Raises when an endpoint has no
    // ":" or the core cannot be used.
    QCoro::Task<> setProxy();
    // Stops the relay without holding up the event loop; harmless when it is not running.
    QCoro::Task<> stopProxy();

    // The relay check: fetches a page through the relay and restarts the relay with fresh
    // endpoints when nothing usable comes back. Never raises.
    QCoro::Task<> testProxy(MyIpModel *myIpModel);

    // Stores endpoint A and then endpoint B of a relay list text, each write finishing before
    // the next; raises FetchError after storing A when the list has no second field. Returns
    // both endpoints.
    static QCoro::Task<RelayList> storeRelayList(QString text);

    // Waits until the relay started last accepts connections, has ended, or boundMs have passed.
    // Returns whether it listens.
    QCoro::Task<bool> waitUntilListening(int boundMs);

    // The thread of the running relay instance, if any.
    CoreWorker *coreWorker() const;

private:
    QCoro::Task<> restartWithFreshEndpoints(MyIpModel *myIpModel);
    QPointer<CoreWorker> m_worker;
    bool m_running = false; // started and not stopped since
    // Something else accepted connections on the relay's port before the last start.
    bool m_portHeldBefore = false;
};
