/*
 * Turns a configuration text into a Config, or into an error that stops at the first bad line.
 * parseConfig makes a Parser for one run, which cuts the text into trimmed lines, follows the
 * section headers and hands each line to the reader of its section. Those readers fill one shared
 * Config and record proxy and group names in one set, while the current line number feeds every
 * message. Names are resolved only after the last line, so sections may come in any order and a
 * rule may precede its target. The Config moves into the result only when everything has passed;
 * warnings never stop the run.
 */
#include "config.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

namespace fenwor {
namespace {

// The set holds a carriage return, so CRLF texts read like LF ones; the line feed is absent
// because run already cuts there. The result is a view into the caller's text, and blank input
// gives an empty view.
std::string_view trim(std::string_view s)
{
    const char *ws = " \t\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Folds ASCII letters only, whatever the locale, so UTF-8 bytes pass through unchanged.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Gives at least one piece, even for empty input, so callers may read parts[0] unchecked. Empty
// pieces are kept: "a,,b" gives three, and a trailing separator adds an empty last one.
std::vector<std::string_view> splitTrim(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        const auto next = s.find(sep, pos);
        out.push_back(trim(s.substr(pos, next == std::string_view::npos ? next : next - pos)));
        if (next == std::string_view::npos)
            break;
        pos = next + 1;
    }
    return out;
}

std::optional<bool> parseBool(std::string_view v)
{
    if (iequals(v, "true") || v == "1")
        return true;
    if (iequals(v, "false") || v == "0")
        return false;
    return std::nullopt;
}

// The whole text must be the number: "80x", "+80" and an inner or outer space are refused, as is a
// value that overflows T.
template <typename T> std::optional<T> parseNumber(std::string_view v)
{
    T out{};
    if (v.empty())
        return std::nullopt;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size())
        return std::nullopt;
    return out;
}

std::optional<uint16_t> parsePort(std::string_view v)
{
    // Read into 32 bits, so that 65536 still parses and is turned down by the range check before
    // the narrowing cast.
    const auto n = parseNumber<uint32_t>(v);
    if (!n || *n == 0 || *n > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(*n);
}

// A loose check that refuses only what cannot belong in a host. Colons and bytes above 0x7f pass,
// so IPv6 literals and unencoded international names are accepted. 253 is the longest DNS name in
// text form.
bool validHostName(std::string_view h)
{
    if (h.empty() || h.size() > 253)
        return false;
    for (char c : h)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '"')
            return false;
    return true;
}

bool isIpLiteral(std::string_view h) { return parseIpv4(h) || parseIpv6(h); }

// Good for a single run, since run moves the result out. The section readers return false only
// through fail, so a false return means the error text is set.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    ParseResult run();

private:
    enum class Section { None, General, Proxy, Group, Rule, Unknown };

    // Returns false so that a reader can report and leave in one statement.
    bool fail(std::string msg)
    {
        m_result.error = "line " + std::to_string(m_line) + ": " + std::move(msg);
        return false;
    }
    void warn(std::string msg)
    {
        m_result.warnings.push_back("line " + std::to_string(m_line) + ": " + std::move(msg));
    }

    bool general(std::string_view line);
    bool proxy(std::string_view line);
    bool group(std::string_view line);
    bool rule(std::string_view line);
    bool checkReferences();

    std::string_view m_text;
    // Counts from 1 while reading; checkReferences later points it back at stored lines so that
    // its messages name the right place.
    int m_line = 0;
    ParseResult m_result;
    Config m_cfg;
    bool m_seenPort = false;
    std::unordered_set<std::string> m_generalKeys;
    // Proxies and groups share this set, so a rule target can mean only one thing. Names are
    // compared with their case, unlike keys and section titles.
    std::unordered_set<std::string> m_names;
};

