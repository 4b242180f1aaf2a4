/*
 * Drives the home view from two timers and the user's clicks. The check tick, every 3 seconds,
 * asks again for data the client still lacks, looks for updates and relays, and enforces the
 * plan's end; the status tick, every second, turns the connection controller's state into label,
 * time and rates. A click runs connectFlow(), which toggles the connection directly or stops at
 * the data-use notice, from where agreeFlow() carries on. The steps run as detached coroutines
 * that can outlive the view, so those that use members after a wait test a QPointer first.
 */
#include "home_widget.h"

#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "screens/home_node.h"
#include "screens/home_upgrade.h"
#include "screens/upgrade_model.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/privacy_page.h"
#include "shell/shared_models.h"
#include "shell/url_launcher.h"
#include "tunnel/app_model.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/status_text.h"
#include "tunnel/traffic_meter.h"

#include <QDateTime>
#include <qcoro/qcorotimer.h>

namespace {

// Text that does not fit this pattern parses to an invalid QDateTime, so isValid() has to be
// tested before comparing. The result is local time, like the currentDateTime() it is compared
// with.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Starts a background step; its own failures are handled inside it.
template<typename Owner>
void startDetached(QCoro::Task<> &&task, Owner *owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

// Runs a background step whose failure only needs a log line; the next tick retries it.
template<typename T>
QCoro::Task<> logged(QCoro::Task<T> task, const char *what)
{
    // The task is taken by value so that this coroutine's frame owns it across the wait. Only the
    // pointer of the log text is kept, so callers must pass something that outlives the step, such
    // as a string literal.
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << what << e.what();
    }
}

void toastError(const QString &text)
{
    AppTool::showTopToast(text, true);
}

} // namespace

HomeWidget::HomeWidget(QObject *parent) : QObject(parent), m_upgrade(new HomeUpgrade(this))
{
    m_checkTimer.setInterval(kCheckPeriodMs);
    m_statusTimer.setInterval(kStatusPeriodMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &HomeWidget::checkTick);
    connect(&m_statusTimer, &QTimer::timeout, this, &HomeWidget::statusTick);
    const SharedModels &models = SharedModels::instance();
    if (models.appModel) {
        connect(models.appModel, &AppModel::changed, this, &HomeWidget::stopLookChanged);
        // A change of the controller's state shows at once, not only at the next tick.
        connect(models.appModel, &AppModel::changed, this, [this] {
            // The timer is not active until startSteps() has finished, so earlier model changes do
            // not touch the label. Passing false leaves the blink alone, which keeps its rhythm
            // tied to the timer however often the model changes.
            if (m_statusTimer.isActive())
                startDetached(statusTickAsync(false), this);
        });
    }
    // A finished installer download is installed at the next change of a model the view uses.
    const auto hook = [this] { m_upgrade->dependencyChanged(); };
    if (models.appModel)
        connect(models.appModel, &AppModel::changed, this, hook);
    if (models.userModel)
        connect(models.userModel, &UserModel::changed, this, hook);
    if (UpgradeModel *upgrade = UpgradeModel::shared())
        connect(upgrade, &UpgradeModel::changed, this, hook);
    if (models.serverModel) {
        connect(models.serverModel, &ServerModel::configEntityChanged, this, hook);
        connect(models.serverModel, &ServerModel::nodesChanged, this, hook);
    }
}

HomeWidget::~HomeWidget()
{
    qCDebug(lcScreens) << "home view disposed";
    m_checkTimer.stop();
    m_statusTimer.stop();
}

bool HomeWidget::stopLook() const
{
    const AppModel *app = SharedModels::instance().appModel;
    return app && (app->status() || app->isCollecting());
}

void HomeWidget::start()
{
    // The view may call this more than once; a second run would reset the test switch and restart
    // the timers.
    if (m_started)
        return;
    m_started = true;
    startDetached(startSteps(), this);
}

