#include "app_model.h"

#include <QDir>
#include <QFileInfo>

#include "backend/app_settings.h"
#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "core_ready.h"
#include "core_worker.h"
#include "fenwor_ffi/config_builder.h"
#include "plain_fetch.h"
#include "proxy_service.h"
#include "routing_lists.h"
#include "server_entity.h"
#include "server_service.h"
#include "server_model.h"
#include "platform/system_proxy.h"
#include "system_proxy_switch.h"
#include "network_watch.h"
#include "traffic_meter.h"
#include "user_rules.h"
#include "connections_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

namespace {

void log(const QString &line)
{
    qCDebug(lcTunnel).noquote() << line;
}

std::optional<quint16> parsePort(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// A stored list text, or the built-in one when nothing is stored.
QCoro::Task<QString> storedOr(const QString &key, QString (*builtin)())
{
    const auto stored = co_await SharedPreferencesUtil::getInstance().getString(key);
    co_return stored ? *stored : builtin();
}

// The longest wait for a core instance to listen after its start, or to end after its stop.
constexpr int kCorePauseMs = 1000;

// Where the tunnel listens, for the desktop's proxy setting.
QString tunnelHost()
{
    return QStringLiteral("127.0.0.1");
}

QString hostOf(const QString &url)
{
    return QUrl(url).host();
}

// The profile's tunnel lock: held by the process whose tunnel runs, as long as it runs; the lock
// of a process that is gone is taken over.
std::unique_ptr<QLockFile> tunnelLock()
{
    const QString dir = QFileInfo(SharedPreferencesUtil::getInstance().filePath()).path();
    QDir().mkpath(dir);
    auto lock = std::make_unique<QLockFile>(QDir(dir).filePath(QStringLiteral("tunnel.lock")));
    lock->setStaleLockTime(0);
    return lock;
}

} // namespace

bool AppModel::tunnelRunsElsewhere()
{
    const auto lock = tunnelLock();
    if (!lock->tryLock(0))
        return true;
    lock->unlock();
    return false;
}

QString ConnectResult::message(int code)
{
    switch (code) {
    case NoNode:
        return QStringLiteral("你还没有选择节点");
    case ConnectFailed:
        return QStringLiteral("节点连接失败");
    case CoreFailed:
        return QStringLiteral("节点代理连接失败");
    case NetTestFailed:
        return QStringLiteral("代理节点网络不畅");
    case NodeRefused:
        return QStringLiteral("节点不可用");
    // The plan refusals name their cause wherever the user connects from.
    case NodeRefused10504:
        return QStringLiteral("套餐流量已用完");
    case NodeRefused10502:
        return QStringLiteral("套餐已过期");
    case LoginInvalid:
        return QStringLiteral("登录失效，请重新登录");
    case TunnelElsewhere:
        return QStringLiteral("Qel 已在另一个窗口或 qel-cli 中连接，请先在那里断开");
    case NodeUnreachable:
        return QStringLiteral("节点无响应");
    default:
        return {};
    }
}

AppModel::AppModel(ProxyService *relay, QObject *parent)
    : QObject(parent), m_relay(relay), m_traffic(new TrafficMeter(TUNNEL_RUNTIME_ID, this)),
      m_systemProxy(new SystemProxySwitch(SystemProxy::create(), this)),
      m_connections(new ConnectionsServer(TUNNEL_RUNTIME_ID, this)), m_network(new NetworkWatch(this))
{
    m_clock.start();
    m_healthTimer.setInterval(1000);
    connect(&m_healthTimer, &QTimer::timeout, this, &AppModel::healthTick);
    connect(m_network, &NetworkWatch::offlineChanged, this, &AppModel::onOfflineChanged);
    connect(m_network, &NetworkWatch::woke, this, [this](qint64 jumpedMs) {
        onWoke(QStringLiteral("woke from sleep: the clock jumped %1 s").arg(jumpedMs / 1000));
    });
    connect(m_network, &NetworkWatch::resumed, this,
            [this] { onWoke(QStringLiteral("woke from sleep: the system says it resumed")); });
    if (!tunnelRunsElsewhere())
        QCoro::connect(m_systemProxy->restoreLeftover(), this, [] {});
    m_traffic->setSnapshotPath(TrafficMeter::defaultSnapshotPath());
    General g;
    g.loglevel = QStringLiteral("info");
    g.socksInterface = QStringLiteral("127.0.0.1");
    g.socksPort = kTunnelSocksPort;
    g.routingDomainResolve = true;
    m_config.general = g;
    m_config.rules = QList<Rule>{};
}

void AppModel::getStatus()
{
    // status, shownStatus and isCollecting all follow the one state: nothing to copy.
}

void AppModel::setConfigProxies()
{
    log(QStringLiteral("--------loadPreference vpn--------"));
}

void AppModel::stopTunnelCore()
{
    m_stopHealing = true;
    emit healWake();
    stopWatching();
    m_traffic->stop();
    m_systemProxy->releaseNow();
    try {
        CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
    } catch (const std::exception &e) {
        log(QStringLiteral("stop tunnel error:") + QString::fromUtf8(e.what()));
    }
    m_tunnelLock.reset();
}

QString AppModel::stateName(State state)
{
    switch (state) {
    case State::Disconnected:
        return QStringLiteral("disconnected");
    case State::Connecting:
        return QStringLiteral("connecting");
    case State::Reconnecting:
        return QStringLiteral("reconnecting");
    case State::Connected:
        return QStringLiteral("connected");
    case State::Disconnecting:
        return QStringLiteral("disconnecting");
    }
    return {};
}

void AppModel::setState(State next, const QString &reason)
{
    if (next == m_state)
        return;
    const State from = m_state;
    m_state = next;
    // At info level, with its reason: a user's log tells what happened to the connection.
    qCInfo(lcTunnel).noquote() << QStringLiteral("state: ") + stateName(from) + QStringLiteral(" -> ") + stateName(next)
                                      + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')'));
    // Figures while the core runs: from the moment the tunnel is up until it is down.
    if (next == State::Connected && !m_traffic->running())
        m_traffic->start();
    else if (next == State::Disconnected && m_traffic->running())
        m_traffic->stop();
    if (next == State::Connected)
        m_connections->start();
    else if (next == State::Disconnected)
        m_connections->stop();
    if (next == State::Disconnected) {
        m_tunnelLock.reset();
        stopWatching();
    } else if (next == State::Connected && m_autoReconnect) {
        startWatching();
    }
    emit changed();
    emit stateChanged(from, next);
}

