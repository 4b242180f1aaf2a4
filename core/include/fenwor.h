/*
 * fenwor: a local SOCKS5 and HTTP proxy core with rule-based routing to direct, trojan over TLS
 * and trojan over WebSocket over TLS outbounds.
 *
 * The listener speaks both protocols on one port, told apart by the first byte (5: SOCKS5).
 * HTTP: CONNECT host:port opens a tunnel; an absolute-URI request ("GET http://host/path") is
 * forwarded in origin-form with its hop-by-hop fields removed and "Connection: close", one
 * request per client connection. A malformed or oversized head (over 32 KiB) gets 400 and a
 * close; a rule that rejects gets 403, a failed connect 502 (504 when it timed out).
 * SOCKS5 UDP ASSOCIATE: datagrams from the client that asked (fragments dropped) are routed one
 * by one by the same rules, sent direct or over trojan's UDP form; the association ends with
 * its TCP connection or after 120 s without a datagram either way.
 *
 * Plain C interface. Every instance is named by a 16-bit runtime id; instances with different
 * ids run side by side. Configuration texts are NUL-terminated UTF-8.
 *
 * Start functions
 *   Parse the configuration text, open the SOCKS5 listener on socks-interface:socks-port and
 *   block the calling thread until the stop function is called for the same id (from any other
 *   thread). Results:
 *      0  the instance ran and was stopped normally
 *     <0  the instance did not start; the start call returns at once and writes one log line
 *         to stderr (prefix "fenwor") saying why:
 *         FENWOR_ERR_ARGUMENT        (-1) the text pointer is null
 *         FENWOR_ERR_CONFIG          (-2) the text does not parse or is inconsistent
 *         FENWOR_ERR_BIND            (-3) the SOCKS5 listener could not be opened
 *         FENWOR_ERR_ALREADY_RUNNING (-4) an instance with this id is running
 *         FENWOR_ERR_INTERNAL        (-5) an unexpected failure (out of memory, TLS set-up)
 *
 * Stop functions
 *   Close the listener and every connection of the instance, and return true once they are
 *   closed (well within one second); the blocked start call then returns 0. Stopping an id
 *   that is not running does nothing and returns false. After a stop the same id (and port)
 *   can be started again at once.
 *
 * The two pairs behave the same; they exist under both names for the callers that use them.
 *
 * Traffic
 *   fenwor_traffic fills *out with the figures of the running instance `id` and returns true;
 *   for an id that is not running (or a null out) it returns false and zeroes *out when given.
 *   Any thread, any time; it never waits for the instance. The figures are at most half a
 *   second old:
 *     bytes_up     payload bytes relayed from local clients toward their destinations since
 *                  the start (HTTP: the forwarded request heads included; UDP: datagram
 *                  payloads), never decreasing while the instance runs
 *     bytes_down   the same in the other direction
 *     connections  client connections open now (a UDP association counts as its control
 *                  connection; the core's own health checks do not count)
 *   A rate is the difference of two readings over the time between them.
 *
 * Health
 *   fenwor_health fills *out with how dials through the instance's trojan servers went and
 *   returns true; false (and *out zeroed when given) for an id that is not running or a null
 *   out. Any thread, any time, never waits; the figures are current. A dial is one client
 *   connection's attempt to open the carrier (TCP, TLS, WebSocket) to one server; attempts
 *   ended by the client or by a stop, direct connections and the core's own health checks do
 *   not count:
 *     dials_ok         successful dials since the start
 *     dials_failed     failed dials since the start (refused, unreachable, TLS refused, timed out)
 *     failed_since_ok  failed dials since the last successful one (since the start when none)
 *     ms_since_ok      milliseconds since the last successful dial; -1 when there was none
 *     ms_since_start   milliseconds since the instance started
 *
 * Connections
 *   fenwor_connections writes into `buffer` the client connections of the running instance `id`
 *   that routing has placed, as one NUL-terminated UTF-8 JSON text of at most `capacity` bytes
 *   (the NUL included), and returns its length without the NUL. Any thread, any time; it never
 *   waits for the instance, and the list is at most half a second old:
 *     {"connections":[{"id":17,"host":"example.com","port":443,"rule":"DOMAIN-SUFFIX",
 *       "rule_value":"example.com","rule_index":5,"via":"Fallback","route":"proxy",
 *       "up":517,"down":4096,"age_ms":1250}, ...],"total":12,"omitted":0}
 *     id          the connection's number, unique while the instance runs (newer ones higher)
 *     host        the name the client asked for (lower case), or the address as text
 *     port        the destination port
 *     rule        the type of the rule that matched: "IP-CIDR", "DOMAIN-SUFFIX",
 *                 "DOMAIN-KEYWORD", "FINAL", or "" when none did (the connection went direct)
 *     rule_value  the matched name or keyword, for the two domain rules only
 *     rule_index  the matched rule's position in [Rule], from 0; -1 when none matched
 *     via         the name of the proxy or group the rule names
 *     route       "direct", "proxy" (through a trojan server), "reject" or "drop"
 *     up, down    payload bytes so far, toward the destination and back
 *     age_ms      milliseconds since the client connected
 *   Newest first. When the whole list does not fit, the oldest entries are left out and
 *   "omitted" says how many; "total" counts them all. Nothing of a proxy's settings (no
 *   password, no server) is part of it. Names are escaped as JSON requires; bytes that are
 *   not UTF-8 come out as U+FFFD. Results:
 *     >=0  the length of the text written
 *     FENWOR_ERR_ARGUMENT    (-1) `buffer` is null, or `capacity` is too small for even an
 *                                 empty list (96 bytes always suffice for that); an empty
 *                                 text is written when capacity allows
 *     FENWOR_ERR_NOT_RUNNING (-6) no instance runs under `id`; an empty text is written
 */
#ifndef FENWOR_H
#define FENWOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(FENWOR_BUILDING)
#    define FENWOR_API __declspec(dllexport)
#  else
#    define FENWOR_API __declspec(dllimport)
#  endif
#else
#  define FENWOR_API __attribute__((visibility("default")))
#endif

#define FENWOR_ERR_ARGUMENT (-1)
#define FENWOR_ERR_CONFIG (-2)
#define FENWOR_ERR_BIND (-3)
#define FENWOR_ERR_ALREADY_RUNNING (-4)
#define FENWOR_ERR_INTERNAL (-5)
#define FENWOR_ERR_NOT_RUNNING (-6)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fenwor_traffic_t {
    uint64_t bytes_up;
    uint64_t bytes_down;
    uint32_t connections;
} fenwor_traffic_t;

typedef struct fenwor_health_t {
    uint64_t dials_ok;
    uint64_t dials_failed;
    uint32_t failed_since_ok;
    uint32_t reserved; /* zero */
    int64_t ms_since_ok;
    int64_t ms_since_start;
} fenwor_health_t;

FENWOR_API int64_t proxy_start(uint16_t id, const char *config);
FENWOR_API bool proxy_stop(uint16_t id);
FENWOR_API int64_t fenwor_run_with_config_string(uint16_t id, const char *config);
FENWOR_API bool fenwor_shutdown(uint16_t id);
FENWOR_API bool fenwor_traffic(uint16_t id, fenwor_traffic_t *out);
FENWOR_API bool fenwor_health(uint16_t id, fenwor_health_t *out);
FENWOR_API int64_t fenwor_connections(uint16_t id, char *buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* FENWOR_H */
