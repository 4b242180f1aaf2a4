/*
 * Reads payment methods from backend maps, writes them back as a map or as JSON text, and picks
 * the method to preselect. Both writers take their members from orderedMembers, so a member added
 * there reaches both. Reading a list stops at the first element that is not a map or that fromMap
 * rejects.
 */
#include "pay_entity.h"

#include "backend/json_record.h"

namespace {

OrderedMembers orderedMembers(const PayEntity &p)
{
    return {
        {QStringLiteral("id"), p.id},
        {QStringLiteral("name"), p.name},
        {QStringLiteral("iconUrl"), nullable(p.iconUrl)},
        {QStringLiteral("busiCode"), nullable(p.busiCode)},
        {QStringLiteral("isDefault"), nullable(p.isDefault)},
    };
}

} // namespace

PayEntity PayEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "payment method");
    PayEntity p;
    p.id = r.requiredInt(QStringLiteral("id"));
    p.name = r.requiredText(QStringLiteral("name"));
    p.iconUrl = r.optText(QStringLiteral("iconUrl"));
    p.busiCode = r.optText(QStringLiteral("busiCode"));
    p.isDefault = r.optInt(QStringLiteral("isDefault"));
    return p;
}

QVariantMap PayEntity::toMap() const
{
    return mapOf(orderedMembers(*this));
}

QString PayEntity::toJson() const
{
    return jsonText(orderedMembers(*this));
}

QList<PayEntity> payEntityFromList(const QVariantList &list)
{
    QList<PayEntity> out;
    for (const QVariant &v : list) {
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("payment method list: an element is not an object");
        out.append(PayEntity::fromMap(v.toMap()));
    }
    return out;
}

int preselectedPayIndex(const QList<PayEntity> &methods)
{
    // A single method is chosen even when it is not flagged as default.
    if (methods.size() == 1)
        return 0;
    int chosen = -1;
    for (int i = 0; i < methods.size(); ++i)
        if (methods.at(i).isDefault == 1)
            chosen = i;
    return chosen;
}
