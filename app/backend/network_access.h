#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

class QHttpMultiPart;
class QNetworkAccessManager;
class QObject;

// The one place where the app's network clients are made. A client has a route, the app's TLS
// trust (the system store plus the extraCaFile setting; peers are always verified) and fetches
// only what UrlPolicy lets it fetch: any other address fails at once, without a connection.
// Requests carry their redirect policy and time limit; replies are deleted with deleteLater,
// never inside one of their own signals (a reply deleted there is still used by Qt afterwards,
// e.g. by its transfer timer).
class NetworkAccess
{
public:
    enum class Route {
        Direct,  // no proxy
        // The backend's route, decided for every request: through the local SOCKS5 port that
        // qel::apiProxyPort() names (the relay's or the tunnel's) while qel::inChina(), else
        // direct. Region detection and the connection controller move it under running calls.
        Backend,
        Relay,   // through the relay's local SOCKS5 port
        Tunnel,  // through the tunnel's local SOCKS5 port
    };
    enum class Redirects {
        Refused,   // a 3xx is the answer, judged like any other status
        Followed,  // up to the request's limit, never from https to anything less safe
    };

    struct LaterDelete
    {
        void operator()(QObject *object) const;
    };
    using Reply = std::unique_ptr<QNetworkReply, LaterDelete>;
    using Manager = std::unique_ptr<QNetworkAccessManager, LaterDelete>;

    // A client of its own on `route` (its connections are its own, nothing pooled with others).
    static Manager createManager(Route route);
    // The client on `route` that the whole program shares (UI thread only); never deleted.
    static QNetworkAccessManager &shared(Route route);
    // For the QML engine's remote pictures, possibly on its loading thread: direct, the app's
    // trust on https, and the schemes QML asks for left to QML.
    static QNetworkAccessManager *createForQml(QObject *parent);

    // A request for `url` with a time limit for any stretch without progress.
    static QNetworkRequest request(const QUrl &url, int timeoutMs, Redirects redirects = Redirects::Refused,
                                   int maxRedirects = 5);

    static Reply get(QNetworkAccessManager &manager, const QNetworkRequest &request);
    static Reply post(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &body);
    // The reply takes the multipart (and the devices in it) with it.
    static Reply post(QNetworkAccessManager &manager, const QNetworkRequest &request, QHttpMultiPart *multipart);

    // Aborts from the event loop: an abort inside one of the reply's own signals would finish
    // it, and resume everything awaiting it, while that signal is still being delivered.
    static void abortLater(QNetworkReply *reply);

    // The SOCKS5 port a fixed route goes through, 0 for direct (Backend: the current one).
    static int proxyPort(Route route);
};
