#pragma once

// The per-user Internet Settings that browsers and most Windows applications take their proxy
// from. Windows only; the Qt-facing form is system_proxy_windows.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// False when the user's Internet Settings key cannot be opened. Values of another type than the
// one named above read as absent; capture() is what keeps them.
bool read(Values &out);

// One registry value as it is stored: its type and its bytes, untouched.
struct RawValue
{
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const RawValue &) const = default;
};
// The four values above by name (UTF-8), exactly as the user had them; a value that is not
// there has no entry.
using Snapshot = std::map<std::string, RawValue>;
// The names capture() takes and restore() puts back.
const std::vector<std::string> &capturedNames();

// False when the key cannot be opened or a value that is there cannot be read: then there is
// nothing to put back later, and the caller must change nothing.
bool capture(Snapshot &out);
// Puts every captured value back with its type and bytes and deletes the ones that were not
// there, then tells running applications. False when any of them could not be written.
bool restore(const Snapshot &snapshot);
// Writes all four values, deleting those that are not there, then tells running applications.
// False when any of them could not be written.
bool write(const Values &values);
// The values that point everything at an HTTP and SOCKS5 proxy on host:port, with local
// addresses left direct and no PAC script.
Values proxyAt(const std::string &host, std::uint16_t port);
// Whether the settings still point everything at host:port as proxyAt() wrote them (the switch on,
// that server, no PAC script); nothing when the key cannot be read.
std::optional<bool> pointsAt(const std::string &host, std::uint16_t port);

// Change notification on the Internet Settings key, for one waiting thread: arm() asks for the
// next change, wait() returns on it, after `ms`, or at cancel() (from any thread).
class ChangeNotifier
{
public:
    ChangeNotifier();
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier &) = delete;
    ChangeNotifier &operator=(const ChangeNotifier &) = delete;
    void arm();
    // True when a change was notified.
    bool wait(int ms);
    void cancel();

private:
    void *m_key = nullptr;
    void *m_changed = nullptr;
    void *m_cancel = nullptr;
};

} // namespace InternetSettings
