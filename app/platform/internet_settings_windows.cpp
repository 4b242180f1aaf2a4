#include "internet_settings_windows.h"

#include "windows_text.h"

#include <wininet.h>

namespace {

const wchar_t *const kKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// An empty optional deletes the value; one that was already absent counts as success, because the
// wanted state is reached.
bool writeText(HKEY key, const wchar_t *name, const std::optional<std::string> &value)
{
    if (!value) {
        const LSTATUS s = RegDeleteValueW(key, name);
        return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
    }
    const std::wstring text = WindowsText::wide(*value);
    // The size is in bytes and includes the terminator: a two-character text is stored as (2 + 1)
    // * 2 = 6 bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(wchar_t)))
           == ERROR_SUCCESS;
}

bool writeDword(HKEY key, const wchar_t *name, const std::optional<std::uint32_t> &value)
{
    if (!value) {
        const LSTATUS s = RegDeleteValueW(key, name);
        return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
    }
    // A copy of exactly the four bytes that REG_DWORD requires, with an address to pass.
    const DWORD v = *value;
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v) == ERROR_SUCCESS;
}

void announceChange()
{
    // The first call says the settings changed, the second makes WinINet read them from the
    // registry again.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// Absent: true with nothing in *out. A value that is there but does not come out whole: false.
bool readRaw(HKEY key, const wchar_t *name, std::optional<InternetSettings::RawValue> &out)
{
    out.reset();
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this only asks for the size. Any failure other than a missing value skips
    // the loop and ends in false.
    LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (s == ERROR_FILE_NOT_FOUND)
        return true;
    // The value may grow between the two calls; read again with the size it has then.
    for (int attempt = 0; s == ERROR_SUCCESS && attempt < 4; ++attempt) {
        InternetSettings::RawValue v;
        v.data.resize(size);
        DWORD got = size;
        s = RegQueryValueExW(key, name, nullptr, &type, v.data.empty() ? nullptr : v.data.data(), &got);
        if (s == ERROR_MORE_DATA) {
            // The call reports the size it needs now: if 20 bytes were offered and 28 are needed,
            // the next attempt offers 28. After four attempts the value counts as unreadable.
            size = got;
            s = ERROR_SUCCESS;
            continue;
        }
        if (s != ERROR_SUCCESS)
            break;
        // The value may also have shrunk since its size was asked, so the unused tail is cut off.
        v.data.resize(got);
        v.type = type;
        out = std::move(v);
        return true;
    }
    return false;
}

std::optional<std::string> readText(HKEY key, const wchar_t *name)
{
    std::wstring text;
    if (!WindowsText::readRegistryText(key, name, text))
        return std::nullopt;
    return WindowsText::utf8(text);
}

} // namespace

namespace InternetSettings {

bool read(Values &out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    // Cleared only once the key is open, so a failed open leaves the caller's values alone.
    out = {};
    DWORD enable = 0;
    if (WindowsText::readRegistryDword(key, L"ProxyEnable", enable))
        out.proxyEnable = enable;
    out.proxyServer = readText(key, L"ProxyServer");
    out.proxyOverride = readText(key, L"ProxyOverride");
    out.autoConfigUrl = readText(key, L"AutoConfigURL");
    RegCloseKey(key);
    return true;
}

bool write(const Values &values)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    // The switch last, so no application sees it on with the old server.
    bool ok = writeText(key, L"ProxyServer", values.proxyServer);
    // `&=` does not short-circuit: after one failure the remaining values are still written.
    ok &= writeText(key, L"ProxyOverride", values.proxyOverride);
    ok &= writeText(key, L"AutoConfigURL", values.autoConfigUrl);
    ok &= writeDword(key, L"ProxyEnable", values.proxyEnable);
    RegCloseKey(key);
    announceChange();
    return ok;
}

const std::vector<std::string> &capturedNames()
{
    // ProxyEnable last, as in write().
    static const std::vector<std::string> names{"ProxyServer", "ProxyOverride", "AutoConfigURL", "ProxyEnable"};
    return names;
}

bool capture(Snapshot &out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    // Collected locally and handed over only when complete, so a failure leaves the caller's
    // earlier snapshot intact.
    Snapshot taken;
    bool ok = true;
    for (const std::string &name : capturedNames()) {
        std::optional<RawValue> v;
        if (!readRaw(key, WindowsText::wide(name).c_str(), v)) {
            ok = false;
            break;
        }
        // A missing value gets no entry, which restore() takes as the order to delete it.
        if (v)
            taken.emplace(name, std::move(*v));
    }
    RegCloseKey(key);
    if (ok)
        out = std::move(taken);
    return ok;
}

bool restore(const Snapshot &snapshot)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // Goes through the fixed names rather than the snapshot's entries, since values absent at
    // capture must be found and deleted too. Entries under other names are ignored.
    for (const std::string &name : capturedNames()) {
        const std::wstring wname = WindowsText::wide(name);
        const auto it = snapshot.find(name);
        if (it == snapshot.end()) {
            const LSTATUS s = RegDeleteValueW(key, wname.c_str());
            ok &= s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
            continue;
        }
        const RawValue &v = it->second;
        ok &= RegSetValueExW(key, wname.c_str(), 0, v.type, v.data.empty() ? nullptr : v.data.data(),
                             DWORD(v.data.size()))
              == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    // Sent even after a partial failure, because some values may already have changed.
    announceChange();
    return ok;
}

Values proxyAt(const std::string &host, std::uint16_t port)
{
    Values v;
    v.proxyEnable = 1;
    v.proxyServer = host + ':' + std::to_string(port);
    // Local addresses stay direct; "<local>" covers names without a dot.
    v.proxyOverride = "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
                      "172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;"
                      "172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;169.254.*;<local>";
    return v;
}

std::optional<bool> pointsAt(const std::string &host, std::uint16_t port)
{
    Values now;
    if (!read(now))
        return std::nullopt;
    return now.proxyEnable == 1u && now.proxyServer == host + ':' + std::to_string(port) && !now.autoConfigUrl;
}

ChangeNotifier::ChangeNotifier()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_NOTIFY | KEY_QUERY_VALUE, &key) == ERROR_SUCCESS)
        m_key = key;
    m_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ChangeNotifier::~ChangeNotifier()
{
    if (m_key)
        RegCloseKey(static_cast<HKEY>(m_key));
    for (void *h : {m_changed, m_cancel})
        if (h)
            CloseHandle(h);
}

void ChangeNotifier::arm()
{
    // Values set, added or deleted under the key; the thread that armed it waits for it.
    if (m_key && m_changed)
        RegNotifyChangeKeyValue(static_cast<HKEY>(m_key), FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_changed, TRUE);
}

bool ChangeNotifier::wait(int ms)
{
    if (!m_cancel)
        return false;
    HANDLE handles[2] = {m_cancel, m_changed};
    const DWORD n = m_changed && m_key ? 2 : 1;
    return WaitForMultipleObjects(n, handles, FALSE, DWORD(ms)) == WAIT_OBJECT_0 + 1;
}

void ChangeNotifier::cancel()
{
    if (m_cancel)
        SetEvent(m_cancel);
}

} // namespace InternetSettings