QCoro::Task<> HomeWidget::startSteps()
{
    QPointer<HomeWidget> self(this);
    auto &store = SharedPreferencesUtil::getInstance();
    try {
        // The connection-test switch is off at every start.
        co_await store.setInt(QStringLiteral("QEL_NET_TEST"), 0);
        const auto mode = co_await store.getInt(QStringLiteral("QEL_GLOBAL_MODE"));
        // A first start stores the default 0, so later readers find a value. The label follows the
        // same rule: a missing mode or 0 gives modeLabel(false), a stored 1 gives modeLabel(true).
        if (!mode)
            co_await store.setInt(QStringLiteral("QEL_GLOBAL_MODE"), 0);
        if (!self)
            co_return;
        m_modeLabel = StatusText::modeLabel(mode.value_or(0) == 1);
        emit modeLabelChanged();
        qCDebug(lcScreens) << "mode:" << m_modeLabel;
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "home start:" << e.what();
    }
    if (!self)
        co_return;
    // Reached after a store failure too: the label then keeps its default, but the periodic checks
    // and the status display must still run.
    m_checkTimer.start();
    m_statusTimer.start();
}

void HomeWidget::connectClicked()
{
    startDetached(connectFlow(), this);
}

QCoro::Task<> HomeWidget::connectFlow()
{
    QPointer<HomeWidget> self(this);
    const SharedModels &models = SharedModels::instance();
    AppModel *app = models.appModel;
    UserModel *user = models.userModel;
    ServerModel *servers = models.serverModel;
    if (!app || !user || !servers)
        co_return;
    // While a connect or disconnect is in progress a further click does nothing.
    if (app->isCollecting())
        co_return;
    if (!user->isLogin()) {
        NavigatorUtil::instance()->goLogin();
        co_return;
    }

    // Runs in the background, so the expiry test below still works on the record already held, not
    // on the one being fetched.
    if (!app->status())
        startDetached(refreshUserRecord(), this);
    const QString end = user->userInfo() ? user->userInfo()->setMealExpiredTime : QString();
    // Without a stored end time there is nothing to judge here, and the click simply goes on.
    if (!end.isEmpty()) {
        const QDateTime endTime = QDateTime::fromString(end, kDateFormat);
        if (!endTime.isValid()) {
            toastError(QStringLiteral("[网络错误]用户信息获取失败"));
        } else if (endTime < QDateTime::currentDateTime() && app->status()) {
            toastError(QStringLiteral("套餐已过有效期."));
            QCoro::connect(app->request(AppModel::Request::PlanEnd), app, [](int) {});
            NavigatorUtil::instance()->goPlan();
        }
    }

    LoadingView::singleton()->show();
    // The list is normally there already, since the check tick fetches it too; this covers a click
    // that comes before it has arrived.
    if (!servers->serverEntityList()) {
        qCDebug(lcScreens) << "=======list begin";
        try {
            const bool loaded = co_await servers->getServerList();
            qCDebug(lcScreens) << "=======list value:" << loaded;
            // An answer of false is treated as a lost sign-in and leads to the login screen, while
            // an exception counts as a network error and leaves the user signed in.
            if (!loaded) {
                user->logout();
                qCDebug(lcScreens) << "toLogin";
                NavigatorUtil::instance()->goLogin();
                toastError(QStringLiteral("登录失效，请重新登录"));
            }
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "node list:" << e.what();
            toastError(QStringLiteral("[网络错误]节点信息获取失败"));
        }
    }
    // Comes before the test of self, because the loading view is a singleton: returning first
    // would leave it on screen after the home view has gone.
    LoadingView::singleton()->dismiss();
    if (!self)
        co_return;

    // Consent is needed only for connecting; with the tunnel up the click goes straight to the
    // toggle. m_agreeState starts false with each new view, and agreeFlow() continues from here
    // once the user agrees.
    if (!m_agreeState && !app->status()) {
        setNoticeShown(true);
        co_return;
    }
    co_await toggleAndReact();
}

