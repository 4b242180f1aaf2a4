/*
 * Builds the [General] block as text, one "key = value" line per setting, each ended by a line
 * feed.
 */
#include "general.h"

QString General::toString() const
{
    QString s = QStringLiteral("[General]\n");
    s += QStringLiteral("loglevel = ") + textOrNull(loglevel) + QLatin1Char('\n');
    // The one key left out when unset; a list that is set but empty still writes the key with
    // nothing after it.
    if (dnsServer)
        s += QStringLiteral("dns-server = ") + dnsServer->join(QStringLiteral(", ")) +
             QLatin1Char('\n');
    s += QStringLiteral("routing-domain-resolve = ") +
         (routingDomainResolve ? QStringLiteral("true") : QStringLiteral("false")) +
         QLatin1Char('\n');
    s += QStringLiteral("socks-interface = ") + textOrNull(socksInterface) + QLatin1Char('\n');
    s += QStringLiteral("socks-port = ") + QString::number(socksPort) + QLatin1Char('\n');
    return s;
}
