/*
 * Loads the account's coupons once for the page and turns them into display rows. The first
 * start() runs load(), which stores the list and emits one signal for both rows and message.
 * Failures become toasts and leave the stored list as it was.
 */
#include "my_coupon_page.h"

#include "account/user_service.h"
#include "backend/logging.h"
#include "commerce/plan_service.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"

#include <QPointer>

MyCouponPageModel::MyCouponPageModel(QObject *parent) : QObject(parent) {}

QVariantList MyCouponPageModel::rows(const QList<CouponEntity> &list)
{
    QVariantList out;
    for (const CouponEntity &c : list) {
        out.append(QVariantMap{
            {QStringLiteral("amountText"), QStringLiteral("$") + c.amount.value_or(QString())},
            {QStringLiteral("thresholdLine"), QStringLiteral("满") + c.thresholdAmount + QStringLiteral("美元可用")},
            {QStringLiteral("couponName"), c.couponName},
            {QStringLiteral("endLine"), c.endTime.value_or(QString()) + QStringLiteral(" 到期")},
            {QStringLiteral("badge"), CouponEntity::badgeFor(c.state)},
        });
    }
    return out;
}

void MyCouponPageModel::start()
{
    if (!m_firstLoad)
        return;
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<> MyCouponPageModel::load()
{
    QPointer<MyCouponPageModel> self(this);
    // Cleared before the request, so another start() during the wait does not load a second time.
    m_firstLoad = false;
    LoadingView::singleton()->show();
    try {
        const QList<CouponEntity> list = co_await UserService().couponList();
        if (self) {
            m_list = list;
            // The message is set before the signal, so both properties are current when it is
            // emitted.
            if (list.isEmpty())
                m_message = QStringLiteral("暂无优惠券");
            emit changed();
        }
    } catch (const RefusedAnswer &e) {
        qCDebug(lcCommerce).noquote() << "coupon list refused:" << e.code() << e.msg();
        if (self)
            AppTool::showTopToast(e.msg().isEmpty() ? QStringLiteral("[网络错误]优惠券获取失败") : e.msg(), true);
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "coupon list error:" << e.what();
        if (self)
            AppTool::showTopToast(QStringLiteral("[网络错误]优惠券获取失败"), true);
    }
    // Reached after success and caught failures alike, even if the page is gone, because the
    // loading view is shared.
    LoadingView::singleton()->dismiss();
}
