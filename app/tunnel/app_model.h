#pragma once

#include "fenwor_ffi/config.h"
#include "health_watch.h"
#include "node_latency.h"
#include "tunnel_ports.h"

#include <QLockFile>
#include <QObject>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
// disconnects and gives the relay back its place.
//
// The controller has one state, changed only by setState (which logs "state: A -> B" and
// notifies). Disconnected: no tunnel core, the relay runs on 9717 and apiProxyPort is 9717.
// Connected: the tunnel core runs on 7890, the relay is stopped and apiProxyPort is 7890. Every
// connect that does not end Connected goes back to Disconnected with that put back. The names the
// screens read (status, shownStatus, isCollecting) are derived from the state.
//
// One queue orders everything that touches the tunnel. A request (a click, a node or mode change,
// sign-out, plan end, the installer hand-off, exit, another process, a reconnection the health
// watch asks for) never starts a flow beside the running one: it becomes the *next step*, one
// slot, which the running flow looks at at its defined points (between its steps, and in every
// wait of a reconnection) and gives way to: a connect in progress is undone, a reconnection
// ends. A user's request replaces any next step but exit; an automatic one (a reconnection)
// only fills an empty slot while the user wants the tunnel up. Exit replaces everything, and
// ends within kExitDeadlineMs: a step that does not come back in time is abandoned, logged, and
// everything is put back at once.
//
// With automatic reconnection on (QEL_AUTO_RECONNECT, read at each connect), a Connected tunnel
// is watched (app_model_heal.cpp): when dials through the node keep failing, the node stops
// answering its checks, the network comes back or the machine wakes, the controller goes to
// Reconnecting. There the desktop proxy stays on the tunnel's port, the relay carries the
// backend, and attempts (a fresh node answer, the node checked, the core restarted on the same
// port) follow each other with backoff; after two failed ones on a node the next node by
// latency is chosen. An attempt that works ends Connected; a backend refusal ends Disconnected
// (healEnded); any user's request ends the reconnection at its next step.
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
    // What a request to the queue is, for the log and for who wins the next step.
    enum class Request {
        Connect,           // a user's connect (click, qel-cli connect, auto-connect)
        Disconnect,        // a user's disconnect
        Reconfigure,       // the tunnel's settings changed (node, mode, rules): reconnect with them
        Heal,              // automatic: the node or the network failed, reconnect by itself
        SignOut,           // down before the session is forgotten
        PlanEnd,           // down: the plan has ended
        InstallerHandOver, // down: the installer takes over
        Exit,              // down for good, within the deadline
    };
    Q_ENUM(Request)
    // The exit's share of the program's 5 s: the shell stops its own pieces in what is left.
    static constexpr int kExitDeadlineMs = 4000;

    // Puts back a desktop proxy setting that an earlier run left behind (in the background).
    explicit AppModel(ProxyService *relay, QObject *parent = nullptr);
    // With other ports than the real ones (the interleaving tests). Starts nothing.
    AppModel(ProxyService *relay, std::unique_ptr<TunnelPorts> ports, QObject *parent = nullptr);
    ~AppModel() override;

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

    // The entry points of the queue. Each completes when the step that served it has ended
    // (Ok when a later request took its place) with a ConnectResult code.
    //
    // The power button: connects when the tunnel shows down, disconnects when it shows up
    // (Reconnecting included); Busy while a connect or disconnect runs.
    QCoro::Task<int> togglePowerButton();
    // A wish for the tunnel up (Connect) or down (Disconnect, SignOut, PlanEnd,
    // InstallerHandOver), whatever it shows now.
    QCoro::Task<int> request(Request what);
    // The tunnel's settings changed: a running tunnel is taken down and brought up again with
    // them, as one step; a tunnel that is down is connected. `why` is logged.
    QCoro::Task<int> reconfigure(const QString &why);
    // A new node or mode (the node and mode selectors).
    QCoro::Task<int> reconnect();
    // Completes once the queue has nothing to run (at once when idle).
    QCoro::Task<> waitIdle();
    // Sign-out's first step: the tunnel down through the queue. True when it ends down.
    QCoro::Task<bool> bringDown();
    // The exit: everything put back (desktop proxy, tunnel core, relay, lock) within
    // kExitDeadlineMs, whatever runs. Later requests are refused.
    QCoro::Task<> exit();
    bool exited() const { return m_exitDone; }
    // The queue runs a step.
    bool busy() const { return m_running; }
    // The code the last step ended with (Ok when it completed).
    int lastCode() const { return m_lastCode; }
    // The node the next connect asks the backend for (the stored record; empty: none chosen).
    // One small function so that an automatic choice can take its place.
    using NodeChooser = std::function<QCoro::Task<QVariantMap>()>;
    void setNodeChooser(NodeChooser chooser) { m_nodeChooser = std::move(chooser); }
    QCoro::Task<QVariantMap> nodeToConnect();
    // The health watch (or a test) says the running tunnel's node or network failed.
    void reportTunnelFailing(const QString &why);
    // The network came back, or the machine woke: a waiting reconnection tries at once.
    void reportNetworkBack(const QString &why);
    // What the network watch says (tests give it themselves).
    void networkChanged(bool offline, const QString &why) { onOfflineChanged(offline, why); }
    // Another process on this profile runs the tunnel now (it holds the profile's tunnel lock):
    // the desktop proxy setting saved in the store is its own, not a crashed run's leftover.
    static bool tunnelRunsElsewhere();
    // 0 when a page comes back through the tunnel's SOCKS5 port, else 10.
    QCoro::Task<int> testNodeForDesk();
    // The shown status is derived from the state; kept for the screens that re-synchronise
    // when they are shown. Changes nothing.
    Q_INVOKABLE void getStatus();
    Q_INVOKABLE void setConfigProxies();
    // The exit deadline's put-back, at once on this thread: desktop proxy, tunnel core, lock.
    // qel-cli runs it after its own disconnect, and when a connect it made did not complete.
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
    // The exit has ended (everything put back, or abandoned at the deadline).
    void exitDone();
    // Internal: a step of the queue has ended.
    void queueIdle();
    // A reconnection moved the tunnel to another node, now the stored selection.
    void failedOver(const QString &nodeName);
    // A reconnection gave up: the tunnel is down, `code` says why (a ConnectResult code).
    void healEnded(int code);
    // Emitted by setState after `changed`; `from` and `to` differ.
    void stateChanged(AppModel::State from, AppModel::State to);

