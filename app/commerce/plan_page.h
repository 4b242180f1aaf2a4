#pragma once

#include "commerce/plan_selection.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The plan screen ("/plan", "会员购买"): the catalogue with the cached payment methods first, the
// choice of plan, method and coupon, the pay button, the checkout (the tunnel taken down first)
// and the two payment dialogs whose buttons ask the backend whether the order was paid.
class PlanPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // One map per plan: "name", "perDayLine" ("" for none), "priceText", "salePriceText", "selected".
    Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
    // One map per method: "name", "iconUrl", "busiCode", "isDefault", "checked".
    Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
    // One map per offered coupon: "amountText", "thresholdLine", "couponName", "endLine",
    // "usable", "selected".
    Q_PROPERTY(QVariantList coupons READ coupons NOTIFY changed)
    Q_PROPERTY(QString couponLabel READ couponLabel NOTIFY changed)
    Q_PROPERTY(QString payButtonText READ payButtonText NOTIFY changed)
    Q_PROPERTY(QString busiCode READ busiCode NOTIFY changed)
    Q_PROPERTY(QString orderNo READ orderNo NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool couponSheetOpen READ couponSheetOpen NOTIFY dialogsChanged)
    Q_PROPERTY(bool confirmDialogOpen READ confirmDialogOpen NOTIFY dialogsChanged)
    Q_PROPERTY(bool qrDialogOpen READ qrDialogOpen NOTIFY dialogsChanged)
    // The QR dialog: the image as a data address, the app's line and image, the order line.
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY dialogsChanged)
    Q_PROPERTY(QString qrPayText READ qrPayText NOTIFY dialogsChanged)
    Q_PROPERTY(QString qrPayImage READ qrPayImage NOTIFY dialogsChanged)
    Q_PROPERTY(QString qrOrderLine READ qrOrderLine NOTIFY dialogsChanged)
public:
    explicit PlanPageModel(QObject *parent = nullptr);

    QVariantList plans() const;
    QVariantList methods() const;
    QVariantList coupons() const;
    QString couponLabel() const { return m_sel.couponLabel; }
    QString payButtonText() const { return m_sel.payButtonText(); }
    QString busiCode() const { return m_sel.busiCode; }
    QString orderNo() const { return m_sel.orderNo; }
    bool busy() const { return m_busy; }
    bool couponSheetOpen() const { return m_couponSheetOpen; }
    bool confirmDialogOpen() const { return m_confirmDialogOpen; }
    bool qrDialogOpen() const { return m_qrDialogOpen; }
    QString qrSource() const { return m_qrSource; }
    QString qrPayText() const { return m_qrPayText; }
    QString qrPayImage() const { return m_qrPayImage; }
    QString qrOrderLine() const { return QStringLiteral("订单号：") + m_qrOrderNo; }
    QString qrUrl() const { return m_qrUrl; }
    const PlanSelection &selection() const { return m_sel; }

    // The page was shown: the first load, once per page.
    Q_INVOKABLE void start();
    QCoro::Task<> load();
    Q_INVOKABLE void selectPlan(int index);
    QCoro::Task<> selectPlanFlow(int index);
    // A payment method's radio button.
    Q_INVOKABLE void onChange(const QString &code);
    Q_INVOKABLE void openCouponSheet();
    Q_INVOKABLE void closeCouponSheet();
    // A coupon of the sheet: taken when usable (the sheet closes), refused with a toast if not.
    Q_INVOKABLE void chooseCoupon(int index);
    // The coupons offered for the selected plan, with its default coupon selected. An answer that
    // arrives after another plan was selected is dropped.
    QCoro::Task<> queryCouponList();
    // The pay button: nothing while an order is being made.
    Q_INVOKABLE void doPay();
    QCoro::Task<> doPayFlow();
    // A payment dialog closed: by "取消" or "确定" (`byButton`), which asks for the order's
    // state, or by a click beside it, which asks nothing.
    Q_INVOKABLE void closePayDialog(bool byButton);
    QCoro::Task<> queryOrder();

    // For the QR dialog: "100200" pays by Alipay, every other code by WeChat.
    static QString payTextFor(const QString &busiCode);
    static QString payImageFor(const QString &busiCode);

signals:
    void changed();
    void dialogsChanged();

private:
    void setBusy(bool busy);

    PlanSelection m_sel;
    bool m_firstLoad = true;
    bool m_busy = false;
    bool m_couponSheetOpen = false;
    bool m_confirmDialogOpen = false;
    bool m_qrDialogOpen = false;
    QString m_qrSource;
    QString m_qrPayText;
    QString m_qrPayImage;
    QString m_qrOrderNo;
    QString m_qrUrl;
};
