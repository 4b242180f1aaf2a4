#pragma once

// The per-user Internet Settings that browsers and most Windows applications take their proxy
// from. Windows only; the Qt-facing form is system_proxy_windows.cpp.
#include <cstdint>
#include <optional>
#include <string>

namespace InternetSettings {

// The values the client changes; AutoConfigURL is read so that a PAC setting is put back too.
// Texts in UTF-8; an empty optional is a value that is not there.
struct Values
{
    std::optional<std::uint32_t> proxyEnable;
    std::optional<std::string> proxyServer;
    std::optional<std::string> proxyOverride;
    std::optional<std::string> autoConfigUrl;
};

// False when the user's Internet Settings key cannot be opened.
bool read(Values &out);
// Writes all four values, deleting those that are not there, then tells running applications.
// False when any of them could not be written.
bool write(const Values &values);
// The values that point everything at an HTTP and SOCKS5 proxy on host:port, with local
// addresses left direct and no PAC script.
Values proxyAt(const std::string &host, std::uint16_t port);

} // namespace InternetSettings
