/*
 * Turns the backend's answers and the user's choices into one checkout: the amounts, the labels
 * and what the order is sent with. selectPlan sets the plan number that a later coupon answer is
 * matched against, and the cents kept for plan and coupon feed the payable amount and the button
 * text alike. Around that state, PayTarget::of and isPaidAnswer judge single answers and keep
 * nothing.
 */
#include "plan_selection.h"

#include "backend/record_reader.h"
#include "backend/url_policy.h"
#include "commerce/money.h"

#include <QUrl>

namespace {

// Tests the stored type, not convertibility, so the text "200" or a boolean does not pass as a
// number.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

PayTarget PayTarget::of(const QVariant &payUrl, const QVariant &isQRCode, const QString &baseUrl)
{
    if (payUrl.typeId() != QMetaType::QString)
        return {};
    const QString url = payUrl.toString();
    // The policy hands back an empty text for an address it refuses, so non-empty means the
    // absolute address may be used.
    if (!UrlPolicy::openable(url).isEmpty()) {
        const bool qr = isQRCode.typeId() == QMetaType::QString && isQRCode.toString() == QLatin1String("true");
        return {qr ? QrCode : Browser, url};
    }
    // A path on the backend's own host; "//host" would leave it.
    if (url.startsWith(u'/') && !url.startsWith(QLatin1String("//"))) {
        // Plain joining: the base address must not end in "/", because the path brings its own.
        // The joined text is judged again, and `isQRCode` plays no part for a path, which goes to
        // the browser.
        const QString full = baseUrl + url;
        if (UrlPolicy::openable(full).isEmpty())
            return {};
        return {Browser, full};
    }
    return {};
}

// The coupon fields are left alone, so the former plan's discount keeps counting until clearCoupon
// or an accepted coupon answer replaces it.
void PlanSelection::selectPlan(const PlanEntity &plan)
{
    setmealNo = plan.setMealNo.value_or(QString());
    salePriceText = plan.salePrice.value_or(QString());
    salePriceCents = Money::parseCents(salePriceText);
}

void PlanSelection::preselectMethod()
{
    const int index = preselectedPayIndex(methods);
    busiCode = index < 0 ? QString() : methods.at(index).busiCode.value_or(QString());
}

// The offered list is kept; only the chosen coupon and its discount go.
void PlanSelection::clearCoupon()
{
    couponNos.clear();
    couponLabel = QStringLiteral("暂无可用优惠券");
    couponCents = 0;
}

bool PlanSelection::applyCouponAnswer(const QString &forPlan, const QVariantMap &answer)
{
    // Compared before anything is read, so a late answer for another plan cannot raise either.
    if (forPlan != setmealNo)
        return false;
    // True here means "handled", not "selected": the fields stay as the caller left them, hence
    // clearCoupon beforehand.
    if (!HttpUtil::isSuccess(answer))
        return true;
    const QVariant dataValue = answer.value(QStringLiteral("data"));
    if (dataValue.typeId() != QMetaType::QVariantMap)
        throw RecordError("the coupon answer carries no \"data\" object");
    const QVariantMap data = dataValue.toMap();
    // The answer nests twice: the list is "data"."data", and the default coupon's number lies
    // beside it in the outer "data".
    const QVariant listValue = data.value(QStringLiteral("data"));
    QVariantList list;
    if (listValue.typeId() == QMetaType::QVariantList)
        list = listValue.toList();
    else if (!qel::isAbsentOrNull(listValue))
        throw RecordError("the coupon answer's list is not an array");
    const QList<CouponEntity> offered = couponEntityFromList(list);
    const QString wanted = qel::optionalText(data, QStringLiteral("defaultCouponNo"), "coupon answer");

    // Everything is built in locals first, since parsing an amount can raise; the members are
    // assigned together at the end.
    QString nos;
    QString label = QStringLiteral("暂无可用优惠券");
    qint64 cents = 0;
    // Without this test an empty default could match a coupon whose number is an empty text.
    if (!wanted.isEmpty()) {
        for (const CouponEntity &c : offered) {
            // A coupon without a number never equals `wanted`. The loop does not stop at a match,
            // so of duplicates the last one counts.
            if (c.memberCouponNo == wanted) {
                nos = wanted;
                label = QStringLiteral("$ ") + c.amount.value_or(QString());
                cents = Money::parseCents(c.amount.value_or(QString()));
            }
        }
    }
    couponNos = nos;
    couponLabel = label;
    couponCents = cents;
    coupons = offered;
    return true;
}

bool PlanSelection::chooseCoupon(int index)
{
    if (index < 0 || index >= coupons.size())
        return false;
    const CouponEntity &c = coupons.at(index);
    if (c.usable != 1)
        return false;
    // Parsed before any member changes, so a raise leaves the former coupon in force. A coupon
    // without an amount takes off nothing.
    const qint64 cents = c.amount ? Money::parseCents(*c.amount) : 0;
    couponNos = c.memberCouponNo.value_or(QString());
    couponLabel = QStringLiteral("$") + c.amount.value_or(QString());
    couponCents = cents;
    return true;
}

qint64 PlanSelection::payCents() const
{
    return Money::payCents(salePriceCents, couponCents);
}

QString PlanSelection::payButtonText() const
{
    return Money::payButtonText(salePriceCents, couponCents);
}

HttpParams PlanSelection::orderParams() const
{
    // No amount is sent, only the choices; `couponNos` is empty when no coupon is chosen.
    return {{QStringLiteral("busiCode"), busiCode},
            {QStringLiteral("setmealNo"), setmealNo},
            {QStringLiteral("couponNos"), couponNos},
            {QStringLiteral("acqCode"), QString::fromLatin1(kAcqCode)}};
}

bool isPaidAnswer(const QVariantMap &answer)
{
    const QVariant code = answer.value(QStringLiteral("code"));
    // Comparing as double lets 200 match whether the decoder stored it as an integer or as 200.0.
    if (!isNumber(code) || code.toDouble() != 200)
        return false;
    const QVariant data = answer.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariant state = data.toMap().value(QStringLiteral("state"));
    return isNumber(state) && state.toDouble() == 3;
}
