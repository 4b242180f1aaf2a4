/*
 * Feeds the user centre from the shared user, tunnel and server models, and acts on its menu,
 * dialogs and sign-out. A change in one of those models runs resolve(), which updates the tunnel
 * state and emits changed(); the account texts are worked out from the user model at each read.
 * Menu links go through onJumpUrl(), which opens a screen, a sign-in dialog or a toast. Signing
 * out runs from askSignOut() over confirmSignOut() to onLogoutTapWithContext(), which empties the
 * session only after the tunnel is down.
 */
#include "user_center.h"

#include "account/user_entity.h"
#include "account/user_model.h"
#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "shell/sign_in_guards.h"
#include "tunnel/app_model.h"
#include "tunnel/server_model.h"

#include "shell/url_launcher.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace {

// A disconnect that does not take is tried again this often before signing out is given up.

QVariantMap entry(const char *title, const char *url, const char *icon)
{
    // Titles hold Chinese text and need UTF-8; links and icon names are plain ASCII, for which
    // Latin-1 is enough.
    return {{QStringLiteral("title"), QString::fromUtf8(title)},
            {QStringLiteral("url"), QString::fromLatin1(url)},
            {QStringLiteral("icon"), QStringLiteral("qrc:/qt/qml/Qel/assets/") + QString::fromLatin1(icon)}};
}

// The owner is the context of the connection, not the owner of the task: a waiting coroutine goes
// on after the owner is destroyed and has to check for that itself.
template<typename Owner>
void startDetached(QCoro::Task<> &&task, Owner *owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

void toastError(const QString &text)
{
    AppTool::showTopToast(text, true);
}

} // namespace

UserCenterModel::UserCenterModel(QObject *parent) : QObject(parent)
{
    // Each link must match a branch of onJumpUrl() letter for letter; one without a branch is only
    // logged.
    m_entries = {
        entry("我的订单", "Qel://myOrder", "order.png"),
        entry("优惠券", "Qel://myCoupon", "coupon.png"),
        entry("防丢失二维码", "Qel://antiLost", "avoid.png"),
        entry("免费使用", "Qel://freeuse", "free.png"),
        entry("帮助中心", "Qel://help", "help_center.png"),
        entry("官网下载", "Qel://download", "download.png"),
        entry("关于我们", "Qel://about", "about.png"),
        entry("设置", "Qel://setting", "setting.png"),
    };
    const SharedModels &models = SharedModels::instance();
    // Each shared model may be null, and its connection is then skipped. A model set later is not
    // picked up, as this runs once.
    if (models.userModel)
        connect(models.userModel, &UserModel::changed, this, &UserCenterModel::resolve);
    if (models.appModel)
        connect(models.appModel, &AppModel::changed, this, &UserCenterModel::resolve);
    if (models.serverModel)
        connect(models.serverModel, &ServerModel::configEntityChanged, this, &UserCenterModel::resolve);
    // Sets the tunnel state for the first time, without waiting for a model to change.
    resolve();
}

void UserCenterModel::resolve()
{
    const AppModel *app = SharedModels::instance().appModel;
    m_connected = app && app->status();
    // Emitted even when m_connected stays the same, because the login state or the record may have
    // changed instead.
    emit changed();
}

namespace {

std::optional<UserEntity> currentRecord()
{
    const UserModel *user = SharedModels::instance().userModel;
    // A missing model and a missing record both give an empty optional, so callers have one case
    // to handle.
    return user ? user->userInfo() : std::nullopt;
}

} // namespace

bool UserCenterModel::isLogin() const
{
    const UserModel *user = SharedModels::instance().userModel;
    return user && user->isLogin();
}

QString UserCenterModel::email() const
{
    const auto record = currentRecord();
    return record ? record->email : QString();
}

QString UserCenterModel::memberLine() const
{
    const auto record = currentRecord();
    // Level 0 counts only when there is a record. Without one the line is the expiry label with
    // nothing after it, and memberAction() offers the renewal.
    if (record && record->level == 0)
        return QStringLiteral("还未加入会员");
    return QStringLiteral("会员到期：") + (record ? record->setMealExpiredTime : QString());
}

QString UserCenterModel::memberAction() const
{
    const auto record = currentRecord();
    return record && record->level == 0 ? QStringLiteral("购买") : QStringLiteral("续期");
}

void UserCenterModel::setDialogs(bool signIn, bool signOut)
{
    // Both flags change in one step and give one signal. Callers here pass at most one true, so
    // opening one dialog closes the other.
    if (m_signInDialogOpen == signIn && m_signOutDialogOpen == signOut)
        return;
    m_signInDialogOpen = signIn;
    m_signOutDialogOpen = signOut;
    emit dialogsChanged();
}

