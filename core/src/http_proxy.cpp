#include "http_proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace fenwor::http {

namespace {

bool isTchar(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). No byte outside the letters lands in the
    // range: '@' becomes 0x60 and '[' becomes 0x7b.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

// Handles ASCII only, so comparisons do not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trimOws(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// At most five digits keep v within 99999, so it cannot overflow. "00080" gives 80, while "0" and
// "70000" are refused; port is written only on success.
bool parsePort(std::string_view s, uint16_t &port)
{
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// host[:port] or [v6][:port]. The host may be a name, an IPv4 or a bracketed IPv6 literal.
bool parseAuthority(std::string_view a, bool portRequired, std::string &host, uint16_t &port,
                    bool &portGiven)
{
    portGiven = false;
    std::string_view h, p;
    if (!a.empty() && a.front() == '[') {
        // The shortest literal let through is "[::]", whose bracket closes at index 3.
        // "[::1]:8080" closes at 4, giving host "::1" and rest ":8080".
        const size_t close = a.find(']');
        if (close == std::string_view::npos || close < 3)
            return false;
        h = a.substr(1, close - 1);
        // Checks the characters only, not whether they form a valid address.
        for (char c : h)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        const auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            p = rest.substr(1);
            portGiven = true;
        }
    } else {
        // An IPv6 literal without brackets fails here: "::1" splits into "::" and "1", and the
        // character check below refuses the colons. A trailing colon, as in "a.com:", counts as a
        // port given and fails as an empty one.
        const size_t colon = a.rfind(':');
        if (colon != std::string_view::npos) {
            h = a.substr(0, colon);
            p = a.substr(colon + 1);
            portGiven = true;
        } else {
            h = a;
        }
        if (h.empty() || h.size() > 255)
            return false;
        for (char c : h)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
                return false;
    }
    if (portGiven && !parsePort(p, port))
        return false;
    if (!portGiven) {
        if (portRequired)
            return false;
        port = 80;
    }
    host.assign(h);
    return true;
}

// Both views point into the caller's input, so they are valid only during the parse; what Request
// keeps is copied into strings.
struct Field {
    std::string_view name, value;
};

// Fields that belong to one hop; a proxy never passes them on.
bool hopByHop(std::string_view name)
{
    // Transfer-Encoding is absent on purpose of framing: the forwarded head must still describe
    // how the body is delimited.
    for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                               "proxy-authenticate", "te", "trailer", "upgrade"})
        if (iEquals(name, h))
            return true;
    return false;
}

// Comma-separated tokens of a Connection field.
void addTokens(std::string_view v, std::vector<std::string_view> &out)
{
    // Empty items are skipped, so "a, ,b" yields "a" and "b". The tokens are views into the
    // field's value.
    while (!v.empty()) {
        const size_t comma = v.find(',');
        const auto t = trimOws(v.substr(0, comma));
        if (!t.empty())
            out.push_back(t);
        if (comma == std::string_view::npos)
            break;
        v.remove_prefix(comma + 1);
    }
}

bool listed(const std::vector<std::string_view> &tokens, std::string_view name)
{
    return std::any_of(tokens.begin(), tokens.end(), [&](auto t) { return iEquals(t, name); });
}

Request fail()
{
    Request r;
    r.status = Status::Fail;
    return r;
}

} // namespace