ParseResult Parser::run()
{
    Section section = Section::None;
    size_t pos = 0;
    // The end position is included so that a last line without a line feed is read; pos then
    // becomes size + 1 and the loop ends. Empty text, or text ending in a line feed, just yields
    // one more blank line.
    while (pos <= m_text.size()) {
        auto end = m_text.find('\n', pos);
        if (end == std::string_view::npos)
            end = m_text.size();
        const auto line = trim(m_text.substr(pos, end - pos));
        pos = end + 1;
        ++m_line;
        // Comments are recognised only at the start of a line. A '#' later on belongs to the
        // value, so a password may contain one.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line.starts_with("//"))
            continue;
        if (line.front() == '[') {
            // A lone "[" also fails here, which guarantees at least two characters for the substr
            // below.
            if (line.back() != ']') {
                fail("unterminated section header");
                return std::move(m_result);
            }
            const auto name = trim(line.substr(1, line.size() - 2));
            if (iequals(name, "General"))
                section = Section::General;
            else if (iequals(name, "Proxy"))
                section = Section::Proxy;
            else if (iequals(name, "Proxy Group"))
                section = Section::Group;
            else if (iequals(name, "Rule"))
                section = Section::Rule;
            else {
                warn("unknown section [" + std::string(name) + "] ignored");
                section = Section::Unknown;
            }
            continue;
        }
        bool ok = true;
        switch (section) {
        case Section::None:
            ok = fail("text before the first section header");
            break;
        case Section::General:
            ok = general(line);
            break;
        case Section::Proxy:
            ok = proxy(line);
            break;
        case Section::Group:
            ok = group(line);
            break;
        case Section::Rule:
            ok = rule(line);
            break;
        // The header has already drawn one warning, so the lines beneath it are skipped silently
        // and cannot fail the run.
        case Section::Unknown:
            break;
        }
        if (!ok)
            return std::move(m_result);
    }
    // A missing port belongs to no line, so its message is written directly instead of through
    // fail, which would prefix a line number.
    m_line = 0;
    if (!m_seenPort) {
        m_result.error = "socks-port is missing from [General]";
        return std::move(m_result);
    }
    if (!checkReferences())
        return std::move(m_result);
    // The only place a config enters the result; each earlier return leaves it unset beside a
    // filled error.
    m_result.config = std::move(m_cfg);
    return std::move(m_result);
}

bool Parser::general(std::string_view line)
{
    // Only the first '=' divides the line, so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return fail("expected 'key = value' in [General]");
    const std::string key = lower(trim(line.substr(0, eq)));
    const auto value = trim(line.substr(eq + 1));
    // A repeated key is a warning only: the branches below run again and overwrite the earlier
    // value.
    if (!m_generalKeys.insert(key).second)
        warn("duplicate key '" + key + "', the last value counts");

    if (key == "loglevel") {
        const auto v = lower(value);
        if (v == "debug" || v == "verbose" || v == "trace")
            m_cfg.logLevel = LogLevel::Debug;
        else if (v == "info" || v.empty())
            m_cfg.logLevel = LogLevel::Info;
        else if (v == "warning" || v == "warn")
            m_cfg.logLevel = LogLevel::Warning;
        else if (v == "error")
            m_cfg.logLevel = LogLevel::Error;
        else if (v == "none" || v == "off")
            m_cfg.logLevel = LogLevel::None;
        else
            warn("unknown loglevel '" + std::string(value) + "', using info");
    } else if (key == "dns-server") {
        // Each dns-server line replaces the whole list instead of adding to it. Empty entries are
        // skipped, so an empty value leaves no servers.
        m_cfg.dnsServers.clear();
        for (auto s : splitTrim(value, ',')) {
            if (s.empty())
                continue;
            if (!isIpLiteral(s))
                return fail("dns-server: '" + std::string(s) + "' is not an IP address");
            m_cfg.dnsServers.emplace_back(s);
        }
    } else if (key == "routing-domain-resolve") {
        const auto b = parseBool(value);
        if (!b)
            return fail("routing-domain-resolve must be true or false");
        m_cfg.routingDomainResolve = *b;
    } else if (key == "socks-interface") {
        if (!isIpLiteral(value))
            return fail("socks-interface: '" + std::string(value) + "' is not an IP address");
        m_cfg.socksInterface = std::string(value);
    } else if (key == "socks-port") {
        // The flag is set only after a valid port, and run checks the flag, not the number.
        const auto p = parsePort(value);
        if (!p)
            return fail("socks-port: '" + std::string(value) + "' is not a port (1-65535)");
        m_cfg.socksPort = *p;
        m_seenPort = true;
    } else {
        warn("unknown key '" + key + "' in [General] ignored");
    }
    return true;
}

