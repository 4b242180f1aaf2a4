#include "app_services.h"
#include "shared_models.h"

#include "account/user_model.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "app_tool.h"
#include "screens/home_node.h"
#include "screens/upgrade_model.h"
#include "tunnel/app_model.h"
#include "tunnel/system_proxy_switch.h"
#include "tunnel/core_ready.h"
#include "tunnel/core_worker.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/status_text.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>

namespace {

// Sign-out takes the tunnel down first: this process's own, and it refuses while another
// process on the profile runs one (that tunnel is not this one's to stop).
QCoro::Task<bool> bringDownIfThere(QPointer<AppModel> app)
{
    if (app && !co_await app->bringDown())
        co_return false;
    co_return !AppModel::tunnelRunsElsewhere();
}

} // namespace

SharedModels &SharedModels::instance()
{
    static SharedModels models;
    return models;
}

void AppServices::createSharedModels(QQmlEngine *engine, QObject *owner)
{
    SharedModels &m = SharedModels::instance();
    if (m.appModel)
        return;
    m.proxyService = new ProxyService(owner);
    m.myIpModel = new MyIpModel(owner);
    m.serverModel = new ServerModel(owner);
    m.userModel = new UserModel(owner);
    m.appModel = new AppModel(m.proxyService, owner);
    // Every sign-out, whichever screen or answer starts it, takes the tunnel down first.
    m.userModel->setSignOutGuard([app = QPointer<AppModel>(m.appModel)] { return bringDownIfThere(app); });
    // A reconnection that moved to another node says so once, and the node sheet follows it;
    // one that the backend refused shows its message like a refused connect.
    QObject::connect(m.appModel, &AppModel::failedOver, owner, [servers = QPointer<ServerModel>(m.serverModel)](const QString &name) {
        AppTool::showTopToast(StatusText::failedOver(name), false);
        if (servers)
            QCoro::connect(servers->getSelectServer(), servers.data(), [] {});
    });
    QObject::connect(m.appModel, &AppModel::healEnded, owner, [](int code) { HomeReaction::showCode(code); });
    // Another program took the desktop's proxy over while connected: said once, not fought.
    QObject::connect(m.appModel->systemProxy(), &SystemProxySwitch::changedElsewhere, owner,
                     [] { AppTool::showTopToast(SystemProxySwitch::changedElsewhereText(), true); });
    UpgradeModel::setShared(new UpgradeModel(owner));
    if (engine) {
        QQmlContext *root = engine->rootContext();
        root->setContextProperty(QStringLiteral("appModel"), m.appModel);
        root->setContextProperty(QStringLiteral("myIpModel"), m.myIpModel);
        root->setContextProperty(QStringLiteral("serverModel"), m.serverModel);
        root->setContextProperty(QStringLiteral("userModel"), m.userModel);
        root->setContextProperty(QStringLiteral("upgradeModel"), UpgradeModel::shared());
    }
}

namespace {

QCoro::Task<> startRelayLogged(ProxyService *relay)
{
    try {
        co_await relay->setProxy();
    } catch (const std::exception &e) {
        // Nothing reports it at launch; the home view's relay check tries again.
        qCDebug(lcTunnel) << "relay start error:" << e.what();
    }
}

} // namespace

void AppServices::startRelay()
{
    if (ProxyService *relay = SharedModels::instance().proxyService)
        QCoro::connect(startRelayLogged(relay), relay, [] {});
}

QCoro::Task<> AppServices::refreshSession()
{
    if (UserModel *user = SharedModels::instance().userModel)
        co_await user->refreshData();
}

QCoro::Task<> AppServices::stopTunnelCore()
{
    if (AppModel *app = SharedModels::instance().appModel)
        co_await app->exit();
    else
        CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
    co_return;
}

QCoro::Task<> AppServices::stopRelayCore()
{
    if (ProxyService *relay = SharedModels::instance().proxyService)
        co_await relay->stopProxy();
    else
        CoreBridge::stopCore(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID);
}

QCoro::Task<> AppServices::waitForCoresEnded(int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    const AppModel *app = SharedModels::instance().appModel;
    const ProxyService *relay = SharedModels::instance().proxyService;
    const QPointer<CoreWorker> tunnel = app ? app->coreWorker() : nullptr;
    const QPointer<CoreWorker> relayWorker = relay ? relay->coreWorker() : nullptr;
    co_await waitForCoreEnded(tunnel, boundMs);
    co_await waitForCoreEnded(relayWorker, int(std::max<qint64>(0, boundMs - clock.elapsed())));
}

void AppServices::setBaseUrl(const QString &url)
{
    qel::setBaseUrl(url);
}

bool AppServices::isLogin() const
{
    const UserModel *user = SharedModels::instance().userModel;
    return user && user->isLogin();
}
