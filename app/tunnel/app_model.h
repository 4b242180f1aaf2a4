#pragma once

#include "fenwor_ffi/config.h"
#include "health_watch.h"
#include "node_latency.h"

#include <QLockFile>
#include <QObject>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class CoreWorker;
class ProxyService;
class TrafficMeter;
class ConnectionsServer;
class NetworkWatch;
class SystemProxySwitch;
struct ServerEntity;

// Connect result codes of togglePowerButton, shown by the screens as messages.
namespace ConnectResult {
constexpr int Ok = 0;
constexpr int Busy = 1;
constexpr int NoNode = 2;
constexpr int ConnectFailed = 4;
constexpr int CoreFailed = 9;
constexpr int NetTestFailed = 10;
constexpr int NodeRefused = 31;
constexpr int NodeRefused10504 = 32;
constexpr int NodeRefused10502 = 33;
constexpr int LoginInvalid = 34;
// Another program on this profile (the window, or qel-cli connect) runs the tunnel.
constexpr int TunnelElsewhere = 35;
// A reconnection found the node not answering its TCP + TLS handshake.
constexpr int NodeUnreachable = 36;
// The user-facing message of a code; empty for codes that show none.
QString message(int code);
} // namespace ConnectResult

// Owns the user's tunnel: connects with the selected node through core instance 666, or
// disconnects and gives the relay back its place. One toggle runs at a time.
//
// The controller has one state, changed only by setState (which logs "state: A -> B" and
// notifies). Disconnected: no tunnel core, the relay runs on 9717 and apiProxyPort is 9717.
// Connected: the tunnel core runs on 7890, the relay is stopped and apiProxyPort is 7890. Every
// connect that does not end Connected goes back to Disconnected with that put back; a disconnect
// whose stop fails goes back to Connected likewise. The names the screens read (status,
// shownStatus, isCollecting) are derived from the state.
//
// With automatic reconnection on (QEL_AUTO_RECONNECT, read at each connect), a Connected tunnel
// is watched (app_model_heal.cpp): when dials through the node keep failing, the node stops
// answering its checks, the network comes back or the machine wakes, the controller goes to
// Reconnecting. There the desktop proxy stays on the tunnel's port, the relay carries the
// backend, and attempts (a fresh node answer, the node checked, the core restarted on the same
// port) follow each other with backoff; after two failed ones on a node the next node by
// latency is chosen. An attempt that works ends Connected; a backend refusal ends Disconnected
// (healEnded); a user's toggle ends the reconnection and disconnects.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(bool status READ status NOTIFY changed)
    Q_PROPERTY(bool shownStatus READ shownStatus NOTIFY changed)
    Q_PROPERTY(bool isCollecting READ isCollecting NOTIFY changed)
    Q_PROPERTY(QString ipcn READ ipcn NOTIFY changed)
    Q_PROPERTY(bool offline READ offline NOTIFY changed)
public:
    enum class State { Disconnected, Connecting, Reconnecting, Connected, Disconnecting };
    Q_ENUM(State)

    // Puts back a desktop proxy setting that an earlier run left behind (in the background).
    explicit AppModel(ProxyService *relay, QObject *parent = nullptr);

    State state() const { return m_state; }
    // The tunnel is up (also while it is being taken down or healed).
    bool status() const
    {
        return m_state == State::Connected || m_state == State::Disconnecting || m_state == State::Reconnecting;
    }
    // While reconnecting: the machine is off the network, and nothing is tried until it is back.
    bool offline() const { return m_offline; }
    // The preference that turns automatic reconnection on (any stored value but 0; on when
    // absent).
    static const QString kAutoReconnectKey;
    // What the home screen shows: during a toggle the status from before it; otherwise status.
    bool shownStatus() const { return status(); }
    // A toggle runs.
    bool isCollecting() const { return m_state == State::Connecting || m_state == State::Disconnecting; }
    QString ipcn() const { return m_ipcn; }
    const Config &config() const { return m_config; }
    // The tunnel's traffic figures; read from the core while the tunnel is up.
    TrafficMeter *traffic() const { return m_traffic; }
    // The desktop's proxy setting, pointed at the tunnel while it is up.
    SystemProxySwitch *systemProxy() const { return m_systemProxy; }

    // Connects when the tunnel is down, disconnects when it is up; returns a ConnectResult code
    // (Busy while another toggle or switch runs).
    QCoro::Task<int> togglePowerButton();
    // Applies a new node or mode: a running tunnel is taken down and brought up again with the
    // stored selection, as one operation; a tunnel that is down is connected. Returns the code
    // of the connect (or of a failed disconnect, or Busy). The screens call this instead of
    // toggling twice.
    QCoro::Task<int> reconnect();
    // Completes once no toggle runs (at once when idle).
    QCoro::Task<> waitIdle();
    // Waits until no toggle runs and the tunnel is down, disconnecting it as often as needed (a
    // bounded number of times). True when it ends down. Sign-out runs it first.
    QCoro::Task<bool> bringDown();
    // Another process on this profile runs the tunnel now (it holds the profile's tunnel lock):
    // the desktop proxy setting saved in the store is its own, not a crashed run's leftover.
    static bool tunnelRunsElsewhere();
    // 0 when a page comes back through the tunnel's SOCKS5 port, else 10.
    QCoro::Task<int> testNodeForDesk();
    // The shown status is derived from the state; kept for the screens that re-synchronise
    // when they are shown. Changes nothing.
    Q_INVOKABLE void getStatus();
    Q_INVOKABLE void setConfigProxies();
    // Stops the tunnel's core instance without the disconnect sequence (exit sequence), and
    // puts back the desktop's proxy setting.
    void stopTunnelCore();
    // Builds the configuration a connect would start (asking the backend for the node) without
    // starting anything; returns a ConnectResult code. For qel-cli's config-text.
    QCoro::Task<int> buildConfigOnly();
    // The thread of the running tunnel instance, if any.
    CoreWorker *coreWorker() const;
    // The configuration text with every password left out, for logs and qel-cli.
    QString redactedConfigText() const;

    static QString stateName(State state);

