// The controller's watch over a connected tunnel and its reconnection (see app_model.h).
#include "app_model.h"

#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "backend/tls_trust.h"
#include "core_ready.h"
#include "core_worker.h"
#include "fenwor_library.h"
#include "network_watch.h"
#include "proxy_service.h"
#include "server_entity.h"
#include "server_service.h"
#include "system_proxy_switch.h"
#include "traffic_meter.h"

#include <QDateTime>


#include <qcoro/qcorosignal.h>

#include <algorithm>

const QString AppModel::kAutoReconnectKey = QStringLiteral("QEL_AUTO_RECONNECT");

namespace {

// A node whose reconnection failed is not chosen by a failover again for this long.
constexpr qint64 kFailedNodeQuarantineMs = 5 * 60 * 1000;
// Failed attempts on one node before the next node is tried.
constexpr int kAttemptsPerNode = 2;

void info(const QString &line)
{
    qCInfo(lcTunnel).noquote() << line;
}

// Answers that a new attempt cannot change: the reconnection ends with them.
bool isRefusal(int code)
{
    using namespace ConnectResult;
    return code == NoNode || code == NodeRefused || code == NodeRefused10504 || code == NodeRefused10502 ||
           code == LoginInvalid || code == TunnelElsewhere;
}

// Waits (at most about limitMs) until something accepts connections on 127.0.0.1:port.
QCoro::Task<bool> portAccepts(quint16 port, int limitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < limitMs) {
        if (co_await portListening(QStringLiteral("127.0.0.1"), port))
            co_return true;
        co_await qel::sleepMs(50);
    }
    co_return false;
}

} // namespace

void AppModel::startWatching()
{
    m_health.reset(m_clock.elapsed());
    if (!m_healthTimer.isActive())
        m_healthTimer.start();
    m_network->start();
}

void AppModel::stopWatching()
{
    m_healthTimer.stop();
    m_network->stop();
    m_offline = false;
}

void AppModel::healthTick()
{
    if (m_state != State::Connected || m_checking || m_healRunning)
        return;
    HealthWatch::Sample sample;
    sample.bytes = m_traffic->bytesUp() + m_traffic->bytesDown();
    try {
        const FenworLibrary &lib = FenworLibrary::get();
        CoreHealth h;
        if (lib.fenworHealth && lib.fenworHealth(TUNNEL_RUNTIME_ID, &h)) {
            sample.dialsOk = h.dialsOk;
            sample.dialsFailed = h.dialsFailed;
            sample.failedSinceOk = h.failedSinceOk;
            sample.msSinceOk = h.msSinceOk;
            sample.msSinceStart = h.msSinceStart;
        }
    } catch (const std::exception &) {
        // No core library: nothing runs to be watched.
        return;
    }
    switch (m_health.observe(sample, m_clock.elapsed())) {
    case HealthWatch::Verdict::Healthy:
        break;
    case HealthWatch::Verdict::Check:
        QCoro::connect(checkNode(), this, [] {});
        break;
    case HealthWatch::Verdict::Failing:
        startHealing(m_health.reason());
        break;
    }
}

QCoro::Task<> AppModel::checkNode()
{
    QPointer<AppModel> self(this);
    m_checking = true;
    const bool answered = co_await nodeAnswers();
    if (!self)
        co_return;
    m_checking = false;
    qCDebug(lcTunnel).noquote() << QStringLiteral("idle check of the node: ") +
                                       (answered ? QStringLiteral("answered") : QStringLiteral("no answer"));
    if (m_state != State::Connected)
        co_return;
    if (m_health.checked(answered, m_clock.elapsed()) == HealthWatch::Verdict::Failing)
        startHealing(m_health.reason());
}

QCoro::Task<bool> AppModel::nodeAnswers()
{
    if (!m_nodeTarget)
        co_return false;
    const std::optional<int> ms = co_await NodeLatency::measure(*m_nodeTarget, qel::trustedSslConfiguration());
    co_return ms.has_value();
}

void AppModel::startHealing(const QString &reason)
{
    if (m_state != State::Connected || m_healRunning)
        return;
    m_pausedAt = QDateTime::currentSecsSinceEpoch();
    m_stopHealing = false;
    setState(State::Reconnecting, reason);
    QCoro::connect(healLoop(), this, [] {});
}

QCoro::Task<> AppModel::stopHealing()
{
    QPointer<AppModel> self(this);
    if (!m_healRunning)
        co_return;
    info(QStringLiteral("reconnection ended by the user"));
    m_stopHealing = true;
    emit healWake();
    while (self && m_healRunning)
        co_await qCoro(this, &AppModel::healLoopEnded);
}

