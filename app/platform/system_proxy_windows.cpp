// Windows: the per-user Internet Settings (proxy server, enable flag, bypass list), followed by
// the change notification that running applications listen for.
#include "system_proxy.h"

#include "backend/logging.h"

#include <windows.h>
#include <wininet.h>

namespace {

const wchar_t *const kKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The values this client changes; AutoConfigURL is read so that a PAC setting is put back too.
struct ValueSpec
{
    const wchar_t *name;
    DWORD type;
};
const ValueSpec kValues[] = {
    {L"ProxyEnable", REG_DWORD},
    {L"ProxyServer", REG_SZ},
    {L"ProxyOverride", REG_SZ},
    {L"AutoConfigURL", REG_SZ},
};

QString nameOf(const ValueSpec &v)
{
    return QString::fromWCharArray(v.name);
}

// One value as JSON: a number, a text, or null when it is not there.
QJsonValue readValue(HKEY key, const ValueSpec &spec)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, spec.name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return QJsonValue::Null;
    if (type == REG_DWORD) {
        DWORD v = 0;
        size = sizeof v;
        if (RegQueryValueExW(key, spec.name, nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size) != ERROR_SUCCESS)
            return QJsonValue::Null;
        return double(v);
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        size = DWORD(buf.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, spec.name, nullptr, nullptr, reinterpret_cast<BYTE *>(buf.data()), &size) != ERROR_SUCCESS)
            return QJsonValue::Null;
        return QString::fromWCharArray(buf.c_str());
    }
    return QJsonValue::Null;
}

bool writeValue(HKEY key, const ValueSpec &spec, const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined()) {
        const LSTATUS s = RegDeleteValueW(key, spec.name);
        return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
    }
    if (spec.type == REG_DWORD) {
        const DWORD v = DWORD(value.toDouble());
        return RegSetValueExW(key, spec.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v) == ERROR_SUCCESS;
    }
    const std::wstring text = value.toString().toStdWString();
    return RegSetValueExW(key, spec.name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void notifyChanged()
{
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

class WindowsSystemProxy final : public SystemProxy
{
public:
    QJsonObject capture() override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return {};
        QJsonObject values;
        for (const ValueSpec &v : kValues)
            values.insert(nameOf(v), readValue(key, v));
        RegCloseKey(key);
        return QJsonObject{{QStringLiteral("internetSettings"), values}};
    }

    bool apply(const QString &host, quint16 port) override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return false;
        const QString where = host + u':' + QString::number(port);
        // Local addresses stay direct; "<local>" covers names without a dot.
        const QString bypass = QStringLiteral("localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
                                              "172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;"
                                              "172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;169.254.*;<local>");
        bool ok = writeValue(key, kValues[1], where);
        ok &= writeValue(key, kValues[2], bypass);
        ok &= writeValue(key, kValues[3], QJsonValue::Null);
        ok &= writeValue(key, kValues[0], 1.0);
        RegCloseKey(key);
        notifyChanged();
        return ok;
    }

    bool restore(const QJsonObject &saved) override
    {
        const QJsonObject values = saved.value(QStringLiteral("internetSettings")).toObject();
        if (values.isEmpty())
            return true;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return false;
        bool ok = true;
        for (const ValueSpec &v : kValues)
            ok &= writeValue(key, v, values.value(nameOf(v)));
        RegCloseKey(key);
        notifyChanged();
        return ok;
    }

    QString manualHint(const QString &host, quint16 port) const override
    {
        return QStringLiteral("system proxy: the Internet Settings could not be read; point applications at "
                              "http://%1:%2 or socks5://%1:%2")
            .arg(host)
            .arg(port);
    }
};

} // namespace

std::unique_ptr<SystemProxy> SystemProxy::create()
{
    return std::make_unique<WindowsSystemProxy>();
}
