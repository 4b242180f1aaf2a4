#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The [General] section of the core's configuration text.
struct General
{
    std::optional<QString> loglevel;
    std::optional<QStringList> dnsServer;
    bool routingDomainResolve = false;
    std::optional<QString> socksInterface;
    qint64 socksPort = 0;

    QString toString() const;
};

// Absent text fields that the format writes unconditionally come out as "null".
inline QString textOrNull(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("null");
}
