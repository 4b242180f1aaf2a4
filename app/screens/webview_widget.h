#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <QVariant>

// What an embedded web screen decides: which address it starts on, which navigations load
// inside, which go to the system browser, and which certificates it trusts.
//
// Only absolute http and https addresses load, in every frame and at the first load; any other
// scheme is refused and never reaches the desktop's handlers. With handOut set (the web-view
// screen) the first page and its redirects load inside; every later main-frame navigation to
// another address is refused and handed to the system browser once, so the view stays on its
// page. Without it (help, free use) the pages navigate inside. Certificates are trusted exactly
// as the rest of the app trusts them.
class WebViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(bool handOut READ handOut WRITE setHandOut NOTIFY handOutChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // What the view is asked to load: the address, or "Qel" when there is none.
    Q_PROPERTY(QUrl startUrl READ startUrl NOTIFY addressChanged)
    // False when the address is one the view never loads (not http or https).
    Q_PROPERTY(bool startAllowed READ startAllowed NOTIFY addressChanged)
public:
    enum Decision { Accept, Ignore };
    Q_ENUM(Decision)
    // The engine's number for a back or forward navigation (WebEngineNavigationRequest).
    static constexpr int BackForwardNavigation = 3;

    explicit WebViewModel(QObject *parent = nullptr);

    QString address() const { return m_address; }
    void setAddress(const QString &address);
    bool handOut() const { return m_handOut; }
    void setHandOut(bool on);
    bool loading() const { return m_loading; }
    QUrl startUrl() const;
    bool startAllowed() const;

    // What a web screen may load: absolute http or https with a host (the launcher's rule).
    static bool mayLoad(const QUrl &url);

    // Scheme and host in lower case, default port, "." and ".." segments and the fragment
    // dropped, an empty path as "/".
    static QString normalised(const QUrl &url);

    // The navigation hook: the view passes its WebEngineNavigationRequest, which is accepted or
    // rejected here (read and answered through its properties and methods, so this program
    // does not link the engine).
    Q_INVOKABLE void navigationRequested(QObject *request);
    // The same decision from plain values (navigationType as WebEngine numbers it).
    Decision decide(const QUrl &url, int navigationType, bool isMainFrame);
    // The main frame finished a load (successfully or not).
    Q_INVOKABLE void loadFinished(const QUrl &url);
    // A certificate error of the page: true when the error may be overridden and the chain
    // (leaf first, each certificate in DER) is one the app's own trust accepts for the host; the
    // view then accepts the certificate, otherwise it rejects it.
    Q_INVOKABLE bool certificateTrusted(const QUrl &url, bool overridable, const QString &description,
                                        const QVariantList &chain);

signals:
    void addressChanged();
    void handOutChanged();
    void loadingChanged();

private:
    QString m_address;
    bool m_handOut = false;
    bool m_loading = true;
    bool m_firstPageDone = false;
    // The page the view shows (the first page after its redirects).
    QString m_page;
    // The addresses the first load went through (its redirects).
    QSet<QString> m_firstLoad;
};