QString AppModel::redactedConfigText() const
{
    return redactedText(m_config);
}

QCoro::Task<> AppModel::waitIdle()
{
    QPointer<AppModel> self(this);
    while (self && isCollecting())
        co_await qCoro(this, &AppModel::changed);
}

QCoro::Task<bool> AppModel::bringDown()
{
    constexpr int kDisconnectAttempts = 3;
    QPointer<AppModel> self(this);
    int attempts = 0;
    while (self) {
        if (isCollecting()) {
            // A toggle runs: its end is the next change that finds it finished.
            co_await qCoro(this, &AppModel::changed);
            continue;
        }
        if (!status())
            co_return true;
        if (attempts++ == kDisconnectAttempts)
            co_return false;
        log(QStringLiteral("close vpn"));
        co_await togglePowerButton();
    }
    co_return true; // the controller is gone, and its tunnel with it
}

QCoro::Task<int> AppModel::togglePowerButton()
{
    log(QStringLiteral("----------togglePowerButton isCollecting:") + boolText(isCollecting()));
    if (isCollecting())
        co_return ConnectResult::Busy;
    // A user's disconnect wins over a reconnection in progress.
    if (m_state == State::Reconnecting)
        co_await stopHealing();
    if (isCollecting())
        co_return ConnectResult::Busy;
    if (status())
        co_return co_await disconnectSteps(false);
    co_return co_await connectSteps();
}

QCoro::Task<int> AppModel::reconnect()
{
    log(QStringLiteral("----------reconnect isCollecting:") + boolText(isCollecting()));
    if (isCollecting())
        co_return ConnectResult::Busy;
    if (m_state == State::Reconnecting)
        co_await stopHealing();
    if (isCollecting())
        co_return ConnectResult::Busy;
    if (status()) {
        const int down = co_await disconnectSteps(true);
        if (down != ConnectResult::Ok)
            co_return down;
    }
    // Nothing was awaited since the disconnect ended, so no other toggle can have begun.
    co_return co_await connectSteps();
}

