/*
 * Turns what a user types into routing rules, stores them and hands them to the configuration
 * builder. Every path that makes a rule from outside text, whether typed, stored or taken from a
 * host, goes through check, which decides the kind from the text itself and returns the value in
 * one normal form. Loading runs stored values through it again, so an edited or outdated record
 * meets the same conditions as new input. toConfigRules relies on that form and does no checking
 * of its own.
 */
#include "user_rules.h"

#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/shared_preferences_util.h"
#include "fenwor_ffi/config_builder.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace {

// These three words are the stored form of the kind. If one changes, records saved with the old
// word fail in fromMap and load leaves them out.
const QString kDomain = QStringLiteral("domain");
const QString kKeyword = QStringLiteral("keyword");
const QString kBlock = QStringLiteral("block");

QString kindName(UserRule::Kind k)
{
    switch (k) {
    case UserRule::Kind::Domain:
        return kDomain;
    case UserRule::Kind::Keyword:
        return kKeyword;
    case UserRule::Kind::Block:
        return kBlock;
    }
    return {};
}

// Letters, digits, "-" and "_" in dot-separated labels of at most 63, 253 in all; no label
// begins or ends with "-".
bool isDomainName(const QString &name)
{
    // Only lower case matches, so the caller lowers the name first. One label is enough:
    // "localhost" passes. The lookahead bounds the whole length, and 1 + 61 + 1 bounds each label
    // at 63.
    static const QRegularExpression re(QStringLiteral(
        "\\A(?=.{1,253}\\z)[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?(\\.[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?)*\\z"));
    return re.match(name).hasMatch();
}

// The characters no value of the core's text may hold, and those a rule value may not either
// (";" joins blocks, a space would end the value for the core).
bool hasForbidden(const QString &value)
{
    if (!isPlainValue(value))
        return true;
    // check trims first, so only a space inside the value gets this far. isSpace also covers
    // Unicode spaces, not just the ASCII one.
    for (const QChar c : value)
        if (c == QLatin1Char(';') || c.isSpace())
            return true;
    return false;
}

// "a.b.c.d/n" or "x::/n" with the bits past the prefix cleared; none when it is not a block.
std::optional<QString> normalBlock(const QString &text)
{
    QString withPrefix = text;
    if (!text.contains(QLatin1Char('/'))) {
        QHostAddress a;
        if (!a.setAddress(text))
            return std::nullopt;
        withPrefix += a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("/128") : QStringLiteral("/32");
    }
    // Qt reads "10/8" and "10.1/16" as blocks; the core takes only whole addresses.
    const QString address = withPrefix.section(QLatin1Char('/'), 0, 0);
    const QString prefixText = withPrefix.section(QLatin1Char('/'), 1);
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,3}\\z"));
    QHostAddress whole;
    if (!digits.match(prefixText).hasMatch() || !whole.setAddress(address) || address.contains(QLatin1Char('%')))
        return std::nullopt;
    const bool v6 = whole.protocol() == QAbstractSocket::IPv6Protocol;
    // Qt expands short IPv4 forms such as "10.1" when it parses them, so the dots are counted in
    // the text as typed.
    if (!v6 && address.count(QLatin1Char('.')) != 3)
        return std::nullopt;
    const int prefix = prefixText.toInt();
    if (prefix > (v6 ? 128 : 32))
        return std::nullopt;
    const auto subnet = QHostAddress::parseSubnet(withPrefix);
    if (subnet.first.isNull())
        return std::nullopt;
    return subnet.first.toString() + QLatin1Char('/') + QString::number(prefix);
}

UserRules::Checked refuse(const QString &message)
{
    return UserRules::Checked{std::nullopt, message};
}

} // namespace

QVariantMap UserRule::toMap() const
{
    return QVariantMap{{QStringLiteral("kind"), kindName(kind)},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("direct"), direct}};
}

QString UserRule::toJson() const
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(toMap())).toJson(QJsonDocument::Compact));
}

// Raises RecordError on a record it cannot accept. The returned rule is the one check built, so
// its value may be a normalised form of the stored text.
UserRule UserRule::fromMap(const QVariantMap &map)
{
    const QString kind = qel::optionalText(map, QStringLiteral("kind"), "UserRule");
    const QString value = qel::optionalText(map, QStringLiteral("value"), "UserRule");
    const QVariant direct = map.value(QStringLiteral("direct"));
    // Strict on purpose of type: a missing member or the text "true" is refused, where toBool
    // alone would quietly turn it into a choice.
    if (direct.typeId() != QMetaType::Bool)
        throw RecordError("UserRule: \"direct\" is not a boolean");
    if (kind != kDomain && kind != kKeyword && kind != kBlock)
        throw RecordError("UserRule: unknown kind");
    const UserRules::Checked c = UserRules::check(value, direct.toBool(), kind == kKeyword);
    if (!c.rule || kindName(c.rule->kind) != kind)
        throw RecordError("UserRule: the value cannot go into the configuration text");
    return *c.rule;
}

