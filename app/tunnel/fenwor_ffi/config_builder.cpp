#include "config_builder.h"

namespace {

const QString kFallback = QStringLiteral("Fallback");
const QString kDirect = QStringLiteral("Direct");
const QString kPublicResolverBlocks = QStringLiteral("8.8.4.4/32;8.8.8.8/32");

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

} // namespace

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
    Proxy trojan = trojanProxy(in.address, in.port, in.password, in.sni);
    if (isWebSocketPort(in.port)) {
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
    g.members = {QStringLiteral("TrojanWS")};
    g.checkInterval = 600;
    return {g};
}

QList<Rule> tunnelRules(const TunnelInputs &in)
{
    QList<Rule> rules;
    if (in.mainlandRules) {
        rules.append(rule(QStringLiteral("IP-CIDR"), in.cidrList, kDirect));
        addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.cnDomains, kDirect);
        addRules(rules, QStringLiteral("DOMAIN-KEYWORD"), in.cnKeywords, kDirect);
    }
    addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.myIpDomains, kDirect);
    rules.append(rule(QStringLiteral("IP-CIDR"), kPublicResolverBlocks, kFallback));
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
    Config c;
    c.general = coreGeneral(kRelaySocksPort);
    c.proxies = QList<Proxy>{trojanProxy(in.address, in.port, in.password, in.tlsName),
                             directProxy()};
    c.proxyGroups = fallbackGroups();
    QList<Rule> rules;
    rules.append(rule(QStringLiteral("IP-CIDR"), kPublicResolverBlocks, kFallback));
    addRules(rules, QStringLiteral("DOMAIN-SUFFIX"), in.domains, kFallback);
    rules.append(rule(QStringLiteral("FINAL"), std::nullopt, kDirect));
    c.rules = rules;
    return c;
}
