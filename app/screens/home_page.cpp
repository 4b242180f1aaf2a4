/*
 * Runs the home view's one-time start-up work and decides when its notice and coupon offer may
 * appear. start() leads to firstLoad(), which detects the region, gives the relay time if needed,
 * and then launches the banner, notice and offer loads side by side. Loaded dialogs are parked as
 * pending values, and showNextDialog() opens at most one of them, the notice before the offer.
 * Every change that could free the way calls it again. Failed loads are remembered in a bit mask
 * and repeated, a limited number of times, when HttpUtil reports an answer.
 */
#include "home_page.h"

#include "account/user_service.h"
#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/my_ip_model.h"
#include "tunnel/proxy_service.h"

#include <QGuiApplication>
#include <QMetaEnum>
#include <QPointer>

// Shared by all instances, so a home view built again in the same process only refreshes the
// tunnel status and does not repeat the loads.
bool HomePageModel::s_firstLoaded = false;

HomePageModel::HomePageModel(QObject *parent) : QObject(parent)
{
    connect(&HttpUtil::instance(), &HttpUtil::answered, this, &HomePageModel::retryFailedLoads);
    const SharedModels &models = SharedModels::instance();
    if (models.appModel)
        connect(models.appModel, &AppModel::changed, this, &HomePageModel::syncStatus);
    if (models.myIpModel)
        connect(models.myIpModel, &MyIpModel::changed, this, &HomePageModel::syncStatus);
    // The cast gives null when the process runs on a plain QCoreApplication, which has no
    // application state to follow.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    qCDebug(lcScreens).noquote()
                        << "state = "
                               + QString::fromLatin1(
                                   QMetaEnum::fromType<Qt::ApplicationState>().valueToKey(state));
                    // Other states are only logged; on return to the foreground the tunnel may
                    // have changed, so its status is read again.
                    if (state == Qt::ApplicationActive)
                        syncStatus();
                });
    }
}

void HomePageModel::start()
{
    if (s_firstLoaded) {
        syncStatus();
        return;
    }
    QCoro::connect(firstLoad(), this, [] {});
}

QCoro::Task<> HomePageModel::firstLoad()
{
    QPointer<HomePageModel> self(this);
    qCDebug(lcScreens) << "getServerList=======1";
    // Set before the first wait, so a second start() during region detection does not launch the
    // loads twice.
    s_firstLoaded = true;
    emit firstLoadedChanged();
    if (MyIpModel *ip = SharedModels::instance().myIpModel) {
        try {
            // A failed detection is logged and the start-up goes on, since the loads do not depend
            // on its success.
            co_await ip->getIPInfo();
        } catch (const std::exception &e) {
            qCWarning(lcScreens) << "region detection:" << e.what();
        }
    }
    if (!self)
        co_return;
    // Inside mainland China the calls go through the relay, which may still be finding an
    // endpoint that answers: give it a moment rather than fail the calls at once.
    if (ProxyService *relay = SharedModels::instance().proxyService; relay && qel::inChina()) {
        // The wait is bounded and its outcome is not looked at: after kRelayWaitMs the loads start
        // even if the relay is not ready.
        co_await relay->waitUntilStarted(kRelayWaitMs);
        if (!self)
            co_return;
    }
    loadOneTimeNotices();
    qCDebug(lcScreens) << "_initialStatus:";
    syncStatus();
}

void HomePageModel::syncStatus()
{
    if (AppModel *app = SharedModels::instance().appModel)
        app->getStatus();
}

void HomePageModel::loadOneTimeNotices()
{
    // Started in this order, none waiting for another; the dialogs keep their own order.
    QCoro::connect(loadBanners(), this, [] {});
    QCoro::connect(loadNotice(), this, [] {});
    QCoro::connect(loadOffers(), this, [] {});
}

QCoro::Task<> HomePageModel::loadBanners()
{
    QPointer<HomePageModel> self(this);
    try {
        const QVariantMap answer = co_await PlanService().banner();
        if (!self)
            co_return;
        const QVariant code = answer.value(QStringLiteral("code"));
        // An answer with another code is dropped quietly: no toast and no retry, which are kept
        // for calls that throw.
        if (code.toInt() != 200)
            co_return;
        QStringList images, links;
        for (const QVariant &v : answer.value(QStringLiteral("data")).toList()) {
            const QVariantMap entry = v.toMap();
            // Both lists grow by one for each entry, with an empty string for a missing field, so
            // that image n and link n belong together.
            images << entry.value(QStringLiteral("imgUrl")).toString();
            links << entry.value(QStringLiteral("jumpUrl")).toString();
        }
        m_bannerImages += images;
        m_bannerLinks += links;
    } catch (const std::exception &e) {
        qCDebug(lcScreens).noquote() << "banner error:" << e.what();
        if (self)
            loadFailed(Banners, QStringLiteral("[网络错误]招牌获取失败"));
    }
}

