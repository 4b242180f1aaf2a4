/*
 * Joins a rule's type, value and target with commas, skipping an unset value.
 */
#include "rule.h"
#include "general.h"

QString Rule::toString() const
{
    QString s = textOrNull(type);
    if (value)
        s += QStringLiteral(", ") + *value;
    s += QStringLiteral(", ") + textOrNull(target);
    return s;
}