QCoro::Task<> HomeWidget::toggleAndReact()
{
    QPointer<HomeWidget> self(this);
    AppModel *app = SharedModels::instance().appModel;
    if (!app)
        co_return;
    const int code = co_await app->togglePowerButton();
    // A connect can take long enough for the user to leave. Its result code is then dropped, so no
    // toast or login screen appears over another page.
    if (self)
        reactToCode(code);
}

void HomeWidget::reactToCode(int code)
{
    HomeReaction::showCode(code);
}

void HomeWidget::agreeAndContinue()
{
    startDetached(agreeFlow(), this);
}

QCoro::Task<> HomeWidget::agreeFlow()
{
    // Set before the toggle, so that later clicks in this view pass the consent test in
    // connectFlow() without showing the notice again.
    m_agreeState = true;
    emit agreeStateChanged();
    setNoticeShown(false);
    AppModel *app = SharedModels::instance().appModel;
    if (!app)
        co_return;
    // A failure here is only reported; the connect is still tried.
    try {
        app->setConfigProxies();
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "error:[网络错误]配置失败" << e.what();
        toastError(QStringLiteral("[网络错误]配置失败"));
    }
    co_await toggleAndReact();
}

void HomeWidget::dismissNotice()
{
    setNoticeShown(false);
}

void HomeWidget::openPrivacyPolicy()
{
    UrlLauncher::instance()->openExternal(
        PrivacyPageModel::sitePage(QStringLiteral("/protocol-private")).toString());
}

void HomeWidget::setNoticeShown(bool shown)
{
    // Signals only a real change, so closing a notice that is already closed causes no update in
    // QML.
    if (m_noticeShown == shown)
        return;
    m_noticeShown = shown;
    emit noticeShownChanged();
}

QCoro::Task<> HomeWidget::refreshUserRecord()
{
    // Clicks and the 3-second plan check both end up here; without this flag a slow answer would
    // let requests pile up.
    if (m_userRefreshRunning)
        co_return;
    m_userRefreshRunning = true;
    QPointer<HomeWidget> self(this);
    bool failed = false;
    try {
        const UserEntity record = co_await UserService().getUserInfo();
        // The model is looked up after the fetch and belongs to the program, so the new record is
        // stored even when the view has gone meanwhile.
        if (UserModel *user = SharedModels::instance().userModel)
            co_await user->setUserInfo(record);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "user record:" << e.what();
        failed = true;
    }
    // The toast waits until after this test, which is why the catch only notes the failure: a view
    // that has gone reports nothing.
    if (!self)
        co_return;
    m_userRefreshRunning = false;
    if (failed)
        toastError(QStringLiteral("[网络错误]用户信息获取失败"));
}

void HomeWidget::checkTick()
{
    const SharedModels &models = SharedModels::instance();
    // This and the fetches below repeat on each tick until their data has arrived, so a failed one
    // needs no retry logic of its own.
    if (models.myIpModel && models.myIpModel->serverNode().isEmpty()) {
        startDetached(logged(models.myIpModel->getIPInfo(), "region detection:"), this);
    }
    startUpdateCheck();
    if (models.serverModel && !models.serverModel->hasConfig())
        startDetached(logged(models.serverModel->getConfig(), "remote configuration:"), this);
    if (models.serverModel && !models.serverModel->serverEntityList())
        startDetached(logged(models.serverModel->getServerList(), "error:"), this);
    AppModel *app = models.appModel;
    // Relays are tested only while the tunnel is fully down, both as shown and in fact, and one
    // test at a time, since a test may last longer than the 3 seconds between ticks.
    if (app && !app->shownStatus() && !app->isCollecting() && !app->status()
        && !m_relayCheckRunning && qel::inChina() && models.proxyService) {
        m_relayCheckRunning = true;
        startDetached(relayCheck(), this);
    }
    enforcePlanEnd();
}

QCoro::Task<> HomeWidget::relayCheck()
{
    QPointer<HomeWidget> self(this);
    const SharedModels &models = SharedModels::instance();
    try {
        co_await models.proxyService->testProxy(models.myIpModel);
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "relay check:" << e.what();
    }
    // Cleared after success and failure alike; if it stayed set, no later tick would start another
    // relay check.
    if (self)
        m_relayCheckRunning = false;
}

