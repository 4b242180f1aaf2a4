/*
 * Turns decoded coupon maps into records and maps a coupon's state number to its list word and
 * badge name. Reading is strict: one bad element makes the whole list fail, so callers get all
 * coupons or an exception.
 */
#include "coupon_entity.h"

#include "backend/json_record.h"

CouponEntity CouponEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "coupon");
    CouponEntity c;
    c.amount = r.optText(QStringLiteral("amount"));
    c.endTime = r.optText(QStringLiteral("endTime"));
    c.memberCouponNo = r.optText(QStringLiteral("memberCouponNo"));
    c.couponName = r.requiredText(QStringLiteral("couponName"));
    c.state = r.requiredInt(QStringLiteral("state"));
    c.usable = r.integer(QStringLiteral("usable"), 0);
    c.thresholdAmount = r.requiredText(QStringLiteral("thresholdAmount"));
    // These three values are read and dropped; the calls remain for the checks the reader makes on
    // them.
    r.requiredText(QStringLiteral("couponNo"));
    r.optText(QStringLiteral("iconUrl"));
    r.optText(QStringLiteral("rule"));
    return c;
}

QString CouponEntity::stateText(qint64 state)
{
    switch (state) {
    case 1: return QStringLiteral("可使用");
    case 2: return QStringLiteral("使用中");
    case 3: return QStringLiteral("已使用");
    case 4:
    case 5: return QStringLiteral("已过期");
    // An unknown state stays visible by number, so 7 reads "状态7".
    default: return QStringLiteral("状态%1").arg(state);
    }
}

QString CouponEntity::badgeFor(qint64 state)
{
    switch (state) {
    case 2: return QStringLiteral("coupon_shiyong");
    case 3: return QStringLiteral("coupon_yishiyong");
    case 4:
    case 5: return QStringLiteral("coupon_guoqi");
    // State 1 and unknown states have no badge.
    default: return {};
    }
}

QList<CouponEntity> couponEntityFromList(const QVariantList &list)
{
    QList<CouponEntity> out;
    for (const QVariant &v : list) {
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("coupon list: an element is not an object");
        out.append(CouponEntity::fromMap(v.toMap()));
    }
    return out;
}
