#pragma once

#include "backend/http_util.h"
#include "backend/refused_answer.h"
#include "commerce/my_order_entity.h"
#include "commerce/pay_entity.h"
#include "commerce/plan_entity.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

// The payment methods kept under QEL_PAY_LIST (a JSON array of each method's JSON text), so the
// plan screen shows them before the catalogue arrives. An absent key reads as none; a stored
// element that is not a readable method raises.
QCoro::Task<QList<PayEntity>> cachedPayList();
QCoro::Task<bool> storePayList(QList<PayEntity> methods);

// The catalogue: plans and payment methods, each list empty when the answer has none.
struct PlanCatalogue
{
    bool success = false;
    QList<PlanEntity> meal;
    QList<PayEntity> pay;
};

// The backend calls about plans, payments, orders, banners and notices (the device calls are
// DeviceService's, in devices/). Stateless: one coroutine per endpoint, each on the current base
// address.
class PlanService
{
public:
    // GET "/setmeal/list": "setMealList" and "paySettingList" of "data". Raises HttpError when
    // the call failed and RecordError when a list or an element cannot be read.
    QCoro::Task<PlanCatalogue> plan() const;
    // GET "/member-coupon/list/setmeal" with "operType" = 2 and "setmealNo": the envelope,
    // unjudged. Raises HttpError when no envelope came back.
    QCoro::Task<QVariantMap> couponList(HttpParams params) const;
    // POST "/payin/order" with "busiCode", "setmealNo", "couponNos", "acqCode": the envelope.
    QCoro::Task<QVariantMap> buy(HttpParams params) const;
    // POST "/user/setInviter" with "inviter": the envelope.
    QCoro::Task<QVariantMap> setInviter(HttpParams params) const;
    // POST "/order/qrCode/orderInfo" with "orderNo": the envelope ("data"."state" 3 is paid).
    QCoro::Task<QVariantMap> queryOrder(HttpParams params) const;
    // GET "/order/page" with "size" = 100: the orders of "data"."records". Raises HttpError when
    // the call failed, RefusedAnswer on a refusal and RecordError when an order cannot be read.
    QCoro::Task<QList<MyOrderEntity>> orderList() const;
    // POST "/order/cancel" with "orderNo": the envelope, unjudged.
    QCoro::Task<QVariantMap> cancelPay(HttpParams params) const;
    // GET "/advert/list" with "advertType" = 2 (sent without a version): the envelope.
    QCoro::Task<QVariantMap> banner() const;
    // GET "/notice/list" with "noticeType" = 1: the envelope.
    QCoro::Task<QVariantMap> notice() const;
};
