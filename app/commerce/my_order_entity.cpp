/*
 * Turns the backend's order maps into typed records and back, and maps an order's numeric state to
 * a label and a badge name. A list is read element by element through fromMap, so one unreadable
 * order fails the whole list. Label and badge group the states 1 to 5 the same way and differ just
 * in how they treat other values.
 */
#include "my_order_entity.h"

#include "backend/json_record.h"

MyOrderEntity MyOrderEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "order");
    MyOrderEntity o;
    o.orderNo = r.requiredText(QStringLiteral("orderNo"));
    o.setMealName = r.requiredText(QStringLiteral("setMealName"));
    o.setMealNo = r.requiredText(QStringLiteral("setMealNo"));
    o.orderAmount = r.requiredText(QStringLiteral("orderAmount"));
    o.state = r.requiredInt(QStringLiteral("state"));
    o.payUrl = r.text(QStringLiteral("payUrl"), QString());
    o.createTime = r.text(QStringLiteral("createTime"), QString());
    o.payTime = r.text(QStringLiteral("payTime"), QString());
    o.currencySymbol = r.text(QStringLiteral("currencySymbol"), QString());
    return o;
}

QVariantMap MyOrderEntity::toMap() const
{
    return mapOf({
        {QStringLiteral("orderNo"), orderNo},
        {QStringLiteral("setMealName"), setMealName},
        {QStringLiteral("setMealNo"), setMealNo},
        {QStringLiteral("orderAmount"), orderAmount},
        {QStringLiteral("payUrl"), payUrl},
        {QStringLiteral("state"), state},
        {QStringLiteral("createTime"), createTime},
        {QStringLiteral("payTime"), payTime},
        {QStringLiteral("currencySymbol"), currencySymbol},
    });
}

QString MyOrderEntity::stateText(qint64 state)
{
    switch (state) {
    case 1:
    case 2: return QStringLiteral("待支付");
    case 3: return QStringLiteral("已支付");
    case 4:
    case 5: return QStringLiteral("已关闭");
    default: return QStringLiteral("状态%1").arg(state);
    }
}

QString MyOrderEntity::badgeFor(qint64 state)
{
    if (isOpen(state))
        return QStringLiteral("order_1");
    if (state == 4 || state == 5)
        return QStringLiteral("order_2");
    // State 3 ends here, and so does a value outside 1 to 5: state 7 gets this badge beside the
    // label "状态7".
    return QStringLiteral("order_3");
}

QList<MyOrderEntity> myOrderEntityFromList(const QVariantList &list)
{
    QList<MyOrderEntity> out;
    for (const QVariant &v : list) {
        // Checked before toMap(), which would turn a value of another kind into an empty map and
        // make the error point at a missing member instead.
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("order list: an element is not an object");
        out.append(MyOrderEntity::fromMap(v.toMap()));
    }
    return out;
}
