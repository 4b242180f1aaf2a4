#include "webview_widget.h"

#include "backend/logging.h"
#include "backend/tls_chain.h"
#include "shell/app_startup.h"
#include "shell/url_launcher.h"

#include <QSslCertificate>

WebViewModel::WebViewModel(QObject *parent) : QObject(parent)
{
    // Every web screen declares its model before its view, so this runs before the engine starts.
    prepareWebEngineContext();
}

void WebViewModel::setAddress(const QString &address)
{
    if (address == m_address)
        return;
    m_address = address;
    emit addressChanged();
}

void WebViewModel::setHandOut(bool on)
{
    if (on == m_handOut)
        return;
    m_handOut = on;
    emit handOutChanged();
}

QUrl WebViewModel::startUrl() const
{
    return QUrl(m_address.isEmpty() ? QStringLiteral("Qel") : m_address);
}

bool WebViewModel::startAllowed() const
{
    // An empty address loads the placeholder text "Qel", which the view handles itself.
    return m_address.isEmpty() || mayLoad(startUrl());
}

bool WebViewModel::mayLoad(const QUrl &url)
{
    // The same rule as for addresses handed to the system browser: absolute http(s) with a host.
    return UrlLauncher::checkedUrl(url.toString(QUrl::FullyEncoded)).isValid();
}

QString WebViewModel::normalised(const QUrl &url)
{
    QUrl u = url.adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment);
    u.setScheme(u.scheme().toLower());
    u.setHost(u.host().toLower());
    const int defaultPort = u.scheme() == QLatin1String("https") ? 443 : u.scheme() == QLatin1String("http") ? 80 : -1;
    if (u.port() == defaultPort)
        u.setPort(-1);
    if (u.path().isEmpty() && !u.host().isEmpty())
        u.setPath(QStringLiteral("/"));
    return u.toString(QUrl::FullyEncoded);
}

void WebViewModel::navigationRequested(QObject *request)
{
    if (!request)
        return;
    const QVariant url = request->property("url");
    const QVariant type = request->property("navigationType");
    const QVariant mainFrame = request->property("isMainFrame");
    if (!url.isValid() || !type.isValid() || !mainFrame.isValid()) {
        qCWarning(lcScreens) << "web page navigation refused: not a navigation request";
        return;
    }
    const bool accepted = decide(url.toUrl(), type.toInt(), mainFrame.toBool()) == Accept;
    QMetaObject::invokeMethod(request, accepted ? "accept" : "reject");
}

WebViewModel::Decision WebViewModel::decide(const QUrl &url, int navigationType, bool isMainFrame)
{
    const QString address = normalised(url);
    qCDebug(lcScreens).noquote() << "====================" << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    // Pages are web pages: any other scheme (file, data, javascript, custom handlers such as
    // ms-msdt: or search-ms:) is refused in every frame, and an accepted unknown scheme would be
    // handed to the desktop's handler for it.
    if (!mayLoad(url)) {
        qCWarning(lcScreens).noquote() << "web page navigation refused: scheme" << url.scheme().left(32)
                                       << (isMainFrame ? "(main frame)" : "(sub-frame)");
        return Ignore;
    }
    if (!isMainFrame || !m_handOut)
        return Accept;
    if (!m_firstPageDone) {
        m_firstLoad.insert(address);
        return Accept;
    }
    // Reloading the page it shows keeps it; anything else leaves the view where it is.
    if (address == m_page || m_firstLoad.contains(address))
        return Accept;
    if (navigationType == BackForwardNavigation)
        return Ignore;
    UrlLauncher::instance()->openExternal(url.toString(QUrl::FullyEncoded));
    return Ignore;
}

void WebViewModel::loadFinished(const QUrl &url)
{
    if (!m_firstPageDone) {
        m_firstPageDone = true;
        m_page = normalised(url);
        m_firstLoad.insert(m_page);
    }
    if (m_loading) {
        m_loading = false;
        emit loadingChanged();
    }
}

bool WebViewModel::certificateTrusted(const QUrl &url, bool overridable, const QString &description,
                                      const QVariantList &chain)
{
    // Only a chain the app's own trust accepts for this host; never a blanket exception.
    QList<QSslCertificate> certificates;
    for (const QVariant &der : chain) {
        const QSslCertificate certificate(der.toByteArray(), QSsl::Der);
        if (certificate.isNull()) {
            certificates.clear();
            break;
        }
        certificates << certificate;
    }
    if (overridable && !certificates.isEmpty() && qel::chainIsTrusted(certificates, url.host()))
        return true;
    qCWarning(lcScreens).noquote() << "web page certificate refused:" << description;
    return false;
}
