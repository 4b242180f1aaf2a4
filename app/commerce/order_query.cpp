/*
 * Asks the backend about one order and, when isPaidAnswer accepts the reply, starts a refresh of
 * the user record without waiting for it. The caller gets the payment result first, and a failed
 * refresh cannot turn a paid order into an error.
 */
#include "order_query.h"

#include "account/user_model.h"
#include "account/user_service.h"
#include "backend/logging.h"
#include "commerce/plan_selection.h"
#include "commerce/plan_service.h"
#include "shell/shared_models.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

QCoro::Task<> refreshUserRecord()
{
    try {
        const UserEntity info = co_await UserService().getUserInfo();
        // Looked up after the request and tested, since the model may be gone by then.
        QPointer<UserModel> user = SharedModels::instance().userModel;
        if (user)
            co_await user->setUserInfo(info);
    } catch (const std::exception &e) {
        qCDebug(lcCommerce).noquote() << "user record refresh after payment failed:" << e.what();
    }
}

} // namespace

QCoro::Task<bool> queryOrderPaid(QString orderNo)
{
    HttpParams params;
    params.set(QStringLiteral("orderNo"), orderNo);
    const QVariantMap answer = co_await PlanService().queryOrder(params);
    if (!isPaidAnswer(answer))
        co_return false;
    qCDebug(lcCommerce) << "========支付完成，更新用户信息========";
    // The application is the context, so the refresh is not tied to the page that asked.
    QCoro::connect(refreshUserRecord(), QCoreApplication::instance(), [] {});
    co_return true;
}
