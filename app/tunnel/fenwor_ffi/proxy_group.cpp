/*
 * Writes one group as a single line; with no members an empty item stays between two commas.
 */
#include "proxy_group.h"
#include "general.h"

QString ProxyGroup::toString() const
{
    return textOrNull(name) + QStringLiteral(" = ") + textOrNull(type) + QStringLiteral(", ") +
           members.join(QStringLiteral(", ")) + QStringLiteral(", check-interval = ") +
           QString::number(checkInterval);
}
