#pragma once

#include <QString>
#include <optional>

// One outbound of the [Proxy] section.
struct Proxy
{
    std::optional<QString> name;
    std::optional<QString> protocol;
    std::optional<QString> address;
    std::optional<QString> port; // decimal text, never parsed here
    std::optional<QString> password;
    std::optional<bool> ws;
    std::optional<QString> wsPath;
    std::optional<QString> sni;
    std::optional<bool> tlsInsecure;

    QString toString() const;
};