Request parseHead(std::string_view in)
{
    // Lines end with CRLF or a bare LF; the head ends at the first empty line.
    std::vector<std::string_view> lines;
    size_t pos = 0, end = std::string_view::npos;
    while (pos < in.size()) {
        const size_t nl = in.find('\n', pos);
        // A line feed at or past the limit stops the scan with end unset, and the size check below
        // then fails the request.
        if (nl == std::string_view::npos || nl >= kMaxHead)
            break;
        auto line = in.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        if (line.empty()) {
            if (lines.empty())
                return fail(); // no request line
            end = pos;
            break;
        }
        // The count includes the request line, so exactly kMaxFields fields still pass.
        if (lines.size() > kMaxFields)
            return fail();
        lines.push_back(line);
    }
    if (end == std::string_view::npos) {
        if (in.size() >= kMaxHead)
            return fail();
        // The request line alone already tells a method that is no token.
        const size_t sp = in.find(' ');
        // Lets other protocols fail on their first bytes instead of waiting for a full head: a TLS
        // handshake starts with 0x16, which is no token character, while a partial "GE" passes and
        // waits for more.
        const auto method = in.substr(0, sp == std::string_view::npos ? in.size() : sp);
        if (!method.empty() && !isToken(method))
            return fail();
        return Request{};
    }

    // Request line: method SP target SP HTTP/1.x
    const auto rl = lines[0];
    const size_t sp1 = rl.find(' ');
    if (sp1 == std::string_view::npos)
        return fail();
    const size_t sp2 = rl.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so a doubled space or one inside the target is refused.
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos)
        return fail();
    const auto method = rl.substr(0, sp1);
    const auto target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = rl.substr(sp2 + 1);
    if (!isToken(method) || target.empty())
        return fail();
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return fail();
    // The target is copied into the forwarded request line, so control bytes such as a bare CR
    // must not get through.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return fail();

    std::vector<Field> fields;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail();
        const auto name = line.substr(0, colon);
        if (!isToken(name)) // also refuses folded lines and space before the colon
            return fail();
        const auto value = trimOws(line.substr(colon + 1));
        // A CR left inside a value could be taken for a line end by the next reader. Tabs and
        // bytes from 0x80 up are accepted.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return fail();
        fields.push_back({name, value});
    }

    Request r;
    bool portGiven = false;
    if (method == "CONNECT") {
        // A tunnel has no default port, so "a.com" alone fails. The fields were checked above but
        // are not used further, and forward stays empty.
        if (!parseAuthority(target, true, r.host, r.port, portGiven))
            return fail();
        r.connect = true;
        r.status = Status::Done;
        r.consumed = end;
        return r;
    }

    // Absolute form, http only: http://[userinfo@]authority[path][?query][#fragment]
    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !iEquals(target.substr(0, scheme.size()), scheme))
        return fail();
    auto rest = target.substr(scheme.size());
    // With no delimiter, find_first_of returns npos and min turns it into the full length.
    // "a.com?x=1" splits at 5 into "a.com" and "?x=1", which is later sent as "/?x=1".
    const size_t authEnd = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = rest.substr(0, authEnd);
    auto path = rest.substr(authEnd);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1); // credentials in the URI never travel on
    if (!parseAuthority(authority, false, r.host, r.port, portGiven))
        return fail();
    path = path.substr(0, path.find('#'));

    // Framing must be unambiguous, or client and origin could disagree on where it ends.
    bool chunked = false;
    std::string_view length;
    std::vector<std::string_view> connTokens;
    bool upgradeField = false;
    for (const auto &f : fields) {
        if (iEquals(f.name, "transfer-encoding")) {
            chunked = true;
        } else if (iEquals(f.name, "content-length")) {
            // Repeated lengths must match as text: "5" with "5" passes, "5" with "05" does not,
            // and a list such as "5, 5" fails on the comma.
            if (f.value.empty() ||
                !std::all_of(f.value.begin(), f.value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                (!length.empty() && length != f.value))
                return fail();
            length = f.value;
        } else if (iEquals(f.name, "connection") || iEquals(f.name, "proxy-connection")) {
            // Only Connection can name further fields to drop; Proxy-Connection adds no tokens,
            // and hopByHop removes both fields later.
            if (iEquals(f.name, "connection"))
                addTokens(f.value, connTokens);
        } else if (iEquals(f.name, "upgrade")) {
            upgradeField = true;
        }
    }
    if (chunked && !length.empty())
        return fail();
    // A protocol switch (a WebSocket, say) becomes a tunnel once the origin agrees, which the
    // byte relay after the head carries; so Upgrade passes on when the client asked for it.
    const bool upgrade = upgradeField && listed(connTokens, "upgrade");

    std::string &out = r.forward;
    out.reserve(in.size() + 64);
    out.append(method).append(" ");
    if (path.empty())
        out.append(method == "OPTIONS" ? "*" : "/");
    else if (path.front() == '?')
        out.append("/").append(path);
    else
        out.append(path);
    out.append(" ").append(version).append("\r\nHost: ");
    // parseAuthority stripped the brackets, and only an IPv6 literal can contain a colon, so this
    // restores them for the Host line.
    const bool v6 = r.host.find(':') != std::string::npos;
    out.append(v6 ? "[" + r.host + "]" : r.host);
    // A port the client wrote is repeated even when it is 80; the default one is left out.
    if (portGiven)
        out.append(":").append(std::to_string(r.port));
    out.append("\r\n");
    for (const auto &f : fields) {
        if (iEquals(f.name, "host"))
            continue; // replaced by the URI's authority
        // Framing fields stay even if Connection lists them. Dropping Content-Length that way
        // would leave the origin reading the body as something else.
        const bool framing = iEquals(f.name, "content-length") || iEquals(f.name, "transfer-encoding");
        // Must come before the hopByHop test, which would otherwise remove Upgrade.
        if (upgrade && iEquals(f.name, "upgrade")) {
            // kept
        } else if (hopByHop(f.name) || (!framing && listed(connTokens, f.name))) {
            continue;
        }
        out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    // One request per connection: the origin closes after its answer, which ends the client's
    // connection too; clients open a new one for their next request.
    out.append(upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n");
    r.status = Status::Done;
    r.consumed = end;
    return r;
}

// Builds a complete reply without a body; the zero length and the close tell the client that
// nothing follows. Codes not listed get the reason "Error".
std::string errorResponse(int code)
{
    const char *reason = code == 400   ? "Bad Request"
                         : code == 403 ? "Forbidden"
                         : code == 502 ? "Bad Gateway"
                         : code == 504 ? "Gateway Timeout"
                                       : "Error";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace fenwor::http
