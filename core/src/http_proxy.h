// HTTP proxy request heads (CONNECT and absolute-URI requests), kept free of I/O so they can
// be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fenwor::http {

// A head longer than this (request line and fields) is refused.
inline constexpr size_t kMaxHead = 32 * 1024;
inline constexpr size_t kMaxFields = 200;

enum class Status { NeedMore, Done, Fail };

struct Request {
    Status status = Status::NeedMore;
    size_t consumed = 0;  // bytes of the head, its empty line included
    bool connect = false; // CONNECT: a tunnel; otherwise one request forwarded to the origin
    std::string host;     // name or address literal, IPv6 without brackets
    uint16_t port = 0;
    // Plain requests: the head to send to the origin, request line in origin-form, Host from
    // the request's URI, hop-by-hop fields removed, "Connection: close" (or the upgrade the
    // client asked for). Everything after the head passes unchanged.
    std::string forward;
};

// Parses the head at the front of `in`. NeedMore until the empty line that ends it has come;
// Fail for anything malformed, unsupported or longer than kMaxHead.
Request parseHead(std::string_view in);

// A complete answer with no body that asks the client to close, e.g. 400 "Bad Request".
std::string errorResponse(int code);

} // namespace fenwor::http
