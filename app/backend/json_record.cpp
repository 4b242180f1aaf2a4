/*
 * Reads typed members out of a decoded JSON object and writes ordered members back as JSON text.
 * The optional readers look up a key, treat a missing member and JSON null alike, and hand a wrong
 * type to fail(), which throws. The required readers build on them and add only the check for
 * absence. Texts and numbers are not converted into each other, so "5" is refused as an integer.
 */
#include "json_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>

void RecordReader::fail(const QString &key, const char *what) const
{
    // The multi-argument arg() fills its places in one pass, so a key that holds "%3" is not
    // expanded itself.
    throw RecordError(QStringLiteral("%1: member \"%2\" %3")
                          .arg(QLatin1String(m_record), key, QLatin1String(what))
                          .toStdString());
}

bool RecordReader::has(const QString &key) const
{
    return !qel::isAbsentOrNull(m_map.value(key));
}

std::optional<QString> RecordReader::optText(const QString &key) const
{
    const QVariant v = m_map.value(key);
    if (qel::isAbsentOrNull(v))
        return std::nullopt;
    if (v.typeId() != QMetaType::QString)
        fail(key, "is not a text");
    return v.toString();
}

QString RecordReader::requiredText(const QString &key) const
{
    const auto v = optText(key);
    if (!v)
        fail(key, "is missing");
    return *v;
}

std::optional<qint64> RecordReader::optInt(const QString &key) const
{
    const QVariant v = m_map.value(key);
    if (qel::isAbsentOrNull(v))
        return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        const double d = v.toDouble();
        // 3.0 becomes 3, while 3.5 falls through to fail(). The bound stays below 2^63, past which
        // the cast to qint64 would be undefined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18)
            return qint64(d);
        break;
    }
    default:
        break;
    }
    fail(key, "is not an integer");
}

qint64 RecordReader::requiredInt(const QString &key) const
{
    const auto v = optInt(key);
    if (!v)
        fail(key, "is missing");
    return *v;
}

QStringList RecordReader::textList(const QString &key) const
{
    const QVariant v = m_map.value(key);
    if (qel::isAbsentOrNull(v))
        return {};
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    if (v.typeId() != QMetaType::QVariantList)
        fail(key, "is not a list");
    QStringList out;
    for (const QVariant &e : v.toList()) {
        // A null element fails the whole list too; nothing is skipped.
        if (e.typeId() != QMetaType::QString)
            fail(key, "holds an element that is not a text");
        out.append(e.toString());
    }
    return out;
}

namespace {

// One JSON value as compact text (a document must be an array or object, so wrap and unwrap).
QString compact(const QJsonValue &v)
{
    // The text a serialises as ["a"]; dropping the first and last characters leaves "a", quoted
    // and escaped.
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

} // namespace

QString jsonText(const OrderedMembers &members)
{
    QString out = QStringLiteral("{");
    for (qsizetype i = 0; i < members.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        out += compact(members.at(i).first) + QLatin1Char(':') +
               compact(QJsonValue::fromVariant(members.at(i).second));
    }
    out += QLatin1Char('}');
    return out;
}

QVariantMap mapOf(const OrderedMembers &members)
{
    QVariantMap map;
    // A repeated name keeps its last value here, whereas jsonText writes both members.
    for (const auto &[k, v] : members)
        map.insert(k, v);
    return map;
}
