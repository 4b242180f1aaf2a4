#include "live_connections.h"

#include "fenwor_library.h"
#include "status_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

QString LiveConnection::ruleText() const
{
    if (rule.isEmpty())
        return QStringLiteral("无规则");
    return ruleValue.isEmpty() ? rule : rule + QLatin1Char(' ') + ruleValue;
}

QString LiveConnection::routeText() const
{
    if (route == QLatin1String("proxy"))
        return QStringLiteral("代理 (") + via + QLatin1Char(')');
    if (route == QLatin1String("reject") || route == QLatin1String("drop"))
        return QStringLiteral("拦截");
    return QStringLiteral("直连");
}

QString LiveConnection::line() const
{
    const QString where = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QStringLiteral("]:") : host + QLatin1Char(':');
    return where + QString::number(port) + QLatin1Char('\t') + ruleText() + QLatin1Char('\t') + routeText() +
           QStringLiteral("\t↑ ") + StatusText::bytes(up) + QStringLiteral("  ↓ ") + StatusText::bytes(down) +
           QLatin1Char('\t') + QString::number(ageMs / 1000) + QLatin1Char('s');
}

LiveConnections LiveConnections::parse(const QByteArray &json)
{
    LiveConnections out;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return out;
    const QJsonObject o = doc.object();
    out.running = true;
    out.total = o.value(QStringLiteral("total")).toInt();
    out.omitted = o.value(QStringLiteral("omitted")).toInt();
    for (const QJsonValue &v : o.value(QStringLiteral("connections")).toArray()) {
        const QJsonObject c = v.toObject();
        LiveConnection lc;
        lc.id = quint64(c.value(QStringLiteral("id")).toDouble());
        lc.host = c.value(QStringLiteral("host")).toString();
        lc.port = c.value(QStringLiteral("port")).toInt();
        lc.rule = c.value(QStringLiteral("rule")).toString();
        lc.ruleValue = c.value(QStringLiteral("rule_value")).toString();
        lc.ruleIndex = c.value(QStringLiteral("rule_index")).toInt(-1);
        lc.via = c.value(QStringLiteral("via")).toString();
        lc.route = c.value(QStringLiteral("route")).toString();
        lc.up = qint64(c.value(QStringLiteral("up")).toDouble());
        lc.down = qint64(c.value(QStringLiteral("down")).toDouble());
        lc.ageMs = qint64(c.value(QStringLiteral("age_ms")).toDouble());
        out.list.append(lc);
    }
    return out;
}

QByteArray LiveConnections::readCore(quint16 runtimeId)
{
    try {
        const FenworLibrary &lib = FenworLibrary::get();
        if (!lib.fenworConnections)
            return {};
        // Room for a few thousand connections; the core leaves the oldest out past that.
        std::vector<char> buf(1 << 20);
        const int64_t n = lib.fenworConnections(runtimeId, buf.data(), buf.size());
        if (n < 0)
            return {};
        return QByteArray(buf.data(), qsizetype(n));
    } catch (const std::exception &) {
        return {};
    }
}
