#include "proxy_service.h"

#include "backend/app_settings.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "core_ready.h"
#include "core_worker.h"
#include "fenwor_ffi/config_builder.h"
#include "my_ip_model.h"
#include "plain_fetch.h"

#include <QRandomGenerator>

namespace {

const QString kEndpointA = QStringLiteral("QEL_SEVER_NODE_PROXY");
const QString kEndpointB = QStringLiteral("QEL_SEVER_NODES_PROXY_B");

} // namespace

ProxyService::ProxyService(QObject *parent) : QObject(parent) {}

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
    const AppSettings &settings = AppSettings::instance();
    auto &store = SharedPreferencesUtil::getInstance();
    QString a = (co_await store.getString(kEndpointA)).value_or(QString());
    QString b = (co_await store.getString(kEndpointB)).value_or(QString());
    // A list stored before it was checked counts as none.
    if (!isRelayEndpoint(a) || !isRelayEndpoint(b)) {
        // A blocked download host must not keep the relay down: whatever goes wrong with the
        // list, this start uses the built-in endpoints.
        std::optional<RelayList> downloaded;
        try {
            FetchOptions options;
            options.timeoutMs = 8000;
            const FetchResult r = co_await plainFetch(
                QUrl(settings.downloadHost + QStringLiteral("/appfile/severnode.txt")), options);
            qCDebug(lcTunnel).noquote() << QStringLiteral("domains:") + QString::fromUtf8(r.body);
            if (r.status == 200)
                downloaded = co_await storeRelayList(QString::fromUtf8(r.body));
        } catch (const std::exception &e) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("relay list unavailable, built-in endpoints: ")
                                               + QString::fromUtf8(e.what());
        }
        if (downloaded) {
            a = downloaded->endpointA;
            b = *downloaded->endpointB;
        } else {
            a = settings.relayEndpointA;
            b = settings.relayEndpointB;
        }
    }

    const QString chosen = QRandomGenerator::system()->bounded(2) == 1 ? a : b;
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
    m_portHeldBefore = co_await portListening(QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort));
    m_worker = co_await CoreBridge::startCoreWorker(CoreEntry::FenworRunWithConfigString,
                                                    RELAY_RUNTIME_ID, text.toUtf8());
    m_running = true;
}

QCoro::Task<> ProxyService::stopProxy()
{
    m_running = false;
    co_await CoreBridge::stopCoreAsync(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID);
}

QCoro::Task<> ProxyService::restartWithFreshEndpoints(MyIpModel *myIpModel)
{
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
    co_return co_await waitForCoreListening(m_worker, QStringLiteral("127.0.0.1"), quint16(kRelaySocksPort),
                                            m_portHeldBefore, boundMs);
}

CoreWorker *ProxyService::coreWorker() const
{
    return m_worker;
}
