// The node list and the selected node of ServerModel.
#include "server_model.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"

#include <QPointer>

namespace {

const QString kNodeList = QStringLiteral("QEL_SERVER_NODE");
const QString kSelected = QStringLiteral("QEL_SELECT_SERVER");
const QString kSelectedIndex = QStringLiteral("QEL_SELECT_SERVER_INDEX");

} // namespace

QCoro::Task<bool> ServerModel::getServerList()
{
    return m_listFlight.run([this] { return fetchServerList(); });
}

// Keeps the list first, then settles the selection against it. Each co_await may outlive the
// model, hence the check of self after each one.
QCoro::Task<bool> ServerModel::fetchServerList()
{
    QPointer<ServerModel> self(this);
    try {
        const QList<ServerEntity> list = co_await m_serverService.server();
        // Checked before any setter runs, so an empty answer leaves the previous list and
        // selection as they were.
        if (list.isEmpty() || !self)
            co_return false;
        setServerEntityList(list);
        const QVariantMap stored = co_await SharedPreferencesUtil::getInstance().getMap(kSelected);
        if (!self)
            co_return false;
        if (stored.isEmpty()) {
            setSelectServerEntity(list.first());
            setSelectServerIndex(0);
        } else {
            const ServerEntity selected = ServerEntity::fromMap(stored);
            setSelectServerEntity(selected);
            // The index follows the node's place in the fresh list: with ids 7, 9, 12 and a stored
            // id of 9 it becomes 1. When the stored node is not in the list, the index is left
            // untouched.
            const auto found = std::find_if(list.begin(), list.end(),
                                            [&](const ServerEntity &n) { return n.id == selected.id; });
            if (found != list.end())
                setSelectServerIndex(int(found - list.begin()));
        }
        emit nodesChanged();
        co_return true;
    } catch (const std::exception &e) {
        // No member is used here, since the model may be gone by the time the call fails. The
        // error then goes on to whoever awaits the fetch.
        qCDebug(lcTunnel).noquote() << QStringLiteral("error:") + QString::fromUtf8(e.what());
        throw;
    }
}

QCoro::Task<> ServerModel::getSelectServer()
{
    QPointer<ServerModel> self(this);
    auto &store = SharedPreferencesUtil::getInstance();
    const QVariantMap stored = co_await store.getMap(kSelected);
    const QString index = (co_await store.getString(kSelectedIndex)).value_or(QStringLiteral("0"));
    const bool autoSelect = (co_await store.getInt(kAutoSelectKey)).value_or(0) == 1;
    if (!self)
        co_return;
    if (autoSelect != m_autoSelect) {
        m_autoSelect = autoSelect;
        emit nodesChanged();
    }
    if (stored.isEmpty())
        co_return;
    m_selectServerEntity = ServerEntity::fromMap(stored);
    m_selectServerIndex = index.toInt();
    emit nodesChanged();
}

void ServerModel::setServerEntityList(const QList<ServerEntity> &list)
{
    // The figures go into a copy. The store gets the list as it was passed in, so what was
    // measured in this run is not written there.
    QList<ServerEntity> nodes = list;
    // The figures of this run stay with their nodes when the list is fetched again.
    for (ServerEntity &n : nodes)
        if (const auto it = m_pings.constFind(n.id); it != m_pings.constEnd())
            n.ping = *it;
    m_serverEntityList = nodes;
    SharedPreferencesUtil::getInstance().setRecords(kNodeList, list);
}

void ServerModel::setSelectServerEntity(const ServerEntity &node)
{
    m_selectServerEntity = node;
    SharedPreferencesUtil::getInstance().setMap(kSelected, node.toMap());
    emit nodesChanged();
}

void ServerModel::setSelectServerIndex(int index)
{
    m_selectServerIndex = index;
    SharedPreferencesUtil::getInstance().setString(kSelectedIndex, QString::number(index));
    emit nodesChanged();
}

QVariantList ServerModel::serverListForView() const
{
    // Empty both before a list is held and when the held list has no nodes.
    QVariantList out;
    for (const ServerEntity &n : m_serverEntityList.value_or(QList<ServerEntity>()))
        out.append(n.toViewMap());
    return out;
}

QVariantMap ServerModel::selectServerForView() const
{
    return m_selectServerEntity ? m_selectServerEntity->toViewMap() : QVariantMap();
}
