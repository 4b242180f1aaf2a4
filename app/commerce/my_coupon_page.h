#pragma once

#include "commerce/coupon_entity.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The coupon list ("/myCoupon", "优惠券列表"): the account's coupons with a badge per state.
class MyCouponPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // One map per coupon: "amountText", "thresholdLine", "couponName", "endLine", "badge".
    Q_PROPERTY(QVariantList coupons READ coupons NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
public:
    explicit MyCouponPageModel(QObject *parent = nullptr);

    QVariantList coupons() const { return rows(m_list); }
    QString message() const { return m_message; }

    Q_INVOKABLE void start();
    QCoro::Task<> load();

    static QVariantList rows(const QList<CouponEntity> &list);

signals:
    void changed();

private:
    QList<CouponEntity> m_list;
    QString m_message;
    bool m_firstLoad = true;
};
