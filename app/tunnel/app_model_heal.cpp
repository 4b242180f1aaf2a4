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

// noquote() keeps the text as written; the stream would otherwise put quotes around a QString.
void info(const QString &line)
{
    qCInfo(lcTunnel).noquote() << line;
}

// Answers that a new attempt cannot change: the reconnection ends with them.
bool isRefusal(int code)
{
    using namespace ConnectResult;
    // A code added to this list makes healLoop() call giveUp() instead of counting a failed
    // attempt and trying again.
    return code == NoNode || code == NodeRefused || code == NodeRefused10504 || code == NodeRefused10502 ||
           code == LoginInvalid || code == TunnelElsewhere;
}

} // namespace

void AppModel::startWatching()
{
    m_health.reset(m_clock.elapsed());
    // Starting an active QTimer would restart its interval and put off the next tick, so a running
    // one is left alone.
    if (!m_healthTimer.isActive())
        m_healthTimer.start();
    m_network->start();
}

void AppModel::stopWatching()
{
    m_healthTimer.stop();
    m_network->stop();
    // onOfflineChanged() ignores a report equal to this flag, so a stale true would swallow the
    // first "offline" of the next watch.
    m_offline = false;
}

void AppModel::healthTick()
{
    if (m_state != State::Connected || m_checking || m_running)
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
        reportTunnelFailing(m_health.reason());
        break;
    }
}

QCoro::Task<> AppModel::checkNode()
{
    QPointer<AppModel> self(this);
    m_checking = true;
    const bool answered = co_await measureNode();
    if (!self)
        co_return;
    m_checking = false;
    qCDebug(lcTunnel).noquote() << QStringLiteral("idle check of the node: ") +
                                       (answered ? QStringLiteral("answered") : QStringLiteral("no answer"));
    if (m_state != State::Connected)
        co_return;
    if (m_health.checked(answered, m_clock.elapsed()) == HealthWatch::Verdict::Failing)
        reportTunnelFailing(m_health.reason());
}

QCoro::Task<bool> AppModel::measureNode()
{
    if (!m_nodeTarget)
        co_return false;
    const std::optional<int> ms = co_await NodeLatency::measure(*m_nodeTarget, qel::trustedSslConfiguration());
    co_return ms.has_value();
}

QCoro::Task<int> AppModel::healSteps()
{
    QPointer<AppModel> self(this);
    m_pausedAt = m_ports->nowSecs();
    setState(State::Reconnecting, m_healReason.isEmpty() ? QStringLiteral("the tunnel is failing") : m_healReason);
    // While the tunnel heals, the backend is reached through the relay; the desktop proxy stays
    // on the tunnel's port, so nothing goes out directly meanwhile.
    if (!co_await relayBack(QStringLiteral("reconnecting: the relay did not start: "), true))
        co_return ConnectResult::Busy;
    qel::setApiProxyPort(qel::kRelayProxyPort);

    int failuresOnNode = 0;
    int backoffStep = 0;
    for (;;) {
        // Every turn is a point where a request waiting as the next step takes over; the state
        // stays Reconnecting for it to finish.
        if (giveWay()) {
            info(QStringLiteral("reconnection ended: ") + m_nextWhy);
            co_return ConnectResult::Ok;
        }
        if (m_offline) {
            info(QStringLiteral("reconnecting: offline, waiting for the network"));
            co_await sleep(reconnectBackoffMs(100));
            if (!self || abandoned())
                co_return ConnectResult::Busy;
            continue;
        }
        const QString nodeNo = m_nodeNo;
        info(QStringLiteral("reconnecting: attempt with node ") + nodeNo);
        const int code = co_await connectSteps(true);
        if (!self || abandoned())
            co_return ConnectResult::Busy;
        if (code == ConnectResult::Ok && m_state == State::Connected) {
            co_await m_ports->resumeTimer(m_pausedAt);
            m_pausedAt = 0;
            co_return ConnectResult::Ok;
        }
        if (giveWay())
            continue;
        if (isRefusal(code)) {
            co_await giveUp(code);
            co_return code;
        }
        // An attempt made while the network went away says nothing about the node.
        if (m_offline)
            continue;
        info(QStringLiteral("reconnecting: attempt with node %1 failed (%2)").arg(nodeNo, ConnectResult::message(code)));
        m_failedNodes.insert(nodeNo, m_clock.elapsed());
        if (++failuresOnNode >= kAttemptsPerNode) {
            const bool moved = co_await m_ports->failOver();
            if (!self || abandoned())
                co_return ConnectResult::Busy;
            if (moved) {
                failuresOnNode = 0;
                backoffStep = 0;
                continue;
            }
        }
        const int waitMs = reconnectBackoffMs(backoffStep++);
        info(QStringLiteral("reconnecting: next attempt in %1 s").arg(waitMs / 1000));
        co_await sleep(waitMs);
        if (!self || abandoned())
            co_return ConnectResult::Busy;
    }
}

QCoro::Task<bool> AppModel::failOverToFastest()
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
    if (!self || giveWay())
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
    co_await m_ports->releaseDesktop();
    if (!self || abandoned())
        co_return;
    co_await stopCoreStep(true);
    if (!self || abandoned())
        co_return;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    setState(State::Disconnected, QStringLiteral("reconnection refused: ") + ConnectResult::message(code));
    emit healEnded(code);
}

void AppModel::onOfflineChanged(bool offline, const QString &why)
{
    if (offline == m_offline)
        return;
    m_offline = offline;
    info(QStringLiteral("network: ") + (offline ? QStringLiteral("offline (") : QStringLiteral("back (")) + why +
         QLatin1Char(')'));
    emit changed();
    if (offline)
        reportTunnelFailing(QStringLiteral("the network went away: ") + why);
    else
        reportNetworkBack(QStringLiteral("network back: ") + why);
}

void AppModel::onWoke(const QString &why)
{
    if (m_state == State::Connected)
        reportTunnelFailing(why);
    else
        reportNetworkBack(why);
}
