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
 */
#ifndef FENWOR_H
#define FENWOR_H

#include <stdbool.h>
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

#ifdef __cplusplus
}
#endif

#endif /* FENWOR_H */
