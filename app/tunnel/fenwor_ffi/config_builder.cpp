#include "config_builder.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

const QString kFallback = QStringLiteral("Fallback");
const QString kDirect = QStringLiteral("Direct");
// One rule value holding two single-address blocks, joined by ";" as in cidrList.
const QString kPublicResolverBlocks = QStringLiteral("8.8.4.4/32;8.8.8.8/32");

// A rule without a value, such as FINAL, passes std::nullopt.
Rule rule(const QString &type, const std::optional<QString> &value, const QString &target)
{
    return Rule{type, value, target};
}

void addRules(QList<Rule> &rules, const QString &type, const QStringList &values,
              const QString &target)
{
    for (const QString &v : values)
        rules.append(rule(type, v, target));
}

Proxy directProxy()
{
    Proxy p;
    p.name = kDirect;
    p.protocol = QStringLiteral("direct");
    return p;
}

Proxy trojanProxy(const QString &address, const QString &port, const QString &password,
                  const QString &sni)
{
    Proxy p;
    p.name = QStringLiteral("TrojanWS");
    p.protocol = QStringLiteral("trojan");
    p.address = address;
    p.port = port;
    p.password = password;
    p.sni = sni;
    return p;
}

// Throws when a trojan server's values cannot go into the text unchanged. `who` names the server
// ("node", "relay endpoint") in the message; the values themselves never appear in it.
void checkServer(const char *who, const QString &address, const QString &port,
                 const QString &password, const QString &sni)
{
    // Always throws, so the checks below stop at the first value that fails.
    auto refuse = [who](const char *what) {
        throw ConfigValueError(std::string(who) + ": the " + what +
                               " cannot go into the configuration text");
    };
    if (!isHostOrIpLiteral(address))
        refuse("address");
    if (!isPortText(port))
        refuse("port");
    if (!isPlainValue(password))
        refuse("password");
    // An empty TLS name makes the core use the address.
    if (!sni.isEmpty() && !isHostOrIpLiteral(sni))
        refuse("TLS name");
}

} // namespace

bool isHostOrIpLiteral(const QString &value)
{
    // A colon cannot occur in a host name, so it selects the IPv6 test: "fe80::1%eth0" is refused
    // for its zone. A dotted IPv4 address has no colon and passes the host pattern below, its
    // numbers counting as labels.
    if (value.contains(QLatin1Char(':'))) {
        // IPv6 only as a plain literal: no zone, no brackets.
        QHostAddress ip;
        return !value.contains(QLatin1Char('%')) && ip.setAddress(value) &&
               ip.protocol() == QAbstractSocket::IPv6Protocol;
    }
    static const QRegularExpression host(QStringLiteral(
        "\\A(?=.{1,253}\\z)([A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?\\z"));
    // Labels have 1 to 63 characters and neither start nor end with "-"; one trailing dot is
    // accepted, as in "example.com.".
    return host.match(value).hasMatch();
}

bool isPortText(const QString &value)
{
    // At most five ASCII digits, so toInt() cannot overflow; "99999" passes here and fails the
    // range test below.
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,5}\\z"));
    if (!digits.match(value).hasMatch())
        return false;
    const int n = value.toInt();
    return n >= 1 && n <= 65535;
}

bool isPlainValue(const QString &value)
{
    if (value.isEmpty() || value.front().isSpace() || value.back().isSpace())
        return false;
    // A line break falls under the control category and is refused. Spaces inside the value pass,
    // which is why tunnelProxies() tests the WebSocket path for them separately.
    for (const QChar c : value) {
        if (c == QLatin1Char(',') || c == QLatin1Char('=') || c == QLatin1Char('#'))
            return false;
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    return true;
}

QString redactedText(const Config &config)
{
    // Masked on a copy before the text is made, so no password character needs to be searched for
    // in the output and the caller's configuration stays usable.
    Config copy = config;
    if (copy.proxies) {
        for (Proxy &p : *copy.proxies) {
            if (p.password)
                p.password = QStringLiteral("***");
        }
    }
    return copy.toString();
}

bool isWebSocketPort(const QString &port)
{
    return port == QLatin1String("2096") || port == QLatin1String("2053") ||
           port == QLatin1String("2083") || port == QLatin1String("8443");
}

General coreGeneral(qint64 socksPort)
{
    General g;
    g.loglevel = QStringLiteral("info");
    g.dnsServer = QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};
    g.routingDomainResolve = true;
    g.socksInterface = QStringLiteral("127.0.0.1");
    g.socksPort = socksPort;
    return g;
}