bool Parser::proxy(std::string_view line)
{
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return fail("expected 'Name = protocol, ...' in [Proxy]");
    ProxyConfig p;
    p.line = m_line;
    p.name = std::string(trim(line.substr(0, eq)));
    if (p.name.empty())
        return fail("proxy without a name");
    // Commas separate the fields and there is no quoting, so no setting, the password included,
    // can contain one.
    const auto parts = splitTrim(line.substr(eq + 1), ',');
    const auto protocol = lower(parts[0]);
    const std::string who = "proxy '" + p.name + "': ";
    if (protocol == "direct" || protocol == "drop" || protocol == "reject") {
        p.kind = protocol == "direct" ? ProxyConfig::Kind::Direct
                 : protocol == "drop" ? ProxyConfig::Kind::Drop
                                      : ProxyConfig::Kind::Reject;
        if (parts.size() > 1)
            warn(who + "settings after '" + protocol + "' ignored");
    } else if (protocol == "trojan") {
        p.kind = ProxyConfig::Kind::Trojan;
        std::vector<std::string_view> positional;
        std::unordered_set<std::string> keys;
        for (size_t i = 1; i < parts.size(); ++i) {
            const auto part = parts[i];
            const auto keq = part.find('=');
            if (keq == std::string_view::npos) {
                // Once a key has been seen, bare text is an error. This covers the empty piece
                // after a trailing comma too, so a trojan line with settings must not end in one.
                if (!keys.empty())
                    return fail(who + "address and port must come before the key = value settings");
                positional.push_back(part);
                continue;
            }
            const std::string key = lower(trim(part.substr(0, keq)));
            const auto value = trim(part.substr(keq + 1));
            if (!keys.insert(key).second)
                warn(who + "duplicate key '" + key + "', the last value counts");
            if (key == "password") {
                p.password = std::string(value); // never echoed in messages
            } else if (key == "ws") {
                const auto b = parseBool(value);
                if (!b)
                    return fail(who + "ws must be true or false");
                p.ws = *b;
            } else if (key == "ws-path") {
                // An empty path becomes "/", and "feed" becomes "/feed".
                p.wsPath = value.empty() ? "/" : std::string(value);
                if (p.wsPath[0] != '/')
                    p.wsPath.insert(p.wsPath.begin(), '/');
                // The path is meant for an HTTP request line, where a space would end the target
                // and a line break would start a new header.
                for (char c : p.wsPath)
                    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
                        return fail(who + "ws-path holds a space or control character");
            } else if (key == "sni") {
                // An empty sni is allowed here because the server address takes its place after
                // the loop.
                if (!value.empty() && !validHostName(value))
                    return fail(who + "sni '" + std::string(value) + "' is not a host name");
                p.sni = std::string(value);
            } else if (key == "tls-insecure") {
                const auto b = parseBool(value);
                if (!b)
                    return fail(who + "tls-insecure must be true or false");
                p.tlsInsecure = *b;
            } else {
                warn(who + "unknown key '" + key + "' ignored");
            }
        }
        // Checked after the loop, when all bare fields are known. Empty ones were collected as
        // well, so "trojan, , 443" fails here instead of shifting the port into the address.
        if (positional.size() != 2 || positional[0].empty() || positional[1].empty())
            return fail(who + "trojan needs a server address and port");
        if (!validHostName(positional[0]))
            return fail(who + "'" + std::string(positional[0]) + "' is not a server address");
        p.address = std::string(positional[0]);
        const auto port = parsePort(positional[1]);
        if (!port)
            return fail(who + "'" + std::string(positional[1]) + "' is not a port (1-65535)");
        p.port = *port;
        if (p.password.empty())
            return fail(who + "trojan needs a non-empty password");
        if (p.sni.empty())
            p.sni = p.address;
    } else if (protocol.empty()) {
        return fail(who + "protocol is missing");
    } else {
        return fail(who + "unknown protocol '" + protocol + "'");
    }
    // The name is claimed only once the line has proved valid. A group with the same name clashes
    // too, whichever section comes first.
    if (!m_names.insert(p.name).second)
        return fail("name '" + p.name + "' is defined twice");
    m_cfg.proxies.push_back(std::move(p));
    return true;
}