signals:
    void changed();
    // A reconnection moved the tunnel to another node, now the stored selection.
    void failedOver(const QString &nodeName);
    // A reconnection gave up: the tunnel is down, `code` says why (a ConnectResult code).
    void healEnded(int code);
    // Internal: wakes a reconnection that waits (its stop, the network back).
    void healWake();
    void healLoopEnded();
    // Emitted by setState after `changed`; `from` and `to` differ.
    void stateChanged(AppModel::State from, AppModel::State to);

private:
    void setState(State next, const QString &reason = {});
    QCoro::Task<int> connectSteps();
    // `thenConnect`: part of reconnect, which goes on connecting at once.
    QCoro::Task<int> disconnectSteps(bool thenConnect);
    // Puts back what a connect changed (tunnel core, relay, apiProxyPort) and ends Disconnected.
    QCoro::Task<> undoConnect(bool relayStopped, bool coreStarted);
    // The connect steps up to the built configuration; a refusal code, or nothing when ready.
    QCoro::Task<std::optional<int>> prepareConnect(bool storeStartTime);
    QCoro::Task<std::optional<int>> fetchNode(const QString &nodeNo, ServerEntity *node);
    QCoro::Task<> buildConfig(const ServerEntity &node, bool storeStartTime);
    // Waits (bounded) until the previous tunnel core has ended, so its port is free.
    QCoro::Task<> waitForPreviousCore();

    // Watching and healing (app_model_heal.cpp).
    void startWatching();
    void stopWatching();
    void healthTick();
    QCoro::Task<> checkNode();
    void startHealing(const QString &reason);
    QCoro::Task<> healLoop();
    // Ends a reconnection in progress (at its next step) and waits until it has.
    QCoro::Task<> stopHealing();
    QCoro::Task<bool> failOver();
    QCoro::Task<> giveUp(int code);
    QCoro::Task<bool> nodeAnswers();
    void onOfflineChanged(bool offline, const QString &why);
    void onWoke(const QString &why);
    // Moves the stored start time on by the time spent reconnecting.
    QCoro::Task<> resumeTimer();

    ProxyService *m_relay;
    State m_state = State::Disconnected;
    // Held from a connect's start until the tunnel is down again: one tunnel per profile.
    std::unique_ptr<QLockFile> m_tunnelLock;
    QString m_ipcn;
    Config m_config;
    QPointer<CoreWorker> m_worker;
    TrafficMeter *m_traffic;
    SystemProxySwitch *m_systemProxy;
    // The live connection list for qel-cli while the tunnel is up.
    ConnectionsServer *m_connections;

    bool m_autoReconnect = false;
    // connectSteps runs as a reconnection attempt: the lock, the state, the start time and the
    // desktop proxy are the running tunnel's.
    bool m_healing = false;
    bool m_healRunning = false;
    bool m_stopHealing = false;
    bool m_offline = false;
    bool m_checking = false;
    qint64 m_pausedAt = 0; // seconds since the epoch when the reconnection began
    std::optional<NodeLatency::Target> m_nodeTarget;
    QString m_nodeNo;
    // Nodes whose reconnection failed, by number: the monotonic time of the failure.
    QHash<QString, qint64> m_failedNodes;
    QElapsedTimer m_clock;
    QTimer m_healthTimer;
    HealthWatch m_health;
    NetworkWatch *m_network;
};
