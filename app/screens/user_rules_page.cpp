/*
 * Keeps the list of user rules on screen in step with the stored one and has a running tunnel pick
 * up changes. save() and remove() start coroutines that build a changed copy of m_rules, show it
 * at once, then pass it to storeAndApply(); if storing fails, load() brings back what the store
 * holds. m_busy admits one such change at a time. addAndApply() is static and works on the store
 * directly, without a page.
 */
#include "user_rules_page.h"

#include "backend/logging.h"
#include "home_node.h"
#include "shell/app_tool.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"

#include <QPointer>

UserRulesPageModel::UserRulesPageModel(QObject *parent) : QObject(parent) {}

QVariantList UserRulesPageModel::rulesForView() const
{
    QVariantList out;
    for (const UserRule &r : m_rules)
        out.append(QVariantMap{{QStringLiteral("kind"), r.kindLabel()},
                               {QStringLiteral("value"), r.value},
                               {QStringLiteral("target"), r.targetLabel()},
                               {QStringLiteral("direct"), r.direct},
                               {QStringLiteral("keyword"), r.kind == UserRule::Kind::Keyword}});
    return out;
}

void UserRulesPageModel::start()
{
    if (m_started)
        return;
    m_started = true;
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<> UserRulesPageModel::load()
{
    QPointer<UserRulesPageModel> self(this);
    const QList<UserRule> rules = co_await UserRules::load();
    // The result waits in a local until the page is known to exist still; only then is it moved
    // into the members.
    if (!self)
        co_return;
    m_rules = rules;
    m_loaded = true;
    emit rulesChanged();
}

void UserRulesPageModel::setError(const QString &e)
{
    if (e == m_error)
        return;
    m_error = e;
    emit errorChanged();
}

void UserRulesPageModel::clearError()
{
    setError(QString());
}

bool UserRulesPageModel::save(int index, const QString &value, bool keyword, bool direct)
{
    // The check answers at once; storing and reconnecting go on in the background.
    const UserRules::Checked c = UserRules::check(value, direct, keyword);
    if (!c.rule) {
        setError(c.error);
        AppTool::showTopToast(c.error, true);
        return false;
    }
    QCoro::connect(saveFlow(index, value, keyword, direct), this, [](bool) {});
    return true;
}

QCoro::Task<bool> UserRulesPageModel::saveFlow(int index, QString value, bool keyword, bool direct)
{
    QPointer<UserRulesPageModel> self(this);
    // Checked again although save() has done so: this coroutine can be called directly, and it
    // needs the rule the check produces, not the typed text.
    const UserRules::Checked c = UserRules::check(value, direct, keyword);
    if (!c.rule) {
        setError(c.error);
        co_return false;
    }
    // Valid indexes run from -1 (add) to size - 1: with three rules, 2 replaces the last and 3 is
    // refused. A second change during a pending one is refused too, as each stores a whole list.
    if (m_busy || index < -1 || index >= m_rules.size())
        co_return false;
    QList<UserRule> next = m_rules;
    for (qsizetype i = 0; i < next.size(); ++i) {
        // Direct or proxy is left out of the comparison, so one value cannot be listed with both
        // targets. Skipping `index` lets a rule be saved over itself, for example to switch its
        // target; with -1 nothing is skipped.
        if (i != index && next[i].kind == c.rule->kind && next[i].value == c.rule->value) {
            setError(QStringLiteral("该规则已存在"));
            AppTool::showTopToast(m_error, true);
            co_return false;
        }
    }
    if (index < 0)
        next.append(*c.rule);
    else
        next[index] = *c.rule;
    setError(QString());
    m_busy = true;
    // List and saved() go out before the store answers, so the edit sheet need not wait for a
    // reconnect.
    m_rules = next;
    emit rulesChanged();
    emit saved();
    const bool ok = co_await storeAndApply(next);
    if (!self)
        co_return ok;
    // Cleared only after the self check, since the page may have closed during the reconnect.
    m_busy = false;
    if (!ok)
        co_await load(); // what the store holds is what is shown
    co_return ok;
}

void UserRulesPageModel::remove(int index)
{
    QCoro::connect(removeFlow(index), this, [](bool) {});
}

QCoro::Task<bool> UserRulesPageModel::removeFlow(int index)
{
    QPointer<UserRulesPageModel> self(this);
    if (m_busy || index < 0 || index >= m_rules.size())
        co_return false;
    QList<UserRule> next = m_rules;
    next.removeAt(index);
    m_busy = true;
    m_rules = next;
    emit rulesChanged();
    const bool ok = co_await storeAndApply(next);
    if (!self)
        co_return ok;
    m_busy = false;
    if (!ok)
        co_await load();
    co_return ok;
}

QCoro::Task<bool> UserRulesPageModel::storeAndApply(QList<UserRule> rules)
{
    // Nothing here touches a page member, so storing and reconnecting carry on after the page is
    // closed.
    if (!co_await UserRules::save(rules)) {
        AppTool::showTopToast(QStringLiteral("规则无法保存：偏好设置无法写入"), true);
        co_return false;
    }
    // The running tunnel takes the new rules the way it takes a new node.
    AppModel *app = SharedModels::instance().appModel;
    // The result reports storing only: how the reconnect went is shown by showCode() and does not
    // turn true into false.
    if (app && app->status()) {
        qCDebug(lcScreens) << "user rules changed while connected: reconnecting";
        HomeReaction::showCode(co_await app->reconnect());
    }
    co_return true;
}

QCoro::Task<bool> UserRulesPageModel::addAndApply(UserRule rule)
{
    QList<UserRule> rules = co_await UserRules::load();
    bool replaced = false;
    for (UserRule &r : rules) {
        if (r.kind == rule.kind && r.value == rule.value) {
            // An identical rule ends the call without a write or a reconnect. With another target
            // the rule is changed in place and keeps its position; only an unknown kind and value
            // is appended.
            if (r.direct == rule.direct)
                co_return true; // already so
            r.direct = rule.direct;
            replaced = true;
        }
    }
    if (!replaced)
        rules.append(rule);
    co_return co_await storeAndApply(rules);
}
