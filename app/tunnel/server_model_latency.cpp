// How long the nodes of ServerModel take to answer.
#include "server_model.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/tls_trust.h"
#include "node_latency.h"

#include <QPointer>

const QString ServerModel::kAutoSelectKey = QStringLiteral("QEL_AUTO_SELECT_NODE");

QCoro::Task<> ServerModel::setAutoSelect(bool on)
{
    QPointer<ServerModel> self(this);
    co_await SharedPreferencesUtil::getInstance().setInt(kAutoSelectKey, on ? 1 : 0);
    if (self && m_autoSelect != on) {
        m_autoSelect = on;
        emit nodesChanged();
    }
}

QCoro::Task<std::optional<QString>> ServerModel::chooseFastestIfAuto()
{
    auto &store = SharedPreferencesUtil::getInstance();
    if ((co_await store.getInt(kAutoSelectKey)).value_or(0) != 1)
        co_return std::nullopt;
    // The backend's list as it is now; the stored one when the backend does not answer.
    QList<ServerEntity> nodes;
    try {
        nodes = co_await ServerService().server();
    } catch (const std::exception &e) {
        qCInfo(lcTunnel) << "auto select: no fresh node list:" << e.what();
    }
    if (nodes.isEmpty()) {
        try {
            for (const QVariant &v : co_await store.getList(QStringLiteral("QEL_SERVER_NODE")))
                nodes.append(ServerEntity::fromJson(v.toString()));
        } catch (const std::exception &e) {
            qCInfo(lcTunnel) << "auto select: the stored node list is unreadable:" << e.what();
            co_return std::nullopt;
        }
    }
    const bool inChina = (co_await store.getBool(QStringLiteral("QEL_IS_CNIP"))).value_or(true);
    QList<std::optional<NodeLatency::Target>> targets;
    for (const ServerEntity &n : nodes)
        targets.append(NodeLatency::targetFor(n, inChina));
    const QList<std::optional<int>> ms = co_await NodeLatency::measureAll(targets, qel::trustedSslConfiguration());
    qsizetype best = -1;
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (ms[i] && (best < 0 || *ms[i] < *ms[best]))
            best = i;
    if (best < 0) {
        qCInfo(lcTunnel).noquote() << "auto select: no node answered; the stored selection stands";
        co_return std::nullopt;
    }
    qCInfo(lcTunnel).noquote() << QStringLiteral("auto select: node %1 (%2 ms)").arg(nodes[best].nodeNo).arg(*ms[best]);
    co_await store.setMap(QStringLiteral("QEL_SELECT_SERVER"), nodes[best].toMap());
    co_await store.setString(QStringLiteral("QEL_SELECT_SERVER_INDEX"), QString::number(best));
    co_return nodes[best].name;
}

// The list is copied before the nodes are measured, so nodes[i], targets[i] and results[i] keep
// matching by position even when a refresh replaces m_serverEntityList meanwhile.
QCoro::Task<> ServerModel::measureLatency()
{
    if (m_measuring || !m_serverEntityList || m_serverEntityList->isEmpty())
        co_return;
    // The model may be destroyed during either wait; self is then null and no member may be
    // touched.
    QPointer<ServerModel> self(this);
    // Set before the first co_await, so a call arriving during the waits is turned away above.
    m_measuring = true;
    bool inChina = true;
    try {
        // The address a connect would use: nothing stored counts as inside mainland China.
        inChina = (co_await SharedPreferencesUtil::getInstance().getBool(QStringLiteral("QEL_IS_CNIP"))).value_or(true);
    } catch (const std::exception &e) {
        qCDebug(lcTunnel) << "latency: region flag unreadable:" << e.what();
    }
    if (!self)
        co_return;
    const QList<ServerEntity> nodes = *m_serverEntityList;
    QList<std::optional<NodeLatency::Target>> targets;
    for (const ServerEntity &n : nodes)
        targets.append(NodeLatency::targetFor(n, inChina));
    const QList<std::optional<int>> results =
        co_await NodeLatency::measureAll(targets, qel::trustedSslConfiguration());
    if (!self)
        co_return;
    // A node without a target is skipped and keeps its earlier figure, if it has one.
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (targets[i])
            m_pings.insert(nodes[i].id, results[i].value_or(NodeLatency::kNoAnswer));
    // The list held now may be a newer one, so figures are matched by node id.
    if (m_serverEntityList) {
        for (ServerEntity &n : *m_serverEntityList)
            if (const auto it = m_pings.constFind(n.id); it != m_pings.constEnd())
                n.ping = *it;
    }
    m_measuring = false;
    emit nodesChanged();
}
