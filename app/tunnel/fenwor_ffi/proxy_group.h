#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// One group of the [Proxy Group] section.
struct ProxyGroup
{
    std::optional<QString> name;
    std::optional<QString> type;
    QStringList members;
    qint64 checkInterval = 600;

    QString toString() const;
};
