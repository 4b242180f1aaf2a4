#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

// One plan of the catalogue. "id" and "name" are required; the rest may be absent (written back
// as JSON null). The reader throws RecordError on a wrong type or a missing required member.
struct PlanEntity
{
    qint64 id = 0;
    QString name;
    std::optional<QString> price;        // list price, shown struck through
    std::optional<QString> salePrice;    // what is charged
    std::optional<QString> monAvgPrice;  // "$9.00/月"
    std::optional<QString> setMealNo;    // sent as "setmealNo"
    std::optional<qint64> promoteType;
    std::optional<QString> promoteDesc;

    static PlanEntity fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
    QString toJson() const;
    bool operator==(const PlanEntity &) const = default;
};

QList<PlanEntity> planEntityFromList(const QVariantList &list);
