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

// Accepts 1 to 65535. "0", "65536" and the text "null", which buildConfig uses for a missing port,
// all give nullopt.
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
    // A stored empty text counts as stored and is returned as it is; the built-in list is for a
    // key that is absent.
    const auto stored = co_await SharedPreferencesUtil::getInstance().getString(key);
    co_return stored ? *stored : builtin();
}

QString hostOf(const QString &url)
{
    return QUrl(url).host();
}

} // namespace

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
    // Codes without a text of their own, Ok and Busy among them, give an empty string.
    default:
        return {};
    }
}

AppModel::AppModel(ProxyService *relay, QObject *parent)
    : AppModel(relay, nullptr, parent)
{
    m_traffic = new TrafficMeter(TUNNEL_RUNTIME_ID, this);
    m_systemProxy = new SystemProxySwitch(SystemProxy::create(), this);
    m_network = new NetworkWatch(this);
    m_connections = new ConnectionsServer(TUNNEL_RUNTIME_ID, this);
    m_ports = makeRealPorts(this);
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
}

AppModel::AppModel(ProxyService *relay, std::unique_ptr<TunnelPorts> ports, QObject *parent)
    : QObject(parent), m_relay(relay), m_ports(std::move(ports))
{
    m_clock.start();
    m_healthTimer.setInterval(1000);
    General g;
    g.loglevel = QStringLiteral("info");
    g.socksInterface = QStringLiteral("127.0.0.1");
    g.socksPort = kTunnelSocksPort;
    g.routingDomainResolve = true;
    m_config.general = g;
    m_config.rules = QList<Rule>{};
}

AppModel::~AppModel() = default;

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
    // Only what this process holds: a refused connect must not touch the tunnel (or the traffic
    // file) of the process that runs it.
    if (m_state == State::Disconnected && !m_tunnelLock)
        return;
    putBackNow(QStringLiteral("the tunnel is stopped at once"));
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
    // Figures and watching while the core runs: from the moment the tunnel is up until it is down.
    if (next == State::Connected) {
        m_ports->tunnelUp(true);
        if (m_connections)
            m_connections->start();
    } else if (next == State::Disconnected) {
        m_ports->tunnelUp(false);
        if (m_connections)
            m_connections->stop();
        m_ports->dropLock();
    }
    emit changed();
    emit stateChanged(from, next);
}

QString AppModel::redactedConfigText() const
{
    return redactedText(m_config);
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
    // 自动选择: the fastest node becomes the selection first (a reconnection, which stores no
    // new start time, keeps its node; its failover chooses).
    if (storeStartTime)
        co_await ServerModel::chooseFastestIfAuto();
    QVariantMap stored;
    try {
        stored = co_await nodeToConnect();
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

QCoro::Task<QVariantMap> AppModel::nodeToConnect()
{
    if (m_nodeChooser)
        co_return co_await m_nodeChooser();
    co_return co_await SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_SELECT_SERVER"));
}

QCoro::Task<int> AppModel::buildConfigOnly()
{
    const std::optional<int> refused = co_await prepareConnect(false);
    // Without a refusal the new m_config is in place, and neither the relay nor a core has been
    // touched.
    co_return refused.value_or(ConnectResult::Ok);
}

QCoro::Task<std::optional<int>> AppModel::fetchNode(const QString &nodeNo, ServerEntity *node)
{
    ServerService service;
    // The second round is for a request that threw. An answer that arrived is final, refusal or
    // not, and returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            HttpParams params;
            params.set(QStringLiteral("nodeNo"), nodeNo);
            const ServerEntity answer = co_await service.serverConnect(params);
            // The backend puts a refusal in the id, with its message in the name: -4 is an invalid
            // login, -3 gives NodeRefused10502, -2 gives NodeRefused10504 and -1 the general
            // refusal. Other ids are taken as a usable node.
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
        // Sends the request through the tunnel; over a direct line the page could load even with a
        // dead node.
        options.route = NetworkAccess::Route::Tunnel;
        const FetchResult r = co_await plainFetch(QUrl(AppSettings::instance().searchEnginePage), options);
        const auto text = strictUtf8(r.body);
        if (!text) {
            // Bytes came back through the tunnel: traffic flows even if the page is not text.
            log(QStringLiteral("e=the answer is not UTF-8 text"));
            co_return ConnectResult::Ok;
        }
        log(*text);
        // The match is case-sensitive and looks for the bare word. Text without it counts as a
        // failed test, as does a request that throws, whereas bytes that are not UTF-8 have
        // already passed above.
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
    // May be null, and a worker that already has a result stands for a core that has ended, so
    // callers should test both.
    return m_worker;
}
