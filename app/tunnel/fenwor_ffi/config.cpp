/*
 * Joins the optional parts of a configuration into one text, in the fixed order general, proxies,
 * groups, rules.
 */
#include "config.h"

namespace {

template <typename T>
void appendSection(QString &out, const char *header, const std::optional<QList<T>> &items)
{
    // An absent list and an empty one are treated alike: not even the header is written.
    if (!items || items->isEmpty())
        return;
    out += QLatin1String(header);
    out += QLatin1Char('\n');
    for (qsizetype i = 0; i < items->size(); ++i) {
        if (i > 0)
            out += QLatin1Char('\n');
        out += items->at(i).toString();
    }
    out += QStringLiteral("\n\n");
}

} // namespace

QString Config::toString() const
{
    QString out;
    if (general)
        out += general->toString() + QLatin1Char('\n');
    appendSection(out, "[Proxy]", proxies);
    appendSection(out, "[Proxy Group]", proxyGroups);
    appendSection(out, "[Rule]", rules);
    return out;
}
