#include "connections_page.h"

#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/status_text.h"
#include "tunnel/user_rules.h"
#include "user_rules_page.h"

ConnectionsPageModel::ConnectionsPageModel(QObject *parent) : QObject(parent), m_id(TUNNEL_RUNTIME_ID)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionsPageModel::refresh);
}

void ConnectionsPageModel::start()
{
    refresh();
    m_timer.start();
}

void ConnectionsPageModel::stop()
{
    m_timer.stop();
}

void ConnectionsPageModel::refresh()
{
    take(LiveConnections::parse(LiveConnections::readCore(m_id)));
}

void ConnectionsPageModel::take(const LiveConnections &live)
{
    m_live = live;
    // The core names an address rule by its type; the block of a short one (the user's own) is
    // in the text this process gave it.
    const AppModel *app = SharedModels::instance().appModel;
    const QList<Rule> rules = app && app->config().rules ? *app->config().rules : QList<Rule>();
    for (LiveConnection &c : m_live.list) {
        if (!c.ruleValue.isEmpty() || !c.rule.startsWith(QLatin1String("IP-CIDR")) || c.ruleIndex < 0 ||
            c.ruleIndex >= rules.size())
            continue;
        const QString value = rules[c.ruleIndex].value.value_or(QString());
        if (!value.isEmpty() && value.size() <= 64)
            c.ruleValue = value;
    }
    emit rowsChanged();
}

void ConnectionsPageModel::setFilter(const QString &f)
{
    if (f == m_filter)
        return;
    m_filter = f;
    emit filterChanged();
    emit rowsChanged();
}

QList<LiveConnection> ConnectionsPageModel::shown() const
{
    const QString needle = m_filter.trimmed();
    if (needle.isEmpty())
        return m_live.list;
    QList<LiveConnection> out;
    for (const LiveConnection &c : m_live.list) {
        // By host, port, rule or route, as the row shows them.
        const QString hay = c.host + QLatin1Char(':') + QString::number(c.port) + QLatin1Char(' ') + c.ruleText() +
                            QLatin1Char(' ') + c.routeText();
        if (hay.contains(needle, Qt::CaseInsensitive))
            out.append(c);
    }
    return out;
}

QVariantList ConnectionsPageModel::rows() const
{
    QVariantList out;
    for (const LiveConnection &c : shown()) {
        const QString where = c.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + c.host + QStringLiteral("]:")
                                                                : c.host + QLatin1Char(':');
        out.append(QVariantMap{
            {QStringLiteral("host"), c.host},
            {QStringLiteral("where"), where + QString::number(c.port)},
            {QStringLiteral("rule"), c.ruleText()},
            {QStringLiteral("route"), c.routeText()},
            {QStringLiteral("proxied"), c.route == QLatin1String("proxy")},
            {QStringLiteral("bytes"), QStringLiteral("↑ ") + StatusText::bytes(quint64(c.up)) + QStringLiteral("  ↓ ") +
                                          StatusText::bytes(quint64(c.down))},
            {QStringLiteral("age"), StatusText::elapsed(c.ageMs / 1000)},
            // Only a host a rule can name offers the two actions.
            {QStringLiteral("ruleable"), UserRules::forHost(c.host, true).has_value()},
        });
    }
    return out;
}

QString ConnectionsPageModel::summary() const
{
    if (!m_live.running)
        return QStringLiteral("未连接");
    QString s = QStringLiteral("%1 个连接").arg(m_live.total);
    if (m_live.omitted > 0)
        s += QStringLiteral("（较早的 %1 个未列出）").arg(m_live.omitted);
    return s;
}

void ConnectionsPageModel::always(const QString &host, bool direct)
{
    QCoro::connect(alwaysFlow(host, direct), this, [](bool) {});
}

QCoro::Task<bool> ConnectionsPageModel::alwaysFlow(QString host, bool direct)
{
    const std::optional<UserRule> rule = UserRules::forHost(host, direct);
    if (!rule) {
        AppTool::showTopToast(QStringLiteral("无法为该地址添加规则"), true);
        co_return false;
    }
    const bool ok = co_await UserRulesPageModel::addAndApply(*rule);
    if (ok)
        AppTool::showTopToast(QStringLiteral("已添加规则：") + rule->value + QLatin1Char(' ') + rule->targetLabel(), false);
    co_return ok;
}
