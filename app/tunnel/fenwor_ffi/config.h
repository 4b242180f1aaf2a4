#pragma once

#include "general.h"
#include "proxy.h"
#include "proxy_group.h"
#include "rule.h"

#include <QList>
#include <optional>

// The whole configuration text handed to the proxy core.
struct Config
{
    std::optional<General> general;
    std::optional<QList<Proxy>> proxies;
    std::optional<QList<ProxyGroup>> proxyGroups;
    std::optional<QList<Rule>> rules;

    QString toString() const;
};