private:
    friend class AppModelPorts;
    enum class Step { None, Connect, Disconnect, Reconfigure, Heal, Exit };
    struct Ticket
    {
        std::optional<int> code;
        std::coroutine_handle<> waiter;
    };
    struct TicketWait;
    // A wait of the running step that a new request (or the network back) ends early.
    struct Sleep
    {
        AppModel *model;
        int ms;
        bool await_ready() const noexcept { return model->giveWay() || model->m_exitDone; }
        void await_suspend(std::coroutine_handle<> h)
        {
            model->m_sleeper = h;
            AppModel *m = model;
            model->m_sleepTimer = model->m_ports->startTimer(ms, [m] {
                m->m_sleepTimer = 0;
                m->wake();
            });
        }
        void await_resume() const noexcept {}
    };

    static std::unique_ptr<TunnelPorts> makeRealPorts(AppModel *model);
    void setState(State next, const QString &reason = {});
    // Queue.
    QCoro::Task<int> enqueue(Step step, const QString &why);
    void kick();
    QCoro::Task<> runQueue();
    QCoro::Task<int> runStep(Step step, QString why);
    void settle(std::vector<std::shared_ptr<Ticket>> &tickets, int code);
    // The next step asks the running flow to give way (a user's request or exit).
    bool giveWay() const;
    // Exit has ended by its deadline: a late step touches nothing more.
    bool abandoned() const { return m_exitDone; }
    // A wait that a new request (or the network back) ends early.
    Sleep sleep(int ms);
    void wake();
    void exitDeadline();
    void putBackNow(const QString &why);

    // Steps.
    QCoro::Task<int> connectSteps(bool healing);
    QCoro::Task<int> disconnectSteps(const QString &why);
    QCoro::Task<> exitSteps();
    // The relay back for the backend's calls, or aside once the tunnel carries them. False when
    // the step must end here: the model is gone, or the exit has put everything back meanwhile.
    QCoro::Task<bool> relayBack(const QString &failurePrefix, bool atInfo);
    QCoro::Task<bool> relayAside();
    // Stops the tunnel's core; when the stop raises, it is stopped at once (nothing of it may
    // outlive the step). The line about it goes out at info level with atInfo.
    QCoro::Task<> stopCoreStep(bool atInfo = false);
    // Puts back what a connect changed and ends Disconnected (Reconnecting when healing).
    QCoro::Task<> undoConnect(bool relayStopped, bool coreStarted, bool healing);
    // The connect steps up to the built configuration; a refusal code, or nothing when ready.
    QCoro::Task<std::optional<int>> prepareConnect(bool storeStartTime);
    QCoro::Task<std::optional<int>> fetchNode(const QString &nodeNo, ServerEntity *node);
    QCoro::Task<> buildConfig(const ServerEntity &node, bool storeStartTime);

    // Watching and healing (app_model_heal.cpp).
    void startWatching();
    void stopWatching();
    void healthTick();
    QCoro::Task<> checkNode();
    QCoro::Task<int> healSteps();
    QCoro::Task<bool> failOverToFastest();
    QCoro::Task<> giveUp(int code);
    QCoro::Task<bool> measureNode();
    void onOfflineChanged(bool offline, const QString &why);
    void onWoke(const QString &why);

    ProxyService *m_relay;
    std::unique_ptr<TunnelPorts> m_ports;
    State m_state = State::Disconnected;
    // Held from a connect's start until the tunnel is down again: one tunnel per profile.
    std::unique_ptr<QLockFile> m_tunnelLock;
    QString m_ipcn;
    Config m_config;
    QPointer<CoreWorker> m_worker;
    TrafficMeter *m_traffic = nullptr;
    SystemProxySwitch *m_systemProxy = nullptr;
    // The live connection list for qel-cli while the tunnel is up.
    ConnectionsServer *m_connections = nullptr;
    NodeChooser m_nodeChooser;

    // The queue: the next step, the requests it serves, and those of the running step.
    Step m_next = Step::None;
    QString m_nextWhy;
    std::vector<std::shared_ptr<Ticket>> m_nextTickets;
    std::vector<std::shared_ptr<Ticket>> m_runningTickets;
    bool m_running = false;
    bool m_wantUp = false; // the user's latest wish
    int m_lastCode = 0;
    bool m_relayUp = true; // the relay runs (started at launch)
    bool m_exitAsked = false;
    bool m_exitDone = false;
    quint64 m_exitTimer = 0;
    std::vector<std::shared_ptr<Ticket>> m_exitTickets;
    std::coroutine_handle<> m_sleeper;
    quint64 m_sleepTimer = 0;
    QString m_healReason;

    bool m_autoReconnect = false;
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
    NetworkWatch *m_network = nullptr;
};
