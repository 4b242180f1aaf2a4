#pragma once

#include "record_reader.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Typed access to one JSON object (as a QVariantMap) for the record readers. A member that
// holds JSON null counts as absent. Every accessor throws RecordError on a value of the wrong
// type or a missing required member.
class RecordReader
{
public:
    RecordReader(const QVariantMap &map, const char *recordName) : m_map(map), m_record(recordName) {}

    bool has(const QString &key) const;
    std::optional<QString> optText(const QString &key) const;
    QString text(const QString &key, const QString &absent) const { return optText(key).value_or(absent); }
    QString requiredText(const QString &key) const;
    std::optional<qint64> optInt(const QString &key) const;
    qint64 integer(const QString &key, qint64 absent) const { return optInt(key).value_or(absent); }
    qint64 requiredInt(const QString &key) const;
    QStringList textList(const QString &key) const; // absent: empty list

private:
    [[noreturn]] void fail(const QString &key, const char *what) const;
    const QVariantMap &m_map;
    const char *m_record;
};

// Absent optionals are written back as JSON null.
inline QVariant nullable(const std::optional<QString> &v)
{
    return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}
inline QVariant nullable(const std::optional<qint64> &v)
{
    return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}

using OrderedMembers = QList<QPair<QString, QVariant>>;

// Compact JSON object text with the members in the given order (QVariantMap and QJsonObject
// would sort them), and the same members as a map.
QString jsonText(const OrderedMembers &members);
QVariantMap mapOf(const OrderedMembers &members);