QCoro::Task<> HomePageModel::loadNotice()
{
    QPointer<HomePageModel> self(this);
    try {
        const QVariantMap answer = co_await PlanService().notice();
        if (!self)
            co_return;
        const QVariantList data = answer.value(QStringLiteral("data")).toList();
        // Only the first entry is used. An empty list is a normal answer: no notice becomes
        // pending, but the call still counts as settled and lets the offer through.
        if (!data.isEmpty()) {
            const QVariantMap first = data.first().toMap();
            m_pendingNotice = std::make_pair(first.value(QStringLiteral("title")).toString(),
                                             first.value(QStringLiteral("notice")).toString());
        }
    } catch (const std::exception &e) {
        qCDebug(lcScreens).noquote() << "notice error:" << e.what();
        if (!self)
            co_return;
        loadFailed(Notice, QStringLiteral("[网络错误]提示信息获取失败"));
        // The offer waits for a notice that may still come with the retry.
        if (m_failedLoads & Notice)
            co_return;
    }
    if (!self)
        co_return;
    m_noticeSettled = true;
    showNextDialog();
}

QCoro::Task<> HomePageModel::loadOffers()
{
    QPointer<HomePageModel> self(this);
    try {
        const QList<CouponEntity> coupons = co_await UserService().couponHomeList();
        if (!self || coupons.isEmpty())
            co_return;
        QVariantList tiles;
        // The currency sign is put in front of the amount as text, so "5" becomes "$5".
        for (const CouponEntity &c : coupons)
            tiles.append(QVariantMap{{QStringLiteral("amountText"), QStringLiteral("$") + c.amount.value_or(QString())}});
        m_pendingOffer = tiles;
        showNextDialog();
    } catch (const std::exception &e) {
        qCDebug(lcScreens).noquote() << "home coupon error:" << e.what();
        if (self)
            loadFailed(Offers, QStringLiteral("[网络错误]优惠券获取失败"));
    }
}

// Each kind of load shows its toast once, however often it fails again. It is marked for a retry
// only while m_retries is below the limit.
void HomePageModel::loadFailed(Load load, const QString &toast)
{
    if (!(m_toastedLoads & load)) {
        m_toastedLoads |= load;
        AppTool::showTopToast(toast, true);
    }
    if (m_retries < kMaxRetries)
        m_failedLoads |= load;
}

void HomePageModel::retryFailedLoads()
{
    if (!m_failedLoads)
        return;
    // The mask is copied and cleared before any load restarts, because a load that fails again
    // sets its bit anew and clearing afterwards would lose it. One round raises the counter once
    // for all its loads: if banners and offers both failed, both restart at the cost of a single
    // retry.
    const int loads = m_failedLoads;
    m_failedLoads = 0;
    ++m_retries;
    qCDebug(lcScreens).noquote() << "the backend answers again: one-time loads retried";
    if (loads & Banners)
        QCoro::connect(loadBanners(), this, [] {});
    if (loads & Notice)
        QCoro::connect(loadNotice(), this, [] {});
    if (loads & Offers)
        QCoro::connect(loadOffers(), this, [] {});
}

void HomePageModel::showNextDialog()
{
    // Nothing opens while a dialog of this model is up, the data-use notice is shown or home is
    // covered. Callers need not check this themselves, as the pending values simply stay until a
    // later call.
    if (m_noticeOpen || m_offerOpen || m_dataUseShown || !m_homeShown)
        return;
    if (m_pendingNotice) {
        m_noticeTitle = m_pendingNotice->first;
        m_noticeText = m_pendingNotice->second;
        // The value moves from pending to open, so it is not shown a second time after the user
        // closes it.
        m_pendingNotice.reset();
        m_noticeOpen = true;
        emit dialogsChanged();
        return;
    }
    // The offer waits until the notice call has ended, so a notice always comes first.
    if (m_noticeSettled && m_pendingOffer) {
        m_offerCoupons = *m_pendingOffer;
        m_pendingOffer.reset();
        m_offerOpen = true;
        emit dialogsChanged();
    }
}

void HomePageModel::closeNotice()
{
    // Also covers a dialog that stepBack() has already taken down: a close arriving then changes
    // nothing, and the notice stays pending.
    if (!m_noticeOpen)
        return;
    m_noticeOpen = false;
    emit dialogsChanged();
    showNextDialog();
}

void HomePageModel::closeOffer()
{
    if (!m_offerOpen)
        return;
    m_offerOpen = false;
    emit dialogsChanged();
    showNextDialog();
}

void HomePageModel::setDataUseNoticeShown(bool shown)
{
    if (m_dataUseShown == shown)
        return;
    // Stored before showNextDialog() runs below; with the old value, that call would reopen at
    // once what stepBack() has just put away.
    m_dataUseShown = shown;
    // A dialog of ours that is open steps back and comes again after the data-use notice.
    if (shown)
        stepBack();
    emit dialogsChanged();
    showNextDialog();
}

void HomePageModel::setHomeShown(bool shown)
{
    if (m_homeShown == shown)
        return;
    m_homeShown = shown;
    // Another screen on top (sign-in, registration, ...): the dialogs wait for home, so they
    // never cover a form the user is filling in.
    if (!shown)
        stepBack();
    emit dialogsChanged();
    showNextDialog();
}

// Turns an open dialog back into a pending one with the same content. With an offer open when home
// is covered, its coupons return to m_pendingOffer and the offer opens again once home is back. No
// signal is sent here; both callers emit dialogsChanged afterwards.
void HomePageModel::stepBack()
{
    if (m_noticeOpen) {
        m_pendingNotice = std::make_pair(m_noticeTitle, m_noticeText);
        m_noticeOpen = false;
    }
    if (m_offerOpen) {
        m_pendingOffer = m_offerCoupons;
        m_offerOpen = false;
    }
}
