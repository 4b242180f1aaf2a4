// Reader for the core's configuration text: [General], [Proxy], [Proxy Group], [Rule].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwor {

enum class LogLevel { Debug, Info, Warning, Error, None };

// Host-order address with a prefix length; the address bits below the prefix are zero.
struct CidrV4 {
    uint32_t addr = 0;
    uint8_t prefix = 0;
};
struct CidrV6 {
    unsigned __int128 addr = 0;
    uint8_t prefix = 0;
};

struct ProxyConfig {
    enum class Kind { Trojan, Direct, Drop, Reject };
    std::string name;
    Kind kind = Kind::Direct;
    std::string address; // IP literal or host name
    uint16_t port = 0;
    std::string password;
    bool ws = false;
    std::string wsPath = "/";
    std::string sni; // falls back to the address when empty
    bool tlsInsecure = false;
    int line = 0;
};

struct GroupConfig {
    std::string name;
    std::vector<std::string> members;
    int64_t checkIntervalSec = 600; // 0: no periodic checks
    int line = 0;
};

struct RuleConfig {
    enum class Type { IpCidr, DomainSuffix, DomainKeyword, Final };
    Type type = Type::Final;
    std::vector<CidrV4> v4; // IpCidr
    std::vector<CidrV6> v6; // IpCidr
    std::string value;      // DomainSuffix / DomainKeyword, lower case
    std::string target;
    int line = 0;
};

struct Config {
    LogLevel logLevel = LogLevel::Info;
    std::vector<std::string> dnsServers;
    bool routingDomainResolve = false;
    std::string socksInterface = "127.0.0.1";
    uint16_t socksPort = 0;
    std::vector<ProxyConfig> proxies;
    std::vector<GroupConfig> groups;
    std::vector<RuleConfig> rules;
};

struct ParseResult {
    std::optional<Config> config; // set when the text is usable
    std::string error;            // set otherwise: "line N: what is wrong"
    std::vector<std::string> warnings;
};

ParseResult parseConfig(std::string_view text);

// Address helpers shared with the router and the tests.
std::optional<uint32_t> parseIpv4(std::string_view s);
std::optional<unsigned __int128> parseIpv6(std::string_view s);
bool parseCidr(std::string_view s, std::vector<CidrV4> &v4, std::vector<CidrV6> &v6);

} // namespace fenwor