void UserCenterModel::onJumpUrl(const QString &link)
{
    NavigatorUtil *nav = NavigatorUtil::instance();
    const ServerModel *servers = SharedModels::instance().serverModel;
    // A missing server model is treated like a configuration that has not arrived.
    const std::optional<ConfigEntity> config = servers ? servers->configEntity() : std::nullopt;

    if (link == QLatin1String("Qel://myOrder")) {
        // Signed out, the press opens the sign-in dialog instead of the screen; the coupon and
        // free-use entries do the same.
        isLogin() ? nav->goMyOrder() : setDialogs(true, false);
    } else if (link == QLatin1String("Qel://myCoupon")) {
        isLogin() ? nav->goMyCoupon() : setDialogs(true, false);
    } else if (link == QLatin1String("Qel://antiLost")) {
        nav->goAntiLost();
    } else if (link == QLatin1String("Qel://freeuse")) {
        if (isLogin())
            startDetached(openFreeUse(), this);
        else
            setDialogs(true, false);
    } else if (link == QLatin1String("Qel://help")) {
        // The help screen shows the configuration's page; without a configuration there is
        // nothing to show yet.
        if (!config)
            toastError(QStringLiteral("配置信息未获取，请稍后再试"));
        else
            nav->goHelp(config->commonProblem);
    } else if (link == QLatin1String("Qel://download")) {
        // Two causes have their own toast: no configuration yet, or a configuration with an empty
        // website address.
        if (!config)
            toastError(QStringLiteral("配置信息未获取，请稍后再试"));
        else if (config->websiteUrl.isEmpty())
            toastError(QStringLiteral("官网地址未获取，请稍后再试"));
        else
            UrlLauncher::instance()->openExternal(config->websiteUrl);
    } else if (link == QLatin1String("Qel://about")) {
        nav->goAbout();
    } else if (link == QLatin1String("Qel://setting")) {
        nav->goSetting();
    } else {
        qCDebug(lcAccount).noquote() << "unknown link:" << link;
    }
}

QCoro::Task<> UserCenterModel::openFreeUse()
{
    QPointer<UserCenterModel> self(this);
    // The stored record, not the one in memory: it is what the last refresh wrote.
    QString link;
    // If the stored record cannot be read, the link stays empty and the screen opens all the same.
    try {
        link = UserEntity::fromMap(co_await SharedPreferencesUtil::getInstance().getMap(QStringLiteral("QEL_USER_INFO")))
                   .invitationPageLink;
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "freeuse: the stored record cannot be read:" << e.what();
    }
    if (!self)
        co_return;
    NavigatorUtil::instance()->goFreeUse(link);
}

void UserCenterModel::openLogin()
{
    setDialogs(false, false);
    NavigatorUtil::instance()->goLogin();
}

void UserCenterModel::openPlan()
{
    SignInGuards::instance()->forPlan();
}

void UserCenterModel::askSignOut()
{
    if (isLogin() && !m_signingOut)
        setDialogs(false, true);
}

void UserCenterModel::confirmSignOut()
{
    setDialogs(false, false);
    // The flow sets m_signingOut before its first wait, so confirming again during a sign-out only
    // closes the dialog.
    if (!m_signingOut)
        startDetached(onLogoutTapWithContext(), this);
}

void UserCenterModel::closeDialogs()
{
    setDialogs(false, false);
}

QCoro::Task<bool> UserCenterModel::bringTunnelDown(AppModel *app)
{
    // With no controller the answer is true, so a missing one does not block the sign-out.
    QPointer<AppModel> model(app);
    if (!model)
        co_return true; // no controller, no tunnel
    co_return co_await model->bringDown();
}

QCoro::Task<> UserCenterModel::onLogoutTapWithContext()
{
    QPointer<UserCenterModel> self(this);
    qCDebug(lcAccount) << "onLogoutTap";
    const SharedModels &models = SharedModels::instance();
    // Tracked apart from self, because the sign-out has to finish even if this screen closes while
    // the tunnel goes down.
    QPointer<UserModel> user = models.userModel;
    m_signingOut = true;
    emit signingOutChanged();
    LoadingView::singleton()->show();

    // Starts false, so an exception counts as a tunnel that is still up and the session is kept.
    bool down = false;
    try {
        down = co_await bringTunnelDown(models.appModel);
    } catch (const std::exception &e) {
        qCDebug(lcAccount).noquote() << "logout error:" << e.what();
    }
    LoadingView::singleton()->dismiss();
    if (down) {
        // Runs before the check of self; only the flag and its signal below need the screen.
        if (user)
            user->logout();
    } else {
        // Emptying the store under a running tunnel would leave it up for nobody.
        qCDebug(lcAccount) << "logout error: the tunnel did not go down";
        toastError(QStringLiteral("断开连接失败，请稍后再退出"));
    }
    if (!self)
        co_return;
    m_signingOut = false;
    emit signingOutChanged();
}
