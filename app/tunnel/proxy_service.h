#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

#include <memory>

#include "routing_lists.h"

#include <qcoro/qcorotask.h>

class CoreWorker;
class MyIpModel;
class QLockFile;

// The relay: core instance 668 on port 9717, carrying only the service's own hosts (and a few
// public names) through a trojan connection to one of two relay endpoints; everything else
// leaves directly. Used while the user's tunnel is down.
class ProxyService : public QObject
{
    Q_OBJECT
public:
    explicit ProxyService(QObject *parent = nullptr);
    ~ProxyService() override;

    // Builds the relay configuration from the stored endpoints (downloading the relay list when
    // one is missing; the built-in endpoints when that download gives no list) and starts the
    // relay. Completes once the text is handed to the worker. Raises when an endpoint has no
    // ":" or the core cannot be used.
    // An endpoint is used once it has answered a TLS handshake with the relay's name in this
    // run: when the chosen one does not, the other is tried, then those of a freshly downloaded
    // relay list; when none answers the relay starts on the chosen one all the same (the relay
    // check tries again). A relay that another Qel process on this profile runs on the port is
    // used as it is, and nothing is started.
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

    // Waits while a setProxy is under way (its endpoints asked, a list downloaded), then until
    // the relay accepts connections; boundMs in all. Returns whether it listens.
    QCoro::Task<bool> waitUntilStarted(int boundMs);

    // The thread of the running relay instance, if any.
    CoreWorker *coreWorker() const;

    // qel-cli: setProxy starts nothing while the process does not count as inside mainland
    // China, where the API client does not use the relay.
    void setStartsOnlyInMainland(bool only) { m_onlyInMainland = only; }
    // Another process on this profile runs a relay now (it holds the profile's relay lock).
    bool relayRunsElsewhere() const;
    // The last setProxy found another process's relay and uses it.
    bool usesAnotherRelay() const { return m_adopted; }

private:
    using EndpointPair = std::pair<QString, QString>;
    QCoro::Task<> restartWithFreshEndpoints(MyIpModel *myIpModel);
    // The relay list from the download host, stored; the built-in endpoints when none comes.
    QCoro::Task<EndpointPair> freshEndpoints();
    // Whether host:port answers a TLS handshake with the relay's name, asked once per run.
    QCoro::Task<bool> endpointAnswers(QString endpoint);
    QHash<QString, bool> m_answered;
    std::unique_ptr<QLockFile> m_lock; // held while our relay runs
    bool m_onlyInMainland = false;
    bool m_starting = false; // a setProxy has not ended yet
    bool m_adopted = false;
    QPointer<CoreWorker> m_worker;
    bool m_running = false; // started and not stopped since
    // Something else accepted connections on the relay's port before the last start.
    bool m_portHeldBefore = false;
};