QList<Proxy> tunnelProxies(const TunnelInputs &in)
{
    checkServer("node", in.address, in.port, in.password, in.sni);
    Proxy trojan = trojanProxy(in.address, in.port, in.password, in.sni);
    // The port alone decides on WebSocket. With "8443" the path is checked and set; with "443" it
    // is neither checked nor used.
    if (isWebSocketPort(in.port)) {
        // The core takes the path up to the first space or control character.
        if (!isPlainValue(in.wsPath) || in.wsPath.contains(QLatin1Char(' ')))
            throw ConfigValueError("node: the WebSocket path cannot go into the configuration text");
        trojan.ws = true;
        trojan.wsPath = in.wsPath;
    }
    return {trojan, directProxy()};
}

QList<ProxyGroup> fallbackGroups()
{
    ProxyGroup g;
    g.name = kFallback;
    g.type = QStringLiteral("fallback");
    // Must equal the name given in trojanProxy(), or the group would refer to a proxy that does
    // not exist.
    g.members = {QStringLiteral("TrojanWS")};
    g.checkInterval = 600;
    return {g};
}

QList<Rule> tunnelRules(const TunnelInputs &in)
{
    QList<Rule> rules;
    const auto ownHosts = [&] {
        // Region detection must see the real address, and the public resolvers stay behind the
        // node: no rule of the user's may change that.
        addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.myIpDomains, kDirect);
        rules.append(rule(QStringLiteral("IP-CIDR"), kPublicResolverBlocks, kFallback));
    };
    // The user's rules go after those and ahead of every built-in list. Without any, the text is
    // the one it always was; moving the client's own rules to the top changes no route, since
    // the mainland rules send nothing of theirs elsewhere.
    if (!in.userRules.isEmpty()) {
        ownHosts();
        rules.append(in.userRules);
    }
    if (in.mainlandRules) {
        rules.append(rule(QStringLiteral("IP-CIDR"), in.cidrList, kDirect));
        addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.cnDomains, kDirect);
        addRules(rules, QStringLiteral("DOMAIN-KEYWORD"), in.cnKeywords, kDirect);
    }
    if (in.userRules.isEmpty())
        ownHosts();
    addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.osDomains, kFallback);
    addRules(rules, QStringLiteral("DOMAIN-KEYWORD"), in.osKeywords, kFallback);
    rules.append(rule(QStringLiteral("FINAL"), std::nullopt, kFallback));
    return rules;
}

Config buildTunnelConfig(const TunnelInputs &in)
{
    Config c;
    c.general = coreGeneral(kTunnelSocksPort);
    c.proxies = tunnelProxies(in);
    c.proxyGroups = fallbackGroups();
    c.rules = tunnelRules(in);
    return c;
}

Config buildRelayConfig(const RelayInputs &in)
{
    checkServer("relay endpoint", in.address, in.port, in.password, in.tlsName);
    Config c;
    // A different port from the tunnel's, 9717 against 7890, lets both instances listen at the
    // same time.
    c.general = coreGeneral(kRelaySocksPort);
    c.proxies = QList<Proxy>{trojanProxy(in.address, in.port, in.password, in.tlsName),
                             directProxy()};
    c.proxyGroups = fallbackGroups();
    QList<Rule> rules;
    rules.append(rule(QStringLiteral("IP-CIDR"), kPublicResolverBlocks, kFallback));
    addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.domains, kFallback);
    // Only the listed domains and the two resolvers use the relay; everything else goes out
    // directly.
    rules.append(rule(QStringLiteral("FINAL"), std::nullopt, kDirect));
    c.rules = rules;
    return c;
}
