// Windows: the per-user Internet Settings (internet_settings_windows.h), kept as JSON in the store
// between a capture and its restore.
#include "system_proxy.h"

#include "internet_settings_windows.h"

#include <QByteArray>

#include <windows.h>

namespace {

const QString kGroup = QStringLiteral("internetSettings");

// A value as kept in the store: its registry type and its bytes, so that an expandable text, a
// binary value or one of an unexpected type comes back exactly as it was.
QJsonValue toJson(const InternetSettings::RawValue &v)
{
    const QByteArray bytes(reinterpret_cast<const char *>(v.data.data()), qsizetype(v.data.size()));
    return QJsonObject{{QStringLiteral("type"), double(v.type)},
                       {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}};
}

std::vector<std::uint8_t> bytesOf(const QByteArray &b)
{
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

// Also reads what an earlier version kept (a number for ProxyEnable, a string for the texts), so a
// capture taken before an update is still put back.
std::optional<InternetSettings::RawValue> fromJson(const QJsonValue &v)
{
    InternetSettings::RawValue raw;
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        const auto data = QByteArray::fromBase64Encoding(o.value(QStringLiteral("data")).toString().toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
        if (!o.value(QStringLiteral("type")).isDouble() || !data)
            return std::nullopt;
        raw.type = std::uint32_t(o.value(QStringLiteral("type")).toDouble());
        raw.data = bytesOf(*data);
        return raw;
    }
    if (v.isDouble()) {
        const DWORD n = DWORD(v.toDouble());
        raw.type = REG_DWORD;
        raw.data = bytesOf(QByteArray(reinterpret_cast<const char *>(&n), sizeof n));
        return raw;
    }
    if (v.isString()) {
        const std::u16string text = v.toString().toStdU16String();
        raw.type = REG_SZ;
        raw.data = bytesOf(QByteArray(reinterpret_cast<const char *>(text.c_str()),
                                      qsizetype((text.size() + 1) * sizeof(char16_t))));
        return raw;
    }
    return std::nullopt;
}

// Woken by the key's change notification as well as by the time limit and cancel().
class NotifiedWaiter final : public SystemProxy::ChangeWaiter
{
public:
    void arm() override { m_notifier.arm(); }
    void wait(int ms) override { m_notifier.wait(ms); }
    void cancel() override
    {
        ChangeWaiter::cancel();
        m_notifier.cancel();
    }

private:
    InternetSettings::ChangeNotifier m_notifier;
};

class WindowsSystemProxy final : public SystemProxy
{
public:
    QJsonObject capture() override
    {
        // Nothing captured means nothing is changed: apply() refuses without it.
        InternetSettings::Snapshot now;
        if (!InternetSettings::capture(now))
            return {};
        QJsonObject values;
        for (const std::string &name : InternetSettings::capturedNames()) {
            const auto it = now.find(name);
            values.insert(QString::fromStdString(name),
                          it == now.end() ? QJsonValue(QJsonValue::Null) : toJson(it->second));
        }
        return QJsonObject{{kGroup, values}};
    }

    bool apply(const QString &host, quint16 port, const QJsonObject &captured) override
    {
        if (!captured.contains(kGroup))
            return false;
        return InternetSettings::write(InternetSettings::proxyAt(host.toStdString(), port));
    }

    bool restore(const QJsonObject &saved) override
    {
        const QJsonObject values = saved.value(kGroup).toObject();
        if (values.isEmpty())
            return true;
        InternetSettings::Snapshot back;
        for (const std::string &name : InternetSettings::capturedNames()) {
            if (auto v = fromJson(values.value(QString::fromStdString(name))))
                back.emplace(name, std::move(*v));
        }
        return InternetSettings::restore(back);
    }

    QJsonObject stillPointingAt(const QJsonObject &saved, const QString &host, quint16 port) override
    {
        if (saved.contains(kGroup) && InternetSettings::pointsAt(host.toStdString(), port) == false)
            return {};
        return saved;
    }

    std::unique_ptr<ChangeWaiter> changeWaiter() override { return std::make_unique<NotifiedWaiter>(); }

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
