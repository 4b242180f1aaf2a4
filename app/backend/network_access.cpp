#include "network_access.h"

#include "logging.h"
#include "runtime_values.h"
#include "tls_trust.h"
#include "url_policy.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>

#include <map>
#include <optional>

namespace {

QNetworkProxy socksProxy(int port)
{
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
}

// The backend's route is looked up for every request: the window's first calls can race region
// detection, and a client fixed on the flag's value before detection would stay direct inside
// mainland China for the whole run. The port follows the connection controller when it moves
// apiProxyPort between the relay and the tunnel. Connections are pooled per route, so a switch
// opens fresh ones. Qt's SOCKS5 client hands host names to the proxy (address type 3), so the
// tunnel resolves and routes by domain.
class BackendProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &) override
    {
        const bool viaProxy = qel::inChina();
        if (viaProxy != m_lastViaProxy) {
            m_lastViaProxy = viaProxy;
            qCDebug(lcHttp) << "API client route:" << (viaProxy ? "through the local SOCKS5 port" : "direct");
        }
        if (!viaProxy)
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {socksProxy(qel::apiProxyPort())};
    }

private:
    std::optional<bool> m_lastViaProxy;
};

class AppAccessManager : public QNetworkAccessManager
{
public:
    AppAccessManager(NetworkAccess::Route route, bool onlyFetchable, QObject *parent)
        : QNetworkAccessManager(parent), m_onlyFetchable(onlyFetchable)
    {
        if (route == NetworkAccess::Route::Backend)
            setProxyFactory(new BackendProxyFactory);
        else if (const int port = NetworkAccess::proxyPort(route))
            setProxy(socksProxy(port));
        else
            setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        if (m_onlyFetchable && !UrlPolicy::mayFetch(request.url())) {
            // An address without a scheme Qt knows fails at once with ProtocolUnknownError,
            // through the reply's usual signals.
            qCDebug(lcHttp) << "refused to fetch an address that is not absolute https";
            return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl()), nullptr);
        }
        if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            return QNetworkAccessManager::createRequest(op, request, data);
        // Looked up per request: it follows the extra CA setting (tests load other profiles).
        QNetworkRequest trusted(request);
        trusted.setSslConfiguration(qel::trustedSslConfiguration());
        return QNetworkAccessManager::createRequest(op, trusted, data);
    }

private:
    const bool m_onlyFetchable;
};

} // namespace

void NetworkAccess::LaterDelete::operator()(QObject *object) const
{
    if (object)
        object->deleteLater();
}

int NetworkAccess::proxyPort(Route route)
{
    switch (route) {
    case Route::Direct:
        return 0;
    case Route::Backend:
        return qel::inChina() ? qel::apiProxyPort() : 0;
    case Route::Relay:
        return qel::kRelayProxyPort;
    case Route::Tunnel:
        return qel::kTunnelProxyPort;
    }
    return 0;
}

NetworkAccess::Manager NetworkAccess::createManager(Route route)
{
    return Manager(new AppAccessManager(route, true, nullptr));
}

QNetworkAccessManager &NetworkAccess::shared(Route route)
{
    static std::map<Route, QNetworkAccessManager *> managers;
    QNetworkAccessManager *&manager = managers[route];
    if (!manager)
        manager = new AppAccessManager(route, true, nullptr);
    return *manager;
}

QNetworkAccessManager *NetworkAccess::createForQml(QObject *parent)
{
    return new AppAccessManager(Route::Direct, false, parent);
}

QNetworkRequest NetworkAccess::request(const QUrl &url, int timeoutMs, Redirects redirects, int maxRedirects)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    if (redirects == Redirects::Followed) {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(maxRedirects);
    } else {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }
    return request;
}

NetworkAccess::Reply NetworkAccess::get(QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    return Reply(manager.get(request));
}

NetworkAccess::Reply NetworkAccess::post(QNetworkAccessManager &manager, const QNetworkRequest &request,
                                         const QByteArray &body)
{
    return Reply(manager.post(request, body));
}

NetworkAccess::Reply NetworkAccess::post(QNetworkAccessManager &manager, const QNetworkRequest &request,
                                         QHttpMultiPart *multipart)
{
    Reply reply(manager.post(request, multipart));
    multipart->setParent(reply.get());
    return reply;
}

void NetworkAccess::abortLater(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    }, Qt::QueuedConnection);
}
