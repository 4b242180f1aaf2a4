#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

// One of the user's coupons. "couponName", "state", "thresholdAmount" and "couponNo" are
// required ("couponNo" is checked, not kept); "usable" reads as 0 when absent. The reader throws
// RecordError on a wrong type or a missing required member.
struct CouponEntity
{
    std::optional<QString> amount;          // discount in dollars
    std::optional<QString> endTime;         // shown unchanged
    std::optional<QString> memberCouponNo;  // sent as "couponNos"
    QString couponName;
    qint64 state = 0;                       // 1 open, 2 in use, 3 used, 4 and 5 expired
    qint64 usable = 0;                      // 1: can be used with the plan it was listed for
    QString thresholdAmount;

    static CouponEntity fromMap(const QVariantMap &map);
    bool operator==(const CouponEntity &) const = default;

    // The state as a word for lists ("可使用", "使用中", "已使用", "已过期").
    static QString stateText(qint64 state);
    // The badge image of a state on the coupon list; empty for none.
    static QString badgeFor(qint64 state);
};

QList<CouponEntity> couponEntityFromList(const QVariantList &list);
