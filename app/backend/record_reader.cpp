/*
 * Tells absent members from present ones and reads optional texts, throwing on other types.
 */
#include "record_reader.h"

namespace qel {

bool isAbsentOrNull(const QVariant &value)
{
    // A missing key yields an invalid QVariant, a decoded JSON null a valid one of type Nullptr.
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

QString optionalText(const QVariantMap &map, const QString &key, const char *record)
{
    const QVariant v = map.value(key);
    if (isAbsentOrNull(v))
        return {};
    if (v.typeId() != QMetaType::QString)
        throw RecordError(QStringLiteral("%1: member \"%2\" is a %3, not a text")
                              .arg(QLatin1String(record), key, QLatin1String(v.typeName()))
                              .toStdString());
    return v.toString();
}

} // namespace qel
