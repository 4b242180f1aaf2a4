#pragma once

#include "backend/http_util.h"
#include "commerce/coupon_entity.h"
#include "commerce/pay_entity.h"
#include "commerce/plan_entity.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// Where the payment of a new order happens: a QR code of an absolute address, or an address
// opened in the browser (an absolute one, or a path resolved against the base address). Any
// other address from the backend is refused.
struct PayTarget
{
    enum Kind { Refused, QrCode, Browser };
    Kind kind = Refused;
    QString url;

    // `payUrl` and `isQRCode` as the order answer carries them; only the text "true" asks for
    // a QR code.
    static PayTarget of(const QVariant &payUrl, const QVariant &isQRCode, const QString &baseUrl);
};

// The choices of a checkout, shared by the plan screen and qel-cli: plan, payment method and
// coupon, the amounts in cents, and what an order is sent with. Plain state, no calls.
class PlanSelection
{
public:
    static constexpr const char *kAcqCode = "ghivtii";

    QList<PlanEntity> plans;
    QList<PayEntity> methods;
    QList<CouponEntity> coupons;  // offered for the selected plan

    QString setmealNo;
    QString busiCode;
    QString couponNos;
    QString couponLabel = QStringLiteral("无可用优惠券");
    qint64 couponCents = 0;
    QString salePriceText = QStringLiteral("0.00");
    qint64 salePriceCents = 0;
    QString orderNo;

    // Takes the plan's number and sale price; raises MoneyError when the price is no amount
    // (the number and text are taken by then, the cents stay as they were).
    void selectPlan(const PlanEntity &plan);
    // The only method, or the last default one; "" when there is none.
    void preselectMethod();
    // No coupon: what a coupon query starts from.
    void clearCoupon();
    // The answer of a coupon query for plan `forPlan`. An answer for a plan that is no longer
    // selected is dropped (false). With "success" true the default coupon is selected and the
    // offered list replaced; otherwise the selection stays cleared and the list as it was.
    // Raises RecordError or MoneyError when the answer cannot be read; nothing changes then.
    bool applyCouponAnswer(const QString &forPlan, const QVariantMap &answer);
    // A coupon chosen from the offered list: false, and no change, when it is not usable for
    // the plan. Raises MoneyError when its amount is no amount.
    bool chooseCoupon(int index);

    qint64 payCents() const;
    QString payButtonText() const;
    // "busiCode", "setmealNo", "couponNos", "acqCode".
    HttpParams orderParams() const;
};

// The order query's answer says paid: "code" 200 and "data"."state" 3.
bool isPaidAnswer(const QVariantMap &answer);
