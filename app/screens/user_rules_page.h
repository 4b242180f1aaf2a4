#pragma once

#include "tunnel/user_rules.h"

#include <QList>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The screen "自定义规则" ("/userRules"): the user's own rules, added, edited and removed. A
// value the check refuses shows its message and changes nothing; a change while the tunnel is
// up reconnects through the controller, as a node change does.
class UserRulesPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // Each: kind ("域名", "关键词", "地址段"), value, target ("直连"/"代理"), direct, keyword.
    Q_PROPERTY(QVariantList rules READ rulesForView NOTIFY rulesChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY rulesChanged)
    // The refusal of the last add or edit; empty when it went in.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
public:
    explicit UserRulesPageModel(QObject *parent = nullptr);

    QVariantList rulesForView() const;
    bool loaded() const { return m_loaded; }
    QString error() const { return m_error; }
    const QList<UserRule> &rules() const { return m_rules; }

    Q_INVOKABLE void start();
    QCoro::Task<> load();
    // index -1 adds; otherwise replaces rule `index`. True when the value went in.
    Q_INVOKABLE bool save(int index, const QString &value, bool keyword, bool direct);
    QCoro::Task<bool> saveFlow(int index, QString value, bool keyword, bool direct);
    Q_INVOKABLE void remove(int index);
    QCoro::Task<bool> removeFlow(int index);
    Q_INVOKABLE void clearError();

    // Adds `rule` to the stored rules (one for the same kind and value is replaced) and
    // reconnects a running tunnel. Shared with the connection list's "总是直连"/"总是代理".
    static QCoro::Task<bool> addAndApply(UserRule rule);

signals:
    void rulesChanged();
    void errorChanged();
    // The edit sheet may close: the value went in.
    void saved();

private:
    void setError(const QString &e);
    // Stores the list (re-reading the store first is the store's own business) and reconnects.
    static QCoro::Task<bool> storeAndApply(QList<UserRule> rules);

    QList<UserRule> m_rules;
    bool m_loaded = false;
    bool m_started = false;
    bool m_busy = false;
    QString m_error;
};
