#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The tunnel core's live connections (its fenwor_connections export), read and shown.
struct LiveConnection
{
    quint64 id = 0; // the core's number of the connection, newer ones higher
    QString host;
    int port = 0;
    QString rule;      // "IP-CIDR", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "FINAL" or ""
    QString ruleValue; // the name or keyword of a domain rule
    int ruleIndex = -1;
    QString via;   // the proxy or group the rule names
    QString route; // "direct", "proxy", "reject", "drop"
    qint64 up = 0;
    qint64 down = 0;
    qint64 ageMs = 0;

    // "DOMAIN-SUFFIX example.com", "IP-CIDR", "FINAL", or "无规则".
    QString ruleText() const;
    // "直连" or "代理 (Fallback)" and the like.
    QString routeText() const;
    // One line for qel-cli: HOST:PORT, rule, route, bytes up and down, age.
    QString line() const;
};

struct LiveConnections
{
    QList<LiveConnection> list; // newest first
    int total = 0;
    int omitted = 0;
    bool running = false; // the tunnel's core answered

    // Reads the core's text; a text that is not the core's JSON reads as no list.
    static LiveConnections parse(const QByteArray &json);
    // Asks the tunnel's core in this process (none when it does not run here).
    static QByteArray readCore(quint16 runtimeId);
};