bool Parser::group(std::string_view line)
{
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return fail("expected 'Name = fallback, member, ...' in [Proxy Group]");
    GroupConfig g;
    // Kept for checkReferences, which runs when the current line number no longer points here.
    g.line = m_line;
    g.name = std::string(trim(line.substr(0, eq)));
    if (g.name.empty())
        return fail("group without a name");
    const auto parts = splitTrim(line.substr(eq + 1), ',');
    const std::string who = "group '" + g.name + "': ";
    const auto type = lower(parts[0]);
    if (type != "fallback")
        return fail(who + "unsupported group type '" + type + "' (only fallback)");
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto part = parts[i];
        const auto keq = part.find('=');
        // A field without '=' is a member. Unlike in a trojan line, members may follow settings
        // and empty fields are dropped, so a trailing comma does no harm. Members keep their
        // written order.
        if (keq == std::string_view::npos) {
            if (!part.empty())
                g.members.emplace_back(part);
            continue;
        }
        const std::string key = lower(trim(part.substr(0, keq)));
        const auto value = trim(part.substr(keq + 1));
        if (key == "check-interval") {
            // Parsed as signed so that a negative number gets the same message as a too large one.
            // Zero is accepted, and the upper bound is 31536000 seconds, one year.
            const auto n = parseNumber<int64_t>(value);
            if (!n || *n < 0 || *n > 86400 * 365)
                return fail(who + "check-interval must be a number of seconds");
            g.checkIntervalSec = *n;
        } else {
            warn(who + "unknown key '" + key + "' ignored");
        }
    }
    if (g.members.empty())
        return fail(who + "no members");
    if (!m_names.insert(g.name).second)
        return fail("name '" + g.name + "' is defined twice");
    m_cfg.groups.push_back(std::move(g));
    return true;
}

bool Parser::rule(std::string_view line)
{
    const auto parts = splitTrim(line, ',');
    RuleConfig r;
    r.line = m_line;
    const auto type = lower(parts[0]);
    // FINAL carries no value, so its target is the second field; the other types have it third.
    if (type == "final") {
        r.type = RuleConfig::Type::Final;
        if (parts.size() < 2 || parts[1].empty())
            return fail("FINAL needs a target");
        r.target = std::string(parts[1]);
        if (parts.size() > 2)
            warn("extra fields after the FINAL target ignored");
    } else {
        // Both names lead to the same type. The address family comes from each block's own text,
        // so either name accepts IPv4 and IPv6.
        if (type == "ip-cidr" || type == "ip-cidr6")
            r.type = RuleConfig::Type::IpCidr;
        else if (type == "domain-suffix")
            r.type = RuleConfig::Type::DomainSuffix;
        else if (type == "domain-keyword")
            r.type = RuleConfig::Type::DomainKeyword;
        else
            return fail("unknown rule type '" + std::string(parts[0]) + "'");
        if (parts.size() < 3 || parts[2].empty())
            return fail(std::string(parts[0]) + " needs a value and a target");
        r.target = std::string(parts[2]);
        if (parts.size() > 3)
            warn("extra fields after the rule target ignored");
        const auto value = parts[1];
        if (r.type == RuleConfig::Type::IpCidr) {
            for (auto block : splitTrim(value, ';')) {
                if (block.empty())
                    continue;
                if (!parseCidr(block, r.v4, r.v6))
                    return fail("'" + std::string(block) + "' is not a CIDR block");
            }
            if (r.v4.empty() && r.v6.empty())
                warn("IP-CIDR rule without blocks matches nothing");
        } else {
            std::string v = lower(value);
            // Outer dots are dropped so that ".Example.COM." and "example.com" store the same
            // suffix. A keyword keeps its dots, since they are part of what is searched for.
            if (r.type == RuleConfig::Type::DomainSuffix) {
                while (!v.empty() && v.front() == '.')
                    v.erase(v.begin());
                while (!v.empty() && v.back() == '.')
                    v.pop_back();
            }
            // The rule is still stored, so its target must exist like that of any other rule.
            if (v.empty())
                warn("rule with an empty value matches nothing");
            r.value = std::move(v);
        }
    }
    m_cfg.rules.push_back(std::move(r));
    return true;
}

