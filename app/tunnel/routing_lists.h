#pragma once

#include <QString>
#include <optional>

// The routing lists built into the client, used when the store holds no downloaded copy, and
// the test of an address against a CIDR list.
namespace RoutingLists {

// Mainland-China blocks, ";"-joined, IPv4 first, then IPv6.
QString builtinIpcn();
QString builtinCnDomains();
QString builtinCnDomainKeys();
QString builtinOsDomains();
QString builtinOsDomainKeys();

} // namespace RoutingLists

// The address as a text of "0" and "1" digits: 32 for IPv4 (family 4), 128 for IPv6 (family 6,
// "::" expanded). Empty when the text is not an address of that family.
std::optional<QString> ipToBinStr(const QString &ip, int family);

// Whether the address lies in one of the blocks of the ";"-joined list, first match wins.
// Entries of the other family and malformed entries are passed over.
bool isIpInCidr(const QString &ip, const QString &cidrList, int family);

// Whether every ";"-separated entry of the list is a CIDR block ("address/prefix", IPv4 dotted
// quad with a prefix 0-32 or IPv6 with 0-128). An empty list is none. Line breaks around the
// whole text are allowed; a broken or cut-off entry anywhere is not.
bool isCidrList(const QString &cidrList);

// The relay list from the download host: endpoint A and endpoint B joined by "|", each
// "address:port". Line breaks anywhere are dropped (every "\r\n", then every "\n").
struct RelayList
{
    QString endpointA;
    std::optional<QString> endpointB; // nullopt when the text has no second field
};
RelayList parseRelayList(const QString &text);
// Whether a relay endpoint is "host:port": a host name (letters, digits, "-", "." in labels of
// at most 63) or an IPv4 address, and a port 1-65535 in digits only. Nothing else may reach the
// relay's configuration text or the store.
bool isRelayEndpoint(const QString &endpoint);