UserRule UserRule::fromJson(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw RecordError("UserRule: not a JSON object");
    return fromMap(doc.object().toVariantMap());
}

// Wording for display; records use kindName, so these texts can change without affecting saved
// rules.
QString UserRule::kindLabel() const
{
    switch (kind) {
    case Kind::Domain:
        return QStringLiteral("域名");
    case Kind::Keyword:
        return QStringLiteral("关键词");
    case Kind::Block:
        return QStringLiteral("地址段");
    }
    return {};
}

QString UserRule::targetLabel() const
{
    return direct ? QStringLiteral("直连") : QStringLiteral("代理");
}

namespace UserRules {

Checked check(const QString &typed, bool direct, bool keyword)
{
    const QString value = typed.trimmed();
    if (value.isEmpty())
        return refuse(QStringLiteral("请输入规则内容"));
    if (hasForbidden(value))
        return refuse(QStringLiteral("规则不能包含逗号、等号、井号、分号、空格或控制字符"));
    // Comes before the address test, so a keyword such as "10.0" stays plain text and is not
    // refused as an incomplete address.
    if (keyword) {
        // The core compares names in lower case.
        return Checked{UserRule{UserRule::Kind::Keyword, value.toLower(), direct}, {}};
    }
    // A slash or colon alone settles it, so "example.com:443" gets the address message, not the
    // domain one. A bare IPv4 address has neither and needs the parse.
    const bool looksLikeAddress = value.contains(QLatin1Char('/')) || value.contains(QLatin1Char(':')) ||
                                  QHostAddress(value).protocol() == QAbstractSocket::IPv4Protocol;
    if (looksLikeAddress) {
        if (const auto block = normalBlock(value))
            return Checked{UserRule{UserRule::Kind::Block, *block, direct}, {}};
        return refuse(QStringLiteral("请输入正确的地址段，例如 10.0.0.0/8 或 2001:db8::/32"));
    }
    QString name = value.toLower();
    // Drops one root dot: "Example.com." is kept as "example.com". A lone "." becomes empty and is
    // refused below.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // A name in another script goes in as its ASCII form, as resolvers and the core see it.
    const QString ace = QString::fromLatin1(QUrl::toAce(name));
    // The ASCII form is what gets tested, since the conversion can lengthen a label past its
    // limit.
    if (ace.isEmpty() || !isDomainName(ace))
        return refuse(QStringLiteral("请输入正确的域名，例如 example.com"));
    return Checked{UserRule{UserRule::Kind::Domain, ace, direct}, {}};
}

// If the store cannot be read the result is an empty list, not an exception.
QCoro::Task<QList<UserRule>> load()
{
    QList<UserRule> rules;
    QVariantList stored;
    try {
        stored = co_await SharedPreferencesUtil::getInstance().getList(kKey);
    } catch (const std::exception &e) {
        qCWarning(lcTunnel) << "user rules: the stored list is unreadable:" << e.what();
        co_return rules;
    }
    for (qsizetype i = 0; i < stored.size(); ++i) {
        // Caught per entry, so one bad record costs only itself and the others keep their order.
        try {
            if (stored[i].typeId() != QMetaType::QString)
                throw RecordError("UserRule: an element is not a JSON text");
            rules.append(UserRule::fromJson(stored[i].toString()));
        } catch (const std::exception &e) {
            qCWarning(lcTunnel) << "user rules: entry" << i << "left out:" << e.what();
        }
    }
    co_return rules;
}

// The coroutine holds a reference, not a copy, so the caller keeps the list alive until the task
// ends.
QCoro::Task<bool> save(const QList<UserRule> &rules)
{
    co_return co_await SharedPreferencesUtil::getInstance().setRecords(kKey, rules);
}

QList<Rule> toConfigRules(const QList<UserRule> &rules)
{
    QList<Rule> out;
    for (const UserRule &r : rules) {
        QString type;
        switch (r.kind) {
        case UserRule::Kind::Domain:
            type = QStringLiteral("DOMAIN-SUFFIX");
            break;
        case UserRule::Kind::Keyword:
            type = QStringLiteral("DOMAIN-KEYWORD");
            break;
        case UserRule::Kind::Block:
            // Blocks are already normalised, so a colon appears only in IPv6 ones.
            type = r.value.contains(QLatin1Char(':')) ? QStringLiteral("IP-CIDR6") : QStringLiteral("IP-CIDR");
            break;
        }
        out.append(Rule{type, r.value, r.direct ? QStringLiteral("Direct") : QStringLiteral("Fallback")});
    }
    return out;
}

std::optional<UserRule> forHost(const QString &host, bool direct)
{
    const Checked c = check(host, direct, false);
    return c.rule;
}

} // namespace UserRules
