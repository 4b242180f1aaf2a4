/*
 * Reads catalogue plans from backend maps and writes them back as a map or as JSON text. Both
 * writers share orderedMembers, so they cannot differ in which members they contain. Reading a
 * list stops with an error at the first bad element, and no partial list is returned.
 */
#include "plan_entity.h"

#include "backend/json_record.h"

namespace {

// A new member has to be added here and in fromMap, or it is lost in one direction. QVariantMap
// sorts by key, so the sequence below can matter for toJson alone.
OrderedMembers orderedMembers(const PlanEntity &p)
{
    return {
        {QStringLiteral("id"), p.id},
        {QStringLiteral("name"), p.name},
        {QStringLiteral("price"), nullable(p.price)},
        {QStringLiteral("salePrice"), nullable(p.salePrice)},
        {QStringLiteral("monAvgPrice"), nullable(p.monAvgPrice)},
        {QStringLiteral("setMealNo"), nullable(p.setMealNo)},
        {QStringLiteral("promoteType"), nullable(p.promoteType)},
        {QStringLiteral("promoteDesc"), nullable(p.promoteDesc)},
    };
}

} // namespace

PlanEntity PlanEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "plan");
    PlanEntity p;
    p.id = r.requiredInt(QStringLiteral("id"));
    p.name = r.requiredText(QStringLiteral("name"));
    // Prices stay the text that was received; a malformed amount passes here and fails where it is
    // calculated with.
    p.price = r.optText(QStringLiteral("price"));
    p.salePrice = r.optText(QStringLiteral("salePrice"));
    p.monAvgPrice = r.optText(QStringLiteral("monAvgPrice"));
    p.setMealNo = r.optText(QStringLiteral("setMealNo"));
    p.promoteType = r.optInt(QStringLiteral("promoteType"));
    p.promoteDesc = r.optText(QStringLiteral("promoteDesc"));
    return p;
}

QVariantMap PlanEntity::toMap() const
{
    return mapOf(orderedMembers(*this));
}

QString PlanEntity::toJson() const
{
    return jsonText(orderedMembers(*this));
}

QList<PlanEntity> planEntityFromList(const QVariantList &list)
{
    QList<PlanEntity> out;
    for (const QVariant &v : list) {
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("plan list: an element is not an object");
        out.append(PlanEntity::fromMap(v.toMap()));
    }
    return out;
}
