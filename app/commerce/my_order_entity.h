#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// One payment order. The order number, plan, amount and state are required; the members that
// are only displayed (times, address, currency sign) read as "" when missing or null, so one
// order without a payment time does not hide the whole history. A member of the wrong type
// still fails the reader with RecordError.
struct MyOrderEntity
{
    QString orderNo;
    QString setMealName;
    QString setMealNo;
    QString orderAmount;     // shown unchanged
    QString payUrl;          // absolute, or relative to the base address; may be ""
    qint64 state = 0;        // 1, 2 open; 3 paid; 4, 5 closed
    QString createTime;
    QString payTime;
    QString currencySymbol;

    static MyOrderEntity fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
    bool operator==(const MyOrderEntity &) const = default;

    static bool isOpen(qint64 state) { return state == 1 || state == 2; }
    // "待支付", "已支付", "已关闭", or "状态N" for a value the client does not know.
    static QString stateText(qint64 state);
    // The corner badge: "order_1" open, "order_2" closed, "order_3" paid and anything else.
    static QString badgeFor(qint64 state);
};

QList<MyOrderEntity> myOrderEntityFromList(const QVariantList &list);
