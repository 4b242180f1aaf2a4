#include "proxy_service.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "backend/tls_trust.h"
#include "core_ready.h"
#include "core_worker.h"
#include "fenwor_ffi/config_builder.h"
#include "my_ip_model.h"
#include "node_latency.h"
#include "plain_fetch.h"

#include "backend/sleep.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>

namespace {

const QString kEndpointA = QStringLiteral("QEL_SEVER_NODE_PROXY");
const QString kEndpointB = QStringLiteral("QEL_SEVER_NODES_PROXY_B");

// The profile's relay lock: held by the process whose relay runs on the port, as long as it
// runs; the lock of a process that is gone is taken over.
std::unique_ptr<QLockFile> relayLockFile()
{
    const QString dir = QFileInfo(SharedPreferencesUtil::getInstance().filePath()).path();
    QDir().mkpath(dir);
    auto lock = std::make_unique<QLockFile>(QDir(dir).filePath(QStringLiteral("relay.lock")));
    lock->setStaleLockTime(0);
    return lock;
}

} // namespace

ProxyService::ProxyService(QObject *parent) : QObject(parent) {}

ProxyService::~ProxyService() = default;

bool ProxyService::relayRunsElsewhere() const
{
    if (m_lock)
        return false;
    const auto lock = relayLockFile();
    if (!lock->tryLock(0))
        return true;
    lock->unlock();
    return false;
}

QCoro::Task<ProxyService::EndpointPair> ProxyService::freshEndpoints()
{
    const AppSettings &settings = AppSettings::instance();
    // A blocked download host must not keep the relay down: whatever goes wrong with the list,
    // this start uses the built-in endpoints.
    try {
        FetchOptions options;
        options.timeoutMs = 8000;
        const FetchResult r = co_await plainFetch(
            QUrl(settings.downloadHost + QStringLiteral("/appfile/severnode.txt")), options);
        qCDebug(lcTunnel).noquote() << QStringLiteral("domains:") + QString::fromUtf8(r.body);
        if (r.status == 200) {
            const RelayList list = co_await storeRelayList(QString::fromUtf8(r.body));
            co_return EndpointPair{list.endpointA, *list.endpointB};
        }
    } catch (const std::exception &e) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("relay list unavailable, built-in endpoints: ")
                                           + QString::fromUtf8(e.what());
    }
    co_return EndpointPair{settings.relayEndpointA, settings.relayEndpointB};
}

QCoro::Task<bool> ProxyService::endpointAnswers(QString endpoint)
{
    if (const auto known = m_answered.constFind(endpoint); known != m_answered.constEnd())
        co_return *known;
    QPointer<ProxyService> self(this);
    const QStringList parts = endpoint.split(QLatin1Char(':'));
    bool isPort = false;
    const uint port = parts.value(1).trimmed().toUInt(&isPort);
    bool answers = false;
    if (parts.size() >= 2 && isPort && port > 0 && port <= 65535) {
        NodeLatency::Target target{withoutLineBreaks(parts.at(0)), quint16(port),
                                   AppSettings::instance().relayTlsName};
        answers = (co_await NodeLatency::measure(target, qel::trustedSslConfiguration())).has_value();
    }
    if (!answers)
        qCDebug(lcTunnel).noquote() << QStringLiteral("relay endpoint %1 does not answer").arg(endpoint.left(80));
    if (self)
        m_answered.insert(endpoint, answers);
    co_return answers;
}

QCoro::Task<RelayList> ProxyService::storeRelayList(QString text)
{
    const RelayList list = parseRelayList(text);
    // Checked whole before any of it is stored: a broken download must not leave one endpoint
    // of it behind for every later start.
    if (!list.endpointB)
        throw FetchError("the relay list has no second endpoint");
    for (const QString &endpoint : {list.endpointA, *list.endpointB})
        if (!isRelayEndpoint(endpoint))
            throw FetchError(QStringLiteral("the relay list holds an endpoint that is not host:port: \"%1\"")
                                 .arg(endpoint.left(80))
                                 .toStdString());
    auto &store = SharedPreferencesUtil::getInstance();
    co_await store.setString(kEndpointA, list.endpointA);
    co_await store.setString(kEndpointB, *list.endpointB);
    co_return list;
}

