// Windows: the per-user Internet Settings (internet_settings_windows.h), kept as JSON in the store
// between a capture and its restore.
#include "system_proxy.h"

#include "internet_settings_windows.h"

namespace {

const QString kGroup = QStringLiteral("internetSettings");

QJsonValue text(const std::optional<std::string> &v)
{
    return v ? QJsonValue(QString::fromStdString(*v)) : QJsonValue(QJsonValue::Null);
}

std::optional<std::string> text(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    return v.toString().toStdString();
}

class WindowsSystemProxy final : public SystemProxy
{
public:
    QJsonObject capture() override
    {
        InternetSettings::Values now;
        if (!InternetSettings::read(now))
            return {};
        QJsonObject values{
            {QStringLiteral("ProxyEnable"), now.proxyEnable ? QJsonValue(double(*now.proxyEnable)) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("ProxyServer"), text(now.proxyServer)},
            {QStringLiteral("ProxyOverride"), text(now.proxyOverride)},
            {QStringLiteral("AutoConfigURL"), text(now.autoConfigUrl)},
        };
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
        InternetSettings::Values back;
        const QJsonValue enable = values.value(QStringLiteral("ProxyEnable"));
        if (enable.isDouble())
            back.proxyEnable = std::uint32_t(enable.toDouble());
        back.proxyServer = text(values.value(QStringLiteral("ProxyServer")));
        back.proxyOverride = text(values.value(QStringLiteral("ProxyOverride")));
        back.autoConfigUrl = text(values.value(QStringLiteral("AutoConfigURL")));
        return InternetSettings::write(back);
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
