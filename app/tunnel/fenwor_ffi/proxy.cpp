/*
 * Writes one outbound as a single comma-separated line, with no line break at its end.
 */
#include "proxy.h"
#include "general.h"

static QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

QString Proxy::toString() const
{
    QString s = textOrNull(name) + QStringLiteral(" = ") + textOrNull(protocol);
    // These protocols end the line here, even when other fields are set. An unset protocol matches
    // none of them and goes on as "null".
    if (protocol == QStringLiteral("direct") || protocol == QStringLiteral("drop") ||
        protocol == QStringLiteral("reject"))
        return s;
    // Address and port are positional, so one without the other is dropped.
    if (address && port)
        s += QStringLiteral(", ") + *address + QStringLiteral(", ") + *port;
    if (password)
        s += QStringLiteral(", password = ") + *password;
    if (ws)
        s += QStringLiteral(", ws = ") + boolText(*ws);
    if (wsPath)
        s += QStringLiteral(", ws-path = ") + *wsPath;
    if (sni)
        s += QStringLiteral(", sni = ") + *sni;
    if (tlsInsecure)
        s += QStringLiteral(", tls-insecure = ") + boolText(*tlsInsecure);
    return s;
}
