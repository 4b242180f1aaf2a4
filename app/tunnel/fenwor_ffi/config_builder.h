#pragma once

#include "config.h"

#include <QStringList>

// Pure builders of the two configurations the client runs: the user's tunnel and the relay
// that carries the client's own backend traffic. Callers gather the inputs; nothing here reads
// the store or the settings.

constexpr qint64 kTunnelSocksPort = 7890;
constexpr qint64 kRelaySocksPort = 9717;

struct TunnelInputs
{
    QString address;  // node address: mainland or overseas, as the caller chose
    QString port;     // decimal text, compared verbatim
    QString sni;      // node TLS name
    QString password; // node trojan password
    bool mainlandRules = false; // smart mode while counting as inside mainland China
    QString cidrList;           // ";"-joined mainland blocks, used with mainlandRules
    QStringList cnDomains;
    QStringList cnKeywords;
    QStringList myIpDomains; // primary service first, then the fallback
    QStringList osDomains;
    QStringList osKeywords;
    QString wsPath;
};

struct RelayInputs
{
    QString address;
    QString port;
    QString password;
    QString tlsName;
    QStringList domains;
};

// The node ports on which the trojan stream is carried over WebSocket.
bool isWebSocketPort(const QString &port);

// [General] of both configurations: info level, the two public resolvers, name resolution for
// IP rules, loopback listener on the given port.
General coreGeneral(qint64 socksPort);

// The parts of the tunnel configuration that change with each connect.
QList<Proxy> tunnelProxies(const TunnelInputs &in);
QList<ProxyGroup> fallbackGroups();
QList<Rule> tunnelRules(const TunnelInputs &in);

Config buildTunnelConfig(const TunnelInputs &in);
Config buildRelayConfig(const RelayInputs &in);
