#pragma once

#include "backend/config_entity.h"
#include "backend/single_flight.h"
#include "tunnel/server_service.h"

#include <QHash>
#include <QObject>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

// The shared model of servers: the remote configuration record and the choice of the backend
// base address that goes with loading it. (The node list and the selected node join it here.)
class ServerModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY configEntityChanged)
    Q_PROPERTY(ConfigEntity configEntity READ configEntityOrEmpty NOTIFY configEntityChanged)
    Q_PROPERTY(QVariantList serverList READ serverListForView NOTIFY nodesChanged)
    Q_PROPERTY(QVariantMap selectServer READ selectServerForView NOTIFY nodesChanged)
    Q_PROPERTY(int selectServerIndex READ selectServerIndex NOTIFY nodesChanged)
    Q_PROPERTY(bool autoSelect READ autoSelect NOTIFY nodesChanged)
public:
    explicit ServerModel(QObject *parent = nullptr);

    // The start step, run once before the first screen decides what to show: the stored
    // QEL_BEST_URL becomes the base address; when none is stored, mainlandBaseUrl does and is
    // written there. The same in both regions.
    static QCoro::Task<> applyStoredBaseUrl();

    // Chooses the base address and loads the remote configuration; see the .cpp for the two
    // regional sequences. One run at a time: a call while a run is in flight waits for that run
    // and shares its outcome (the home view asks every 3 s until a record is held). Raises only
    // when the last try of the mainland sequence fails.
    QCoro::Task<> getConfig();

    bool hasConfig() const { return m_configEntity.has_value(); }
    const std::optional<ConfigEntity> &configEntity() const { return m_configEntity; }
    ConfigEntity configEntityOrEmpty() const { return m_configEntity.value_or(ConfigEntity{}); }
    void setConfigEntity(const ConfigEntity &config);

    ServerService &serverService() { return m_serverService; }

    // The node list and the selected node (stored under QEL_SERVER_NODE, QEL_SELECT_SERVER and
    // QEL_SELECT_SERVER_INDEX).
    const std::optional<QList<ServerEntity>> &serverEntityList() const { return m_serverEntityList; }
    const std::optional<ServerEntity> &selectServerEntity() const { return m_selectServerEntity; }
    int selectServerIndex() const { return m_selectServerIndex; }
    // Fetches the node list; false (and nothing changed) when the backend gave none. Keeps the
    // stored selection, or selects the first node when none is stored. Raises on a failed call.
    // One fetch at a time: a call while one is in flight waits for it and shares its outcome.
    QCoro::Task<bool> getServerList();
    // Restores the selection from the store.
    QCoro::Task<> getSelectServer();
    void setServerEntityList(const QList<ServerEntity> &list);
    void setSelectServerEntity(const ServerEntity &node);
    void setSelectServerIndex(int index);

    // Measures how long each node of the list takes to answer (NodeLatency) and keeps it in the
    // record's ping for the rest of the run, also across list refreshes. One run at a time: a
    // call while one runs returns at once. Notifies when the figures are in.
    QCoro::Task<> measureLatency();
    bool measuringLatency() const { return m_measuring; }

    // "自动选择": each connect takes the node that answers its handshake fastest (stored as
    // QEL_AUTO_SELECT_NODE, 1 on; off when absent). Read by getSelectServer.
    static const QString kAutoSelectKey;
    bool autoSelect() const { return m_autoSelect; }
    // Stores the switch (awaited) and notifies.
    QCoro::Task<> setAutoSelect(bool on);
    // The connect path's one call: with 自动选择 on, checks the backend's node list (the stored
    // one when the backend does not answer) as the latency column does and stores the fastest node that answered as
    // the selection; returns its name. None when the switch is off or no node answered (the
    // stored selection then stands).
    static QCoro::Task<std::optional<QString>> chooseFastestIfAuto();

    QVariantList serverListForView() const;
    QVariantMap selectServerForView() const;

signals:
    void configEntityChanged();
    void nodesChanged();

private:
    struct LoadOutcome {
        std::exception_ptr error; // null when the record was loaded
        bool loaded() const { return !error; }
    };
    // Loads the configuration from the current base address and keeps it; on failure writes
    // "error:" and hands the error back.
    QCoro::Task<LoadOutcome> loadConfig();
    // The alternate address from the current base address; nullopt when the call failed.
    QCoro::Task<std::optional<QString>> askAlternate();
    QCoro::Task<> loadConfigForRegion();
    QCoro::Task<bool> fetchServerList();
    QCoro::Task<> getConfigMainland();
    QCoro::Task<> getConfigOverseas();

    ServerService m_serverService;
    std::optional<ConfigEntity> m_configEntity;
    std::optional<QList<ServerEntity>> m_serverEntityList;
    std::optional<ServerEntity> m_selectServerEntity;
    int m_selectServerIndex = 0;
    QHash<qint64, int> m_pings; // node id -> ms, or NodeLatency::kNoAnswer
    bool m_measuring = false;
    bool m_autoSelect = false;
    SingleFlight<void> m_configFlight;
    SingleFlight<bool> m_listFlight;
};
