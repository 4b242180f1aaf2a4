#pragma once

#include "backend/network_access.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// A request that did not complete: no connection, a time limit, a status outside 200-299, or a
// transfer that broke off after its status.
class FetchError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct FetchOptions
{
    int timeoutMs = 12000;
    int maxRedirects = 2;
    // Direct, or through the relay's or the tunnel's local SOCKS5 port (by host name).
    NetworkAccess::Route route = NetworkAccess::Route::Direct;
};

struct FetchResult
{
    int status = 0;
    QByteArray body;
};

// One GET of the lists, the what-is-my-IP services and the connectivity checks: each on a client
// of its own (fresh connections, so a check through the relay or the tunnel tests the instance
// running now), not the API client. Only https; certificates are always verified.
QCoro::Task<FetchResult> plainFetch(QUrl url, FetchOptions options = {});

// Decodes a body as UTF-8, refusing malformed sequences.
std::optional<QString> strictUtf8(const QByteArray &bytes);

// Deletes every "\r\n", then every "\n".
QString withoutLineBreaks(QString text);
