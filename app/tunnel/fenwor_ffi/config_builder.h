#pragma once

#include "config.h"

#include <QStringList>

#include <stdexcept>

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
    // The user's own rules, already checked (UserRules::toConfigRules).
    QList<Rule> userRules;
};

struct RelayInputs
{
    QString address;
    QString port;
    QString password;
    QString tlsName;
    QStringList domains;
};

// A node or relay value that the configuration text cannot carry as it is (it would end its
// field, add a setting or a line, or the core would read it otherwise). The message names the
// value, never what it holds.
class ConfigValueError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The checks the builders apply to the values of a trojan server before they go into the text.
// A host name (letters, digits, "-", "_", dot-separated labels) or an IP literal.
bool isHostOrIpLiteral(const QString &value);
// Decimal 1-65535.
bool isPortText(const QString &value);
// Not empty, no ",", "=", "#", line breaks or other control characters, no space at either end.
bool isPlainValue(const QString &value);

// The text with every proxy password replaced by "***", the whole value whatever it holds, for
// log lines.
QString redactedText(const Config &config);

// The node ports on which the trojan stream is carried over WebSocket.
bool isWebSocketPort(const QString &port);

// [General] of both configurations: info level, the two public resolvers, name resolution for
// IP rules, loopback listener on the given port.
General coreGeneral(qint64 socksPort);

// The parts of the tunnel configuration that change with each connect. tunnelProxies throws
// ConfigValueError when the node's address, port, password, TLS name or the WebSocket path fails
// its check.
QList<Proxy> tunnelProxies(const TunnelInputs &in);
QList<ProxyGroup> fallbackGroups();
QList<Rule> tunnelRules(const TunnelInputs &in);

// Both throw ConfigValueError as tunnelProxies does (the relay: its endpoint, password and TLS
// name).
Config buildTunnelConfig(const TunnelInputs &in);
Config buildRelayConfig(const RelayInputs &in);