QCoro::Task<> ProxyService::setProxy()
{
    // Already running (a reconnection brought it up, then the user disconnected): a second
    // start would only be refused by the core.
    if (m_running && m_worker && !m_worker->result().has_value())
        co_return;
    QPointer<ProxyService> self(this);
    // Marks the start as under way until this call ends, however it ends.
    struct Starting
    {
        QPointer<ProxyService> service;
        ~Starting()
        {
            if (service)
                service->m_starting = false;
        }
    } starting{self};
    m_starting = true;
    if (m_onlyInMainland && !qel::inChina()) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("relay not started: outside mainland China nothing uses it");
        co_return;
    }
    // The window and qel-cli share a profile and the relay's one port: a relay of the other is
    // used as it is, not fought over.
    m_adopted = false;
    if (relayRunsElsewhere() && co_await portListening(QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort))) {
        if (self)
            m_adopted = true;
        qCDebug(lcTunnel).noquote() << QStringLiteral("the relay of another Qel process on this profile listens on %1; using it")
                                           .arg(kRelaySocksPort);
        co_return;
    }
    if (!self)
        co_return;
    const AppSettings &settings = AppSettings::instance();
    auto &store = SharedPreferencesUtil::getInstance();
    QString a = (co_await store.getString(kEndpointA)).value_or(QString());
    QString b = (co_await store.getString(kEndpointB)).value_or(QString());
    // A list stored before it was checked counts as none.
    const bool fromStore = isRelayEndpoint(a) && isRelayEndpoint(b);
    if (!fromStore) {
        const EndpointPair fresh = co_await freshEndpoints();
        a = fresh.first;
        b = fresh.second;
    }
    if (!self)
        co_return;

    const bool pickA = QRandomGenerator::system()->bounded(2) == 1;
    QString chosen = pickA ? a : b;
    const QString first = chosen;
    // Endpoints stored by an earlier run may be gone (a relay moved): the other one, then a
    // fresh list, before the relay is started on one that does not answer.
    if (!co_await endpointAnswers(chosen)) {
        const QString other = pickA ? b : a;
        QString answering;
        if (self && co_await endpointAnswers(other))
            answering = other;
        if (self && answering.isEmpty() && fromStore) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("the stored relay endpoints do not answer; trying the relay list");
            const EndpointPair fresh = co_await freshEndpoints();
            const QStringList order = pickA ? QStringList{fresh.first, fresh.second}
                                            : QStringList{fresh.second, fresh.first};
            for (const QString &e : order) {
                if (self && co_await endpointAnswers(e)) {
                    answering = e;
                    break;
                }
            }
        }
        if (!self)
            co_return;
        if (answering.isEmpty())
            qCDebug(lcTunnel).noquote() << QStringLiteral("no relay endpoint answers; the relay starts on %1").arg(first.left(80));
        else
            chosen = answering;
    }
    if (!self)
        co_return;

    const QStringList parts = chosen.split(QLatin1Char(':'));
    if (parts.size() < 2)
        throw FetchError(QStringLiteral("relay endpoint \"%1\" has no port").arg(chosen).toStdString());

    RelayInputs in;
    in.address = withoutLineBreaks(parts.at(0));
    in.port = withoutLineBreaks(parts.at(1));
    in.password = settings.relayPassword;
    in.tlsName = settings.relayTlsName;
    in.domains = settings.relayDomains;
    const Config config = buildRelayConfig(in);
    const QString text = config.toString();
    qCDebug(lcTunnel).noquote() << redactedText(config);
    const bool heldBefore = co_await portListening(QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort));
    if (!self)
        co_return;
    m_portHeldBefore = heldBefore;
    if (!m_lock) {
        auto lock = relayLockFile();
        if (lock->tryLock(0))
            m_lock = std::move(lock);
    }
    m_worker = co_await CoreBridge::startCoreWorker(CoreEntry::FenworRunWithConfigString,
                                                    RELAY_RUNTIME_ID, text.toUtf8());
    m_running = true;
}

