/*
 * Turns routing data held as text into answers: it loads the lists built into the Qt resources,
 * matches an address against CIDR blocks, and checks lists and relay endpoints. The address tests
 * rest on ipToBinStr, which writes an address as "0" and "1" digits, so that a block match becomes
 * a comparison of two string prefixes. isIpInCidr passes over entries it cannot read, while
 * isCidrList refuses the whole text for one of them. parseRelayList only splits, so its caller has
 * to put both endpoints through isRelayEndpoint. Nothing is remembered between calls.
 */
#include "routing_lists.h"

#include "backend/logging.h"
#include "plain_fetch.h"

#include <QFile>
#include <QHostAddress>
#include <QStringList>

namespace {

// A resource that cannot be opened gives the same empty string as an empty one. Trimming keeps a
// final line break from sticking to the last entry.
QString resourceText(const char *name)
{
    QFile f(QStringLiteral(":/qel/tunnel/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

std::optional<QString> ipv4Bits(const QString &ip)
{
    const QStringList parts = ip.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    QString bits;
    bits.reserve(32);
    for (const QString &p : parts) {
        // Three digits at most keep toInt from overflowing; the digit loop then refuses signs,
        // which toInt would accept, as in "+12".
        if (p.isEmpty() || p.size() > 3)
            return std::nullopt;
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const int v = p.toInt();
        if (v > 255)
            return std::nullopt;
        // Padding gives each octet a fixed place: 10 becomes "00001010". Unpadded, it would be
        // "1010" and prefixes would compare bits of different weight.
        bits += QString::number(v, 2).rightJustified(8, QLatin1Char('0'));
    }
    return bits;
}

std::optional<QString> ipv6Bits(const QString &ip)
{
    if (!ip.contains(QLatin1Char(':')))
        return std::nullopt;
    QHostAddress addr;
    // A scoped address such as "fe80::1%eth0" is refused, because the 16 raw bytes cannot carry
    // the scope.
    if (!addr.setAddress(ip) || addr.protocol() != QAbstractSocket::IPv6Protocol ||
        !addr.scopeId().isEmpty())
        return std::nullopt;
    const Q_IPV6ADDR raw = addr.toIPv6Address();
    QString bits;
    bits.reserve(128);
    // The bytes run from the most significant down, so the left end of the text is the network
    // part: "2001:db8::" begins "0010000000000001".
    for (unsigned char byte : raw.c)
        bits += QString::number(byte, 2).rightJustified(8, QLatin1Char('0'));
    return bits;
}

} // namespace

namespace RoutingLists {

QString builtinIpcn() { return resourceText("ipcn.txt"); }
QString builtinCnDomains() { return resourceText("cn_domains.txt"); }
QString builtinCnDomainKeys() { return resourceText("cn_domain_keys.txt"); }
QString builtinOsDomains() { return resourceText("os_domains.txt"); }
QString builtinOsDomainKeys() { return resourceText("os_domain_keys.txt"); }

} // namespace RoutingLists

std::optional<QString> ipToBinStr(const QString &ip, int family)
{
    if (family == 4)
        return ipv4Bits(ip);
    if (family == 6)
        return ipv6Bits(ip);
    return std::nullopt;
}

bool isIpInCidr(const QString &ip, const QString &cidrList, int family)
{
    const auto ipBits = ipToBinStr(ip, family);
    const QStringList entries = cidrList.split(QLatin1Char(';'));
    const QString tag = QString::number(family);
    qCDebug(lcTunnel).noquote() << tag + QStringLiteral("strBinIp:") + ipBits.value_or(QString());
    qCDebug(lcTunnel).noquote() << tag + QStringLiteral("cidrList len:") << entries.size();
    if (!ipBits)
        return false;
    // Only 4 and 6 get this far; ipToBinStr gives none for another family.
    const int maxBits = family == 4 ? 32 : 128;
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char('/'));
        if (parts.size() != 2)
            continue;
        bool ok = false;
        const int prefix = parts.at(1).toInt(&ok);
        // left() returns the whole text for a length out of range, so without this check "/33"
        // would act like "/32".
        if (!ok || prefix < 0 || prefix > maxBits)
            continue;
        const auto blockBits = ipToBinStr(parts.at(0), family);
        if (!blockBits)
            continue;
        if (QStringView(*blockBits).left(prefix) == QStringView(*ipBits).left(prefix)) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("strBinCidr len: ") << prefix;
            qCDebug(lcTunnel).noquote() << QStringLiteral("strBinCidr : ") + *blockBits;
            return true;
        }
    }
    return false;
}

bool isCidrList(const QString &cidrList)
{
    const QString text = cidrList.trimmed();
    if (text.isEmpty())
        return false;
    for (QStringView entry : QStringView(text).split(QLatin1Char(';'))) {
        const qsizetype slash = entry.indexOf(QLatin1Char('/'));
        // Covers a missing slash (-1) and a missing address (0). A list ending in ";" has an empty
        // last entry and is refused here too.
        if (slash <= 0)
            return false;
        const QStringView prefixText = entry.mid(slash + 1);
        if (prefixText.isEmpty() || prefixText.size() > 3)
            return false;
        for (QChar c : prefixText)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        const int prefix = prefixText.toInt();
        const QString address = entry.left(slash).toString();
        // The family is decided per entry, so one list may mix IPv4 and IPv6 blocks.
        const int family = address.contains(QLatin1Char(':')) ? 6 : 4;
        if (prefix > (family == 4 ? 32 : 128) || !ipToBinStr(address, family))
            return false;
    }
    return true;
}

bool isRelayEndpoint(const QString &endpoint)
{
    const qsizetype colon = endpoint.indexOf(QLatin1Char(':'));
    // Exactly one colon is allowed, which rules out IPv6 literals. ProxyService::setProxy splits
    // on ":" and takes the first two parts, so a second colon would shift the port.
    if (colon <= 0 || colon != endpoint.lastIndexOf(QLatin1Char(':')) || endpoint.size() > 260)
        return false;
    const QString host = endpoint.left(colon);
    const QString port = endpoint.mid(colon + 1);
    if (port.isEmpty() || port.size() > 5)
        return false;
    for (QChar c : port)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int number = port.toInt();
    if (number < 1 || number > 65535)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
        // isDigit() also accepts digits of other scripts; the bound of 127 is what keeps the
        // labels ASCII.
        for (QChar c : label)
            if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                  (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('-')) ||
                c.unicode() > 127)
                return false;
    }
    return true;
}

RelayList parseRelayList(const QString &text)
{
    // split() returns at least one field, so at(0) holds even for an empty text. "a:1|b:2|c:3"
    // gives a:1 and b:2 and drops the rest; "a:1|" gives an endpointB that is present but empty.
    const QStringList fields = withoutLineBreaks(text).split(QLatin1Char('|'));
    RelayList list;
    list.endpointA = fields.at(0);
    if (fields.size() > 1)
        list.endpointB = fields.at(1);
    return list;
}
