#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

// One payment method. "id" and "name" are required; the reader throws RecordError on a wrong
// type or a missing required member.
struct PayEntity
{
    qint64 id = 0;
    QString name;
    std::optional<QString> iconUrl;
    std::optional<QString> busiCode;  // sent with the order; "100200" pays by Alipay
    std::optional<qint64> isDefault;  // 1 marks the default method

    static PayEntity fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
    QString toJson() const;
    bool operator==(const PayEntity &) const = default;
};

QList<PayEntity> payEntityFromList(const QVariantList &list);

// The method chosen before the user chooses: the only one when there is one, otherwise the last
// one flagged default; -1 for none.
int preselectedPayIndex(const QList<PayEntity> &methods);