QCoro::Task<> AppModel::healLoop()
{
    QPointer<AppModel> self(this);
    m_healRunning = true;
    // While the tunnel heals, the backend is reached through the relay; the desktop proxy stays
    // on the tunnel's port, so nothing goes out directly meanwhile.
    try {
        co_await m_relay->setProxy();
    } catch (const std::exception &e) {
        info(QStringLiteral("reconnecting: the relay did not start: ") + QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    if (!co_await portAccepts(quint16(qel::kRelayProxyPort), 3000))
        info(QStringLiteral("reconnecting: the relay does not accept connections yet"));
    if (!self)
        co_return;

    int failuresOnNode = 0;
    int backoffStep = 0;
    bool connected = false;
    while (self && !m_stopHealing) {
        if (m_offline) {
            info(QStringLiteral("reconnecting: offline, waiting for the network"));
            while (self && m_offline && !m_stopHealing)
                co_await qCoro(this, &AppModel::healWake);
            continue;
        }
        const QString nodeNo = m_nodeNo;
        info(QStringLiteral("reconnecting: attempt with node ") + nodeNo);
        m_healing = true;
        const int code = co_await connectSteps();
        if (!self)
            co_return;
        m_healing = false;
        if (code == ConnectResult::Ok && m_state == State::Connected) {
            connected = true;
            break;
        }
        if (m_stopHealing)
            break;
        if (isRefusal(code)) {
            co_await giveUp(code);
            break;
        }
        // An attempt made while the network went away says nothing about the node.
        if (m_offline)
            continue;
        info(QStringLiteral("reconnecting: attempt with node %1 failed (%2)").arg(nodeNo, ConnectResult::message(code)));
        m_failedNodes.insert(nodeNo, m_clock.elapsed());
        if (++failuresOnNode >= kAttemptsPerNode) {
            const bool moved = co_await failOver();
            if (!self)
                co_return;
            if (moved) {
                failuresOnNode = 0;
                backoffStep = 0;
                continue;
            }
        }
        const int waitMs = reconnectBackoffMs(backoffStep++);
        info(QStringLiteral("reconnecting: next attempt in %1 s").arg(waitMs / 1000));
        co_await qCoro(this, &AppModel::healWake, std::chrono::milliseconds(waitMs));
    }
    if (!self)
        co_return;
    m_healing = false;
    m_healRunning = false;
    if (connected)
        co_await resumeTimer();
    if (self)
        emit healLoopEnded();
}

QCoro::Task<bool> AppModel::failOver()
{
    QPointer<AppModel> self(this);
    QList<ServerEntity> nodes;
    try {
        ServerService service;
        nodes = co_await service.server();
    } catch (const std::exception &e) {
        info(QStringLiteral("reconnecting: no node list for a failover: ") + QString::fromUtf8(e.what()));
        co_return false;
    }
    if (!self)
        co_return false;
    const bool inChina =
        (co_await SharedPreferencesUtil::getInstance().getBool(QStringLiteral("QEL_IS_CNIP"))).value_or(true);
    if (!self)
        co_return false;
    const qint64 now = m_clock.elapsed();
    QList<qsizetype> candidates;
    QList<std::optional<NodeLatency::Target>> targets;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const auto failed = m_failedNodes.constFind(nodes[i].nodeNo);
        if (nodes[i].nodeNo == m_nodeNo ||
            (failed != m_failedNodes.constEnd() && now - *failed < kFailedNodeQuarantineMs))
            continue;
        if (auto t = NodeLatency::targetFor(nodes[i], inChina)) {
            candidates.append(i);
            targets.append(t);
        }
    }
    if (candidates.isEmpty()) {
        info(QStringLiteral("reconnecting: no other node to move to"));
        co_return false;
    }
    const QList<std::optional<int>> ms = co_await NodeLatency::measureAll(targets, qel::trustedSslConfiguration());
    if (!self || m_stopHealing)
        co_return false;
    qsizetype best = -1;
    for (qsizetype k = 0; k < candidates.size(); ++k)
        if (ms[k] && (best < 0 || *ms[k] < *ms[best]))
            best = k;
    if (best < 0) {
        info(QStringLiteral("reconnecting: no other node answers"));
        co_return false;
    }
    const qsizetype index = candidates[best];
    const ServerEntity &chosen = nodes[index];
    info(QStringLiteral("reconnecting: moving from node %1 to node %2 (%3 ms)")
             .arg(m_nodeNo, chosen.nodeNo)
             .arg(*ms[best]));
    // Stored as a user's choice would be: the next connect, and the node sheet, use it.
    auto &store = SharedPreferencesUtil::getInstance();
    co_await store.setMap(QStringLiteral("QEL_SELECT_SERVER"), chosen.toMap());
    co_await store.setString(QStringLiteral("QEL_SELECT_SERVER_INDEX"), QString::number(index));
    if (!self)
        co_return false;
    m_nodeNo = chosen.nodeNo;
    emit failedOver(chosen.name);
    co_return true;
}

QCoro::Task<> AppModel::giveUp(int code)
{
    QPointer<AppModel> self(this);
    info(QStringLiteral("reconnecting: the backend refused the node: ") + ConnectResult::message(code));
    co_await m_systemProxy->release();
    try {
        co_await CoreBridge::stopCoreAsync(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
    } catch (const std::exception &e) {
        info(QStringLiteral("stop tunnel error:") + QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    setState(State::Disconnected, QStringLiteral("reconnection refused: ") + ConnectResult::message(code));
    emit healEnded(code);
}

QCoro::Task<> AppModel::resumeTimer()
{
    auto &store = SharedPreferencesUtil::getInstance();
    const QString key = QStringLiteral("QEL_VPN_START_TIME");
    const std::optional<qint64> start = co_await store.getInt(key);
    if (start && *start > 0 && m_pausedAt > 0)
        co_await store.setInt(key, *start + std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - m_pausedAt));
    m_pausedAt = 0;
}

void AppModel::onOfflineChanged(bool offline, const QString &why)
{
    if (offline == m_offline)
        return;
    m_offline = offline;
    info(QStringLiteral("network: ") + (offline ? QStringLiteral("offline (") : QStringLiteral("back (")) + why +
         QLatin1Char(')'));
    if (offline && m_state == State::Connected)
        startHealing(QStringLiteral("the network went away: ") + why);
    emit changed();
    // Back: the waiting reconnection tries at once.
    if (!offline)
        emit healWake();
}

void AppModel::onWoke(const QString &why)
{
    if (m_state == State::Connected)
        startHealing(why);
    else if (m_state == State::Reconnecting) {
        info(why);
        emit healWake();
    }
}
