#pragma once

#include "commerce/my_order_entity.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// The order history ("/myOrder", "订单列表"): the account's orders with their state badges,
// copying an order number, cancelling an open order and resuming its payment, whose
// confirmation dialog asks for the order's state and reloads the list.
class MyOrderPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // One map per order: "orderNo", "setMealName", "createLine", "payLine" ("" unless paid),
    // "amountText", "showButtons", "badge".
    Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString orderNo READ orderNo NOTIFY changed)
    Q_PROPERTY(bool confirmDialogOpen READ confirmDialogOpen NOTIFY dialogsChanged)
public:
    explicit MyOrderPageModel(QObject *parent = nullptr);

    QVariantList orders() const { return rows(m_list); }
    QString message() const { return m_message; }
    QString orderNo() const { return m_orderNo; }
    bool confirmDialogOpen() const { return m_confirmDialogOpen; }
    const QList<MyOrderEntity> &list() const { return m_list; }

    Q_INVOKABLE void start();
    QCoro::Task<> load();
    // "复制": the bare order number on the clipboard.
    Q_INVOKABLE void copy(int index);
    // "取消订单" (open orders only). A press while a cancel runs does nothing.
    Q_INVOKABLE void cancel(int index);
    QCoro::Task<> cancelFlow(int index);
    // "继续支付" (open orders only): the confirmation dialog and the payment page.
    Q_INVOKABLE void resume(int index);
    // The confirmation dialog closed by a button (asks for the state and reloads) or beside it.
    Q_INVOKABLE void closePayDialog(bool byButton);
    QCoro::Task<> queryOrder();
    // The backend's list after a change; a failed reload says so and keeps the old rows.
    QCoro::Task<> reloadList();

    static QVariantList rows(const QList<MyOrderEntity> &list);

signals:
    void changed();
    void dialogsChanged();

private:
    QList<MyOrderEntity> m_list;
    QString m_message;
    QString m_orderNo;
    bool m_firstLoad = true;
    bool m_confirmDialogOpen = false;
    bool m_cancelling = false;
};