QCoro::Task<> ProxyService::stopProxy()
{
    QPointer<ProxyService> self(this);
    m_running = false;
    m_adopted = false;
    co_await CoreBridge::stopCoreAsync(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID);
    if (self && !m_running)
        m_lock.reset();
}

QCoro::Task<> ProxyService::restartWithFreshEndpoints(MyIpModel *myIpModel)
{
    // The relay stopped carrying traffic: what answered earlier is asked again.
    m_answered.clear();
    // Fresh endpoints when the download host gives them; when it is blocked the relay still
    // comes back, on the endpoints it has.
    try {
        const QString list = co_await myIpModel->getServerNode();
        if (!list.isEmpty())
            co_await storeRelayList(list);
    } catch (const std::exception &e) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("e=") + QString::fromUtf8(e.what());
    }
    co_await stopProxy();
    co_await waitForCoreEnded(m_worker, 1000);
    co_await setProxy();
}

QCoro::Task<> ProxyService::testProxy(MyIpModel *myIpModel)
{
    bool failedEarlier = false;
    try {
        const AppSettings &settings = AppSettings::instance();
        const int r = int(QRandomGenerator::system()->bounded(5));
        const QString target = r == 1   ? settings.backupBaseUrl
                               : r == 2 ? settings.overseasBaseUrl
                               : r == 3 ? settings.mainlandBaseUrl
                                        : settings.searchEnginePage;
        FetchOptions options;
        options.route = NetworkAccess::Route::Relay;
        const FetchResult answer = co_await plainFetch(QUrl(target), options);
        const auto text = strictUtf8(answer.body);
        if (!text)
            throw FetchError("the relay check answer is not UTF-8 text");
        qCDebug(lcTunnel).noquote() << *text;
        if (text->contains(QLatin1String("hello")) || text->contains(QLatin1String("html"))) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("====节点网络通畅");
            co_return;
        }
    } catch (const std::exception &e) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("e=") + QString::fromUtf8(e.what());
        failedEarlier = true;
    }

    // Nothing usable came back: restart the relay with fresh endpoints. A restart after a bad
    // answer that itself fails is tried once more; a restart after a failure is not.
    try {
        co_await restartWithFreshEndpoints(myIpModel);
        co_return;
    } catch (const std::exception &e) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("e=") + QString::fromUtf8(e.what());
        if (failedEarlier)
            co_return;
    }
    try {
        co_await restartWithFreshEndpoints(myIpModel);
    } catch (const std::exception &e) {
        qCDebug(lcTunnel).noquote() << QStringLiteral("e=") + QString::fromUtf8(e.what());
    }
}

QCoro::Task<bool> ProxyService::waitUntilListening(int boundMs)
{
    if (m_adopted)
        co_return co_await portListening(QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort));
    co_return co_await waitForCoreListening(m_worker, QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort),
                                            m_portHeldBefore, boundMs);
}

QCoro::Task<bool> ProxyService::waitUntilStarted(int boundMs)
{
    QPointer<ProxyService> self(this);
    QElapsedTimer clock;
    clock.start();
    while (self && m_starting && clock.elapsed() < boundMs)
        co_await qel::sleepMs(20);
    if (!self)
        co_return false;
    co_return co_await waitUntilListening(int(std::max<qint64>(0, boundMs - clock.elapsed())));
}

CoreWorker *ProxyService::coreWorker() const
{
    return m_worker;
}
