/*
 * Reads the tunnel core's connection list once a second while started and shows it as filtered
 * table rows. refresh() parses the core's text, take() completes the rule values and keeps the
 * result in m_live, shown() filters it, and ConnectionRows::update() merges what is left into the
 * rows. Because the filter works on m_live, a new filter text takes effect without another read.
 * The merge depends on both lists running by descending id, so nothing on the way may reorder
 * them. A row's direct or proxy choice takes a separate path through the user's own rules.
 */
#include "connections_page.h"

#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/status_text.h"
#include "tunnel/user_rules.h"
#include "user_rules_page.h"

namespace {

QString whereOf(const LiveConnection &c)
{
    // A host with a colon is an IPv6 address and gets brackets, so that its own colons stay apart
    // from the port: "::1" with port 443 becomes "[::1]:443".
    const QString host = c.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + c.host + QLatin1Char(']') : c.host;
    return host + QLatin1Char(':') + QString::number(c.port);
}

QString bytesOf(const LiveConnection &c)
{
    return QStringLiteral("↑ ") + StatusText::bytes(quint64(c.up)) + QStringLiteral("  ↓ ") + StatusText::bytes(quint64(c.down));
}

} // namespace

int ConnectionRows::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_list.size());
}

QVariant ConnectionRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_list.size())
        return {};
    const LiveConnection &c = m_list[index.row()];
    switch (role) {
    case Host:
        return c.host;
    case Where:
        return whereOf(c);
    case RuleText:
        return c.ruleText();
    case Route:
        return c.routeText();
    case Proxied:
        return c.route == QLatin1String("proxy");
    case Bytes:
        return bytesOf(c);
    case Age:
        return StatusText::elapsed(c.ageMs / 1000);
    // The direct flag passed here is arbitrary, since only whether a rule comes back counts; the
    // rule itself is dropped.
    case Ruleable:
        // Only a host a rule can name offers the two actions.
        return UserRules::forHost(c.host, true).has_value();
    default:
        return {};
    }
}

QHash<int, QByteArray> ConnectionRows::roleNames() const
{
    return {{Host, "host"},   {Where, "where"}, {RuleText, "ruleText"}, {Route, "route"},
            {Proxied, "proxied"}, {Bytes, "bytes"}, {Age, "age"},     {Ruleable, "ruleable"}};
}

// Walks both lists by id. With old ids 9, 7, 5 and new ids 10, 9, 5: 10 is inserted, 9 updated, 7
// removed because it is greater than 5, and 5 updated. Each structural change sits in its own
// begin/end pair, which attached views need to keep their row positions right.
void ConnectionRows::update(const QList<LiveConnection> &next)
{
    // Both lists run from the newest connection down: one pass merges them.
    qsizetype i = 0, j = 0;
    while (j < next.size()) {
        if (i < m_list.size() && m_list[i].id == next[j].id) {
            const LiveConnection &old = m_list[i];
            // Compared before the assignment below, because `old` refers to the slot about to be
            // overwritten. The age counts in whole seconds, as data() shows it: going from 61200
            // to 61900 ms stays at 61 and raises no signal.
            const bool same = old.up == next[j].up && old.down == next[j].down && old.ageMs / 1000 == next[j].ageMs / 1000 &&
                              old.ruleValue == next[j].ruleValue && old.route == next[j].route;
            m_list[i] = next[j];
            if (!same)
                emit dataChanged(index(int(i)), index(int(i)));
            ++i;
            ++j;
        } else if (i < m_list.size() && m_list[i].id > next[j].id) {
            beginRemoveRows({}, int(i), int(i)); // gone
            m_list.removeAt(i);
            endRemoveRows();
        } else {
            beginInsertRows({}, int(i), int(i)); // new
            m_list.insert(i, next[j]);
            endInsertRows();
            ++i;
            ++j;
        }
    }
    // The new list is used up, so whatever remains of the old one is older than its last entry and
    // has ended. An empty new list clears all rows here.
    if (i < m_list.size()) {
        beginRemoveRows({}, int(i), int(m_list.size() - 1));
        m_list.remove(i, m_list.size() - i);
        endRemoveRows();
    }
}

ConnectionsPageModel::ConnectionsPageModel(QObject *parent) : QObject(parent), m_id(TUNNEL_RUNTIME_ID)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionsPageModel::refresh);
}

void ConnectionsPageModel::start()
{
    // Read once by hand, since the timer's first tick comes only after a full interval.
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
    // Stored as a copy because the loop below writes rule values into it; they must be in place
    // before shown() searches the rule text.
    m_live = live;
    // The core names an address rule by its type; the block of a short one (the user's own) is
    // in the text this process gave it.
    const AppModel *app = SharedModels::instance().appModel;
    const QList<Rule> rules = app && app->config().rules ? *app->config().rules : QList<Rule>();
    for (LiveConnection &c : m_live.list) {
        // Only address rules without a value are looked up, and the index is checked against the
        // current configuration, which may be absent or shorter than the core's number suggests.
        if (!c.ruleValue.isEmpty() || !c.rule.startsWith(QLatin1String("IP-CIDR")) || c.ruleIndex < 0 ||
            c.ruleIndex >= rules.size())
            continue;
        const QString value = rules[c.ruleIndex].value.value_or(QString());
        // A value above 64 characters is not taken over, so the row does without it.
        if (!value.isEmpty() && value.size() <= 64)
            c.ruleValue = value;
    }
    m_rows.update(shown());
    emit rowsChanged();
}

void ConnectionsPageModel::setFilter(const QString &f)
{
    if (f == m_filter)
        return;
    m_filter = f;
    emit filterChanged();
    m_rows.update(shown());
    emit rowsChanged();
}

QList<LiveConnection> ConnectionsPageModel::shown() const
{
    // A filter of nothing but spaces counts as empty and shows the whole list.
    const QString needle = m_filter.trimmed();
    if (needle.isEmpty())
        return m_live.list;
    QList<LiveConnection> out;
    for (const LiveConnection &c : m_live.list) {
        // By host, port, rule or route, as the row shows them.
        const QString hay = c.host + QLatin1Char(':') + QString::number(c.port) + QLatin1Char(' ') + c.ruleText() +
                            QLatin1Char(' ') + c.routeText();
        // Host and port are joined by a colon, so "com:44" finds example.com on port 443. Matches
        // are appended in their old order, which keeps the ids descending for update().
        if (hay.contains(needle, Qt::CaseInsensitive))
            out.append(c);
    }
    return out;
}

QVariantList ConnectionsPageModel::rows() const
{
    QVariantList out;
    const QHash<int, QByteArray> names = m_rows.roleNames();
    for (int r = 0; r < m_rows.rowCount(); ++r) {
        QVariantMap row;
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            row.insert(QString::fromLatin1(it.value()), m_rows.data(m_rows.index(r), it.key()));
        out.append(row);
    }
    return out;
}

QString ConnectionsPageModel::summary() const
{
    if (!m_live.running)
        return QStringLiteral("未连接");
    // The count is the core's total, not the number of rows, so neither the filter nor omitted
    // connections lower it.
    QString s = QStringLiteral("%1 个连接").arg(m_live.total);
    if (m_live.omitted > 0)
        s += QStringLiteral("（较早的 %1 个未列出）").arg(m_live.omitted);
    return s;
}

void ConnectionsPageModel::always(const QString &host, bool direct)
{
    QCoro::connect(alwaysFlow(host, direct), this, [](bool) {});
}

// The host is taken by value because the coroutine outlives the caller's string. The result is
// true only when addAndApply() reports success; when that fails, no toast is shown from here.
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
