// libFuzzer target: the HTTP proxy head reader. A finished head never claims more than it
// was given, reads the same from any prefix that holds it, and its forwarded head is one
// clean head: origin-form, CRLF lines, no hop-by-hop fields, nothing after its empty line.
#include "http_proxy.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool iStartsWith(std::string_view s, std::string_view p)
{
    if (s.size() < p.size())
        return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != p[i])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const auto r = fenwor::http::parseHead(in);
    if (r.status != fenwor::http::Status::Done)
        return 0;
    if (r.consumed == 0 || r.consumed > in.size() || r.host.empty() || r.port == 0)
        std::abort();
    const auto again = fenwor::http::parseHead(in.substr(0, r.consumed));
    if (again.status != r.status || again.consumed != r.consumed || again.forward != r.forward ||
        again.host != r.host || again.port != r.port)
        std::abort();
    if (r.connect) {
        if (!r.forward.empty())
            std::abort();
        return 0;
    }
    const std::string &f = r.forward;
    if (f.size() < 4 || f.compare(f.size() - 4, 4, "\r\n\r\n") != 0 || f.find("\r\n\r\n") != f.size() - 4)
        std::abort();
    const size_t sp = f.find(' ');
    if (sp == std::string::npos || (f[sp + 1] != '/' && f[sp + 1] != '*'))
        std::abort();
    for (size_t pos = 0; pos < f.size();) {
        const size_t eol = f.find("\r\n", pos);
        if (eol == std::string::npos)
            std::abort();
        const std::string_view line(f.data() + pos, eol - pos);
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            std::abort();
        if (iStartsWith(line, "proxy-connection:") || iStartsWith(line, "proxy-authorization:") || iStartsWith(line, "keep-alive:") || iStartsWith(line, "te:"))
            std::abort();
        pos = eol + 2;
    }
    return 0;
}