// A plan that ended while the tunnel is up must not keep the tunnel: take it down and offer the
// plan screen. A record without an end time is fetched again until it has one.
void HomeWidget::enforcePlanEnd()
{
    const SharedModels &models = SharedModels::instance();
    UserModel *user = models.userModel;
    AppModel *app = models.appModel;
    if (!user || !app || !user->isLogin())
        return;
    const QString end = user->userInfo() ? user->userInfo()->setMealExpiredTime : QString();
    if (end.isEmpty()) {
        startDetached(refreshUserRecord(), this);
        return;
    }
    const QDateTime endTime = QDateTime::fromString(end, kDateFormat);
    // Only logged, because this runs every 3 seconds and a toast would keep coming back;
    // connectFlow() shows one on a click instead.
    if (!endTime.isValid()) {
        qCDebug(lcScreens) << "plan end time unreadable:" << end;
        return;
    }
    // Requiring a running tunnel also ends the repetition: once it is down, later ticks no longer
    // show the toast or open the plan screen.
    if (endTime < QDateTime::currentDateTime() && app->status()) {
        toastError(QStringLiteral("套餐已过有效期."));
        QCoro::connect(app->request(AppModel::Request::PlanEnd), app, [](int) {});
        NavigatorUtil::instance()->goPlan();
    }
}

void HomeWidget::startUpdateCheck()
{
    m_upgrade->checkTick();
}

void HomeWidget::statusTick()
{
    startDetached(statusTickAsync(true), this);
}

QCoro::Task<> HomeWidget::statusTickAsync(bool tick)
{
    AppModel *app = SharedModels::instance().appModel;
    if (!app)
        co_return;
    const bool on = app->shownStatus();
    const bool busy = app->isCollecting();
    // Healing: the timer stands still until the tunnel is back.
    if (app->state() == AppModel::State::Reconnecting) {
        setStatus(StatusText::reconnecting(app->offline()), m_elapsedText);
        co_return;
    }
    if (busy) {
        setStatus(StatusText::label(on, true, m_blink), QStringLiteral("00:00:00"));
        // Flipped after use and only by the timer, so the busy label alternates once a second.
        if (tick)
            m_blink = !m_blink;
        co_return;
    }
    if (!on) {
        setStatus(StatusText::label(false, false, false), QStringLiteral("00:00:00"));
        co_return;
    }
    QPointer<HomeWidget> self(this);
    const auto startTime = co_await SharedPreferencesUtil::getInstance().getInt(
        QStringLiteral("QEL_VPN_START_TIME"));
    // The state may have moved on while the store answered; a later look shows that.
    if (!self || !startTime || *startTime == 0 || !app->shownStatus() || app->isCollecting())
        co_return;
    // Both values are in whole seconds: a start at 1000 seen at 1065 gives 65. Computing it from
    // the stored start rather than counting ticks keeps it right when a tick is late or the view
    // is rebuilt.
    const qint64 elapsed = QDateTime::currentSecsSinceEpoch() - *startTime;
    const TrafficMeter *traffic = app->traffic();
    // Rates appear only while the meter runs; otherwise the empty string clears the old ones.
    setStatus(StatusText::label(true, false, false), StatusText::elapsed(elapsed),
              traffic->running() ? StatusText::rates(traffic->upRate(), traffic->downRate()) : QString());
}

void HomeWidget::setStatus(const QString &label, const QString &elapsed, const QString &traffic)
{
    // All three texts share one signal, so it is sent when at least one differs. Callers that
    // leave out the traffic argument clear the rates, which is how they vanish when the tunnel
    // goes down or heals.
    if (label == m_statusLabel && elapsed == m_elapsedText && traffic == m_trafficText)
        return;
    m_statusLabel = label;
    m_elapsedText = elapsed;
    m_trafficText = traffic;
    emit statusChanged();
}
