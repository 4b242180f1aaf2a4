#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <stdexcept>

// A record reader met a member of the wrong type or missed a required one. Readers throw it
// instead of returning half a record.
class RecordError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace qel {

// True for a member that is missing or JSON null in a map decoded from JSON.
bool isAbsentOrNull(const QVariant &value);

// An optional text member: a null QString when missing or null; RecordError when the member
// holds anything but a text. `record` names the record in the error.
QString optionalText(const QVariantMap &map, const QString &key, const char *record);

} // namespace qel