QCoro::Task<int> AppModel::connectSteps()
{
    QPointer<AppModel> self(this);
    const bool healing = m_healing;
    if (!healing) {
        // Two programs on one profile would fight over the tunnel's port, the relay's and the
        // desktop's proxy setting: the one that holds the profile's tunnel lock runs the tunnel.
        auto lock = tunnelLock();
        if (!lock->tryLock(0)) {
            log(QStringLiteral("another program on this profile runs the tunnel; connect refused"));
            co_return ConnectResult::TunnelElsewhere;
        }
        m_tunnelLock = std::move(lock);
        setState(State::Connecting, QStringLiteral("connect asked for"));
        m_autoReconnect = (co_await SharedPreferencesUtil::getInstance().getInt(kAutoReconnectKey)).value_or(1) != 0;
        if (!self)
            co_return ConnectResult::CoreFailed;
        log(QStringLiteral("automatic reconnection: ") + boolText(m_autoReconnect));
    }

    bool relayStopped = false;
    bool coreStarted = false;
    QString failure;
    try {
        if (const std::optional<int> refused = co_await prepareConnect(!healing)) {
            if (self)
                co_await undoConnect(false, false);
            co_return *refused;
        }
        if (!self)
            co_return ConnectResult::CoreFailed;
        if (healing) {
            // The tunnel's core is restarted only for a node that answers.
            if (!co_await nodeAnswers()) {
                co_return self ? ConnectResult::NodeUnreachable : ConnectResult::CoreFailed;
            }
            if (!self || m_stopHealing)
                co_return ConnectResult::CoreFailed;
            co_await CoreBridge::stopCoreAsync(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
            if (!self)
                co_return ConnectResult::CoreFailed;
        }
        co_await waitForPreviousCore();

        try {
            co_await m_relay->stopProxy();
        } catch (const std::exception &e) {
            log(QStringLiteral("----------togglePowerButton relay stop error:") + QString::fromUtf8(e.what()));
        }
        relayStopped = true;
        qel::setApiProxyPort(qel::kTunnelProxyPort);

        log(QStringLiteral("----------togglePowerButton proxy config:") + redactedConfigText());
        const bool portHeld = co_await portListening(tunnelHost(), quint16(kTunnelSocksPort));
        if (!self)
            co_return ConnectResult::CoreFailed;
        coreStarted = true;
        m_worker = co_await CoreBridge::startCoreWorker(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID,
                                                        m_config.toString().toUtf8());
        if (!self)
            co_return ConnectResult::CoreFailed;
        log(QStringLiteral("----------togglePowerButton back"));
        co_await waitForCoreListening(m_worker, tunnelHost(), quint16(kTunnelSocksPort), portHeld, kCorePauseMs);
        if (!self)
            co_return ConnectResult::CoreFailed;
        // A running core blocks in its start call: one that has returned refused its text or
        // its port, and nothing listens.
        if (!m_worker || m_worker->result().has_value())
            failure = QStringLiteral("----------togglePowerButton core ended at start");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return ConnectResult::CoreFailed;
    if (!failure.isEmpty()) {
        log(failure);
        co_await undoConnect(relayStopped, coreStarted);
        co_return ConnectResult::CoreFailed;
    }

    log(QStringLiteral("----------togglePowerButton end"));
    setState(State::Connected, healing ? QStringLiteral("reconnected: the core runs with node ") + m_nodeNo
                                       : QStringLiteral("the core runs with node ") + m_nodeNo);
    co_await m_systemProxy->engage(tunnelHost(), quint16(kTunnelSocksPort));
    if (!self || healing)
        co_return ConnectResult::Ok;
    log(QStringLiteral("status: ") + boolText(status()));
    log(QStringLiteral("over0000.."));
    log(QStringLiteral("over.."));

    try {
        const auto netTest = co_await SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_NET_TEST"));
        log(QStringLiteral("====netTest:") + (netTest ? QString::number(*netTest) : QStringLiteral("null")));
        if (netTest == 1) {
            co_await waitForCoreListening(m_worker, tunnelHost(), quint16(kTunnelSocksPort), false, kCorePauseMs);
            if (self && status())
                co_return co_await testNodeForDesk();
        }
    } catch (const std::exception &e) {
        log(QStringLiteral("testNodeForDesk error:") + QString::fromUtf8(e.what()));
    }
    co_return ConnectResult::Ok;
}

QCoro::Task<> AppModel::undoConnect(bool relayStopped, bool coreStarted)
{
    QPointer<AppModel> self(this);
    if (coreStarted) {
        try {
            co_await CoreBridge::stopCoreAsync(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
        } catch (const std::exception &e) {
            log(QStringLiteral("stop tunnel error:") + QString::fromUtf8(e.what()));
        }
    }
    if (relayStopped) {
        try {
            co_await m_relay->setProxy();
        } catch (const std::exception &e) {
            // The home view's relay check starts it again later.
            log(QStringLiteral("----------togglePowerButton relay start error:") + QString::fromUtf8(e.what()));
        }
    }
    qel::setApiProxyPort(qel::kRelayProxyPort);
    // A failed reconnection attempt stays Reconnecting: its loop decides what comes next.
    if (self && !m_healing)
        setState(State::Disconnected, QStringLiteral("the connect did not complete"));
}

QCoro::Task<int> AppModel::disconnectSteps(bool thenConnect)
{
    QPointer<AppModel> self(this);
    setState(State::Disconnecting, QStringLiteral("disconnect asked for"));
    log(QStringLiteral("----------togglePowerButton disconnect"));
    // Applications stop using the port before it closes.
    co_await m_systemProxy->release();
    if (!self)
        co_return ConnectResult::CoreFailed;
    bool relayStarted = false;
    try {
        co_await m_relay->setProxy();
        relayStarted = true;
    } catch (const std::exception &e) {
        // The tunnel still goes down; the relay check starts the relay again later.
        log(QStringLiteral("----------togglePowerButton relay start error:") + QString::fromUtf8(e.what()));
    }
    qel::setApiProxyPort(qel::kRelayProxyPort);
    log(QStringLiteral("----------togglePowerButton disconnect .."));
    if (!self)
        co_return ConnectResult::CoreFailed;
    log(QStringLiteral("----------togglePowerButton proxy config:") + redactedConfigText());

    QString failure;
    try {
        co_await CoreBridge::stopCoreAsync(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        // The tunnel still runs: give it back its place.
        log(failure);
        if (relayStarted) {
            try {
                co_await m_relay->stopProxy();
            } catch (const std::exception &e) {
                log(QStringLiteral("----------togglePowerButton relay stop error:") + QString::fromUtf8(e.what()));
            }
        }
        qel::setApiProxyPort(qel::kTunnelProxyPort);
        if (self) {
            setState(State::Connected, QStringLiteral("the core could not be stopped"));
            co_await m_systemProxy->engage(tunnelHost(), quint16(kTunnelSocksPort));
        }
        co_return ConnectResult::CoreFailed;
    }

    log(QStringLiteral("----------togglePowerButton back"));
    {
        // The tunnel's instance has ended and the relay listens again, within the old pause.
        QElapsedTimer pause;
        pause.start();
        co_await waitForCoreEnded(m_worker, kCorePauseMs);
        if (self && relayStarted)
            co_await m_relay->waitUntilListening(int(std::max<qint64>(0, kCorePauseMs - pause.elapsed())));
    }
    if (!self)
        co_return ConnectResult::CoreFailed;
    log(QStringLiteral("----------togglePowerButton end"));
    setState(State::Disconnected, QStringLiteral("the core stopped"));
    log(QStringLiteral("status: ") + boolText(status()));
    log(QStringLiteral("over0000.."));
    log(QStringLiteral("over.."));
    if (thenConnect)
        co_return ConnectResult::Ok;

    try {
        const auto netTest = co_await SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_NET_TEST"));
        log(QStringLiteral("====netTest:") + (netTest ? QString::number(*netTest) : QStringLiteral("null")));
    } catch (const std::exception &e) {
        log(QStringLiteral("testNodeForDesk error:") + QString::fromUtf8(e.what()));
    }
    co_return ConnectResult::Ok;
}

QCoro::Task<> AppModel::waitForPreviousCore()
{
    // A stop is asynchronous in the core's thread; at most five seconds, then the start tells.
    QPointer<AppModel> self(this);
    for (int i = 0; i < 100 && self && m_worker && !m_worker->result().has_value(); ++i)
        co_await qel::sleepMs(50);
}

QCoro::Task<std::optional<int>> AppModel::prepareConnect(bool storeStartTime)
{
    auto &store = SharedPreferencesUtil::getInstance();
    // More than four bound devices means the session was taken over: sign in again.
    auto devices = co_await store.getInt(QStringLiteral("QEL_NUM_DEVICES"));
    if (!devices) {
        co_await store.setInt(QStringLiteral("QEL_NUM_DEVICES"), 1);
        devices = 1;
    }
    if (*devices > 4) {
        log(QStringLiteral("----------togglePowerButton devices:") + QString::number(*devices));
        co_return ConnectResult::LoginInvalid;
    }

    log(QStringLiteral("----------togglePowerButton nodedata"));
    // 自动选择: the fastest node becomes the selection first (a reconnection keeps its node;
    // its failover chooses).
    if (!m_healing)
        co_await ServerModel::chooseFastestIfAuto();
    QVariantMap stored;
    try {
        stored = co_await store.getMap(QStringLiteral("QEL_SELECT_SERVER"));
    } catch (const std::exception &e) {
        log(QStringLiteral("----------togglePowerButton nodedata error:") + QString::fromUtf8(e.what()));
    }
    if (stored.isEmpty()) {
        co_return ConnectResult::NoNode;
    }
    log(QStringLiteral("----------togglePowerButton connect"));
    ServerEntity selected;
    try {
        selected = ServerEntity::fromMap(stored);
    } catch (const std::exception &e) {
        log(QStringLiteral("----------togglePowerButton nodedata error:") + QString::fromUtf8(e.what()));
        co_return ConnectResult::NoNode;
    }

    ServerEntity node;
    const std::optional<int> refused = co_await fetchNode(selected.nodeNo, &node);
    if (refused)
        co_return refused;

    log(QStringLiteral("=========serverConnectNode: ") + node.toString());
    try {
        co_await buildConfig(node, storeStartTime);
    } catch (const std::exception &e) {
        // A configuration that cannot be built (a store read that fails, a node value the text
        // cannot carry) starts nothing: a core without this node's rules would send everything
        // direct while the window says connected. The message never holds a value.
        log(QStringLiteral("----------ping error") + QString::fromUtf8(e.what()));
        co_return ConnectResult::CoreFailed;
    }
    co_return std::nullopt;
}

QCoro::Task<int> AppModel::buildConfigOnly()
{
    const std::optional<int> refused = co_await prepareConnect(false);
    co_return refused.value_or(ConnectResult::Ok);
}

QCoro::Task<std::optional<int>> AppModel::fetchNode(const QString &nodeNo, ServerEntity *node)
{
    ServerService service;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            HttpParams params;
            params.set(QStringLiteral("nodeNo"), nodeNo);
            const ServerEntity answer = co_await service.serverConnect(params);
            switch (answer.id) {
            case -4:
            case -3:
            case -2:
            case -1:
                log(QStringLiteral("----------togglePowerButton connect error:") + answer.name);
                co_return answer.id == -4   ? ConnectResult::LoginInvalid
                          : answer.id == -3 ? ConnectResult::NodeRefused10502
                          : answer.id == -2 ? ConnectResult::NodeRefused10504
                                            : ConnectResult::NodeRefused;
            default:
                *node = answer;
                co_return std::nullopt;
            }
        } catch (const std::exception &e) {
            log(QStringLiteral("----------togglePowerButton connect error:") + QString::fromUtf8(e.what()));
        }
    }
    co_return ConnectResult::ConnectFailed;
}

QCoro::Task<> AppModel::buildConfig(const ServerEntity &node, bool storeStartTime)
{
    auto &store = SharedPreferencesUtil::getInstance();
    const AppSettings &settings = AppSettings::instance();

    TunnelInputs in;
    in.address = node.host.value_or(QStringLiteral("null"));
    in.port = node.port.value_or(QStringLiteral("null"));
    in.sni = node.sni;
    in.password = node.nodePwd;
    const bool inChinaStored = (co_await store.getBool(QStringLiteral("QEL_IS_CNIP"))).value_or(true);
    if (inChinaStored) {
        log(QStringLiteral("I am in China"));
    } else {
        in.address = node.foreignHost;
        in.port = node.foreignPort;
        in.sni = node.foreignSni;
    }
    in.wsPath = settings.wsPath;
    // Built aside and taken over whole, so a failure leaves the last configuration as it was.
    Config config = m_config;
    config.general->dnsServer = QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};

    log(QStringLiteral("----------togglePowerButton time"));
    if (storeStartTime)
        co_await store.setInt(QStringLiteral("QEL_VPN_START_TIME"), QDateTime::currentSecsSinceEpoch());
    const QList<Proxy> proxies = tunnelProxies(in);
    log(QStringLiteral("----------togglePowerButton config"));
    const QList<ProxyGroup> groups = fallbackGroups();

    const qint64 mode = (co_await store.getInt(QStringLiteral("QEL_GLOBAL_MODE"))).value_or(0);
    log(QStringLiteral("-----------mode :") + QString::number(mode));
    in.mainlandRules = mode == 0 && inChinaStored;
    if (in.mainlandRules) {
        QString ipcn = (co_await store.getString(QStringLiteral("QEL_IPCN"))).value_or(QString());
        if (!ipcn.isEmpty())
            log(QStringLiteral("-----------ipcn len:") + QString::number(ipcn.size()));
        else
            ipcn = RoutingLists::builtinIpcn();
        in.cidrList = ipcn;
        const QString cnDomains = co_await storedOr(QStringLiteral("QEL_CN_DOMAINS"), &RoutingLists::builtinCnDomains);
        log(QStringLiteral("cnDomains:") + cnDomains);
        in.cnDomains = cnDomains.split(QLatin1Char(';'));
        const QString cnKeys = co_await storedOr(QStringLiteral("QEL_CN_DOMAIN_KEYS"), &RoutingLists::builtinCnDomainKeys);
        log(QStringLiteral("cnDomainKeys:") + cnKeys);
        in.cnKeywords = cnKeys.split(QLatin1Char(';'));
    }
    in.myIpDomains = {hostOf(settings.myIpPrimaryUrl), hostOf(settings.myIpFallbackUrl)};
    in.osDomains = (co_await storedOr(QStringLiteral("QEL_OS_DOMAINS"), &RoutingLists::builtinOsDomains)).split(QLatin1Char(';'));
    in.osKeywords = (co_await storedOr(QStringLiteral("QEL_OS_DOMAIN_KEYS"), &RoutingLists::builtinOsDomainKeys)).split(QLatin1Char(';'));
    in.userRules = UserRules::toConfigRules(co_await UserRules::load());
    if (!in.userRules.isEmpty())
        log(QStringLiteral("user rules: ") + QString::number(in.userRules.size()));

    config.rules = tunnelRules(in);
    config.proxies = proxies;
    config.proxyGroups = groups;
    m_config = config;
    m_nodeNo = node.nodeNo;
    m_nodeTarget.reset();
    if (const std::optional<quint16> port = parsePort(in.port))
        m_nodeTarget = NodeLatency::Target{in.address, *port, in.sni};
    if (in.mainlandRules)
        m_ipcn = in.cidrList;
}

QCoro::Task<int> AppModel::testNodeForDesk()
{
    log(QStringLiteral("test begin."));
    try {
        FetchOptions options;
        options.route = NetworkAccess::Route::Tunnel;
        const FetchResult r = co_await plainFetch(QUrl(AppSettings::instance().searchEnginePage), options);
        const auto text = strictUtf8(r.body);
        if (!text) {
            // Bytes came back through the tunnel: traffic flows even if the page is not text.
            log(QStringLiteral("e=the answer is not UTF-8 text"));
            co_return ConnectResult::Ok;
        }
        log(*text);
        if (text->contains(QLatin1String("html"))) {
            log(QStringLiteral("====节点网络通畅"));
            co_return ConnectResult::Ok;
        }
        co_return ConnectResult::NetTestFailed;
    } catch (const std::exception &e) {
        log(QStringLiteral("e=") + QString::fromUtf8(e.what()));
    }
    co_return ConnectResult::NetTestFailed;
}

CoreWorker *AppModel::coreWorker() const
{
    return m_worker;
}