// Runs after all lines are read, when the name set is complete. Groups are checked before rules,
// so a bad member is reported ahead of a bad rule target, even one on an earlier line.
bool Parser::checkReferences()
{
    auto findProxy = [&](const std::string &n) {
        return std::find_if(m_cfg.proxies.begin(), m_cfg.proxies.end(),
                            [&](const ProxyConfig &p) { return p.name == n; });
    };
    for (const auto &g : m_cfg.groups) {
        for (const auto &m : g.members) {
            if (findProxy(m) == m_cfg.proxies.end()) {
                m_line = g.line;
                // The name is known not to be a proxy, so if it is in the set it must be a group.
                // Groups therefore cannot nest, and a group cannot list itself.
                if (m_names.count(m))
                    return fail("group '" + g.name + "': member '" + m + "' is a group, not a proxy");
                return fail("group '" + g.name + "': unknown member '" + m + "'");
            }
        }
    }
    bool seenFinal = false, warned = false;
    for (const auto &r : m_cfg.rules) {
        m_line = r.line;
        if (!m_names.count(r.target))
            return fail("rule target '" + r.target + "' is neither a proxy nor a group");
        // One warning covers all later rules, though their targets are still checked. The flag is
        // updated after this test so that the FINAL line does not warn about itself.
        if (seenFinal && !warned) {
            warn("rules after FINAL are never reached");
            warned = true;
        }
        seenFinal = seenFinal || r.type == RuleConfig::Type::Final;
    }
    return true;
}

} // namespace

std::optional<uint32_t> parseIpv4(std::string_view s)
{
    uint32_t out = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return std::nullopt;
        uint32_t v = 0;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + static_cast<uint32_t>(s[i] - '0');
            ++i;
            // Stopping at the fourth digit also keeps v far from overflowing on a long run of
            // digits.
            if (++digits > 3)
                return std::nullopt;
        }
        // i - digits is the first digit of this part. Leading zeros are refused because some
        // readers take "010" as octal 8; a single "0" is fine.
        if (v > 255 || (digits > 1 && s[i - digits] == '0'))
            return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    // All of the text must be used: in "1.2.3.4.5" the loop stops before the last dot, which is
    // refused here.
    if (i != s.size())
        return std::nullopt;
    return out;
}

std::optional<unsigned __int128> parseIpv6(std::string_view s)
{
    // Cheap tests before the string copy: "::" is the shortest address, and 45 characters fit the
    // longest form, one with a dotted IPv4 tail.
    if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string_view::npos)
        return std::nullopt;
    // A scope ("%eth0") names an interface, not an address.
    if (s.find('%') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v6(std::string(s), ec);
    if (ec)
        return std::nullopt;
    unsigned __int128 v = 0;
    // The bytes come in network order, so the first ends up on top, matching parseIpv4; ::1 gives
    // 1.
    for (unsigned char b : address.to_bytes())
        v = (v << 8) | b;
    return v;
}

// Appends one block to the list of its family, or returns false with both lists untouched. An
// address without a slash stands for itself alone, as /32 or /128.
bool parseCidr(std::string_view s, std::vector<CidrV4> &v4, std::vector<CidrV6> &v6)
{
    const auto slash = s.find('/');
    const auto addr = s.substr(0, slash);
    std::optional<unsigned> prefix;
    if (slash != std::string_view::npos) {
        prefix = parseNumber<unsigned>(s.substr(slash + 1));
        if (!prefix)
            return false;
    }
    if (const auto a = parseIpv4(addr)) {
        const unsigned p = prefix.value_or(32);
        if (p > 32)
            return false;
        const uint32_t mask = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
        v4.push_back({*a & mask, static_cast<uint8_t>(p)});
        return true;
    }
    if (const auto a = parseIpv6(addr)) {
        const unsigned p = prefix.value_or(128);
        if (p > 128)
            return false;
        // The same rule at 128 bits: a shift by the full width is undefined, so ::/0 gets a zero
        // mask directly.
        const unsigned __int128 mask = p == 0 ? 0 : ~static_cast<unsigned __int128>(0) << (128 - p);
        v6.push_back({*a & mask, static_cast<uint8_t>(p)});
        return true;
    }
    return false;
}

// A fresh Parser for each call keeps names, seen keys and line counts from leaking between texts.
ParseResult parseConfig(std::string_view text) { return Parser(text).run(); }

} // namespace fenwor
