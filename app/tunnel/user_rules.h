#pragma once

#include "fenwor_ffi/rule.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

// One routing rule of the user's own: a domain (it and every name below it), a keyword (any
// name that holds it) or an address block, sent direct or through the node. Kept in the store
// under QEL_USER_RULES as a list of records; they go into the tunnel text ahead of the built-in
// lists.
struct UserRule
{
    enum class Kind { Domain, Keyword, Block };
    Kind kind = Kind::Domain;
    QString value; // in its normal form (see UserRules::check)
    bool direct = true;

    QVariantMap toMap() const;
    QString toJson() const;
    // Throws RecordError for a map that is not a rule; the value is checked again.
    static UserRule fromMap(const QVariantMap &map);
    static UserRule fromJson(const QString &text);
    bool operator==(const UserRule &other) const = default;

    // "域名", "关键词" or "地址段"; "直连" or "代理".
    QString kindLabel() const;
    QString targetLabel() const;
};

namespace UserRules {

inline const QString kKey = QStringLiteral("QEL_USER_RULES");

struct Checked
{
    std::optional<UserRule> rule; // set when the value can go into the text
    QString error;                // otherwise the message to show
};

// Reads a value as the user typed it: `keyword` makes it a keyword; otherwise an address or
// block (a bare address is a block of one) or a domain. Spaces at either end are dropped; the
// value then must not hold ",", "=", "#", ";", spaces, line breaks or other control
// characters, and must be a well-formed name (IDN in its ASCII form, lower case) or block
// (the address's host bits cleared).
Checked check(const QString &value, bool direct, bool keyword = false);

// The stored rules, in order. An entry that is not a rule, or whose value fails the check
// (a store written by hand), is left out with a log line: nothing of it reaches the text.
QCoro::Task<QList<UserRule>> load();
QCoro::Task<bool> save(const QList<UserRule> &rules);

// The rule lines: DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR (IPv4) or IP-CIDR6, to "Direct" or
// "Fallback".
QList<Rule> toConfigRules(const QList<UserRule> &rules);

// The host a connection's rule should name: an address becomes its block of one (/32, /128),
// a name a domain rule. None for what no rule can hold.
std::optional<UserRule> forHost(const QString &host, bool direct);

} // namespace UserRules
