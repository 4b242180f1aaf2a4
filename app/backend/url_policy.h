#pragma once

#include <QString>
#include <QUrl>

// Which addresses the app uses, and for what. Every address that comes from outside (backend
// answers, page links, settings, stored values) is judged here before it is fetched, opened or
// stored; nothing else in the app checks a scheme by hand.
class UrlPolicy
{
public:
    // The app's own clients fetch only absolute https addresses with a host: everything they
    // send may carry the session, and every answer is trusted only as far as TLS vouches for it.
    static bool mayFetch(const QUrl &url);
    // The text parsed strictly; an empty QUrl when it may not be fetched.
    static QUrl fetchable(const QString &text);

    // What may leave the app for the desktop's browser, or be followed by a web page: absolute
    // http or https addresses with a host. No other scheme (file:, javascript:, a custom handler)
    // is ever handed on.
    static bool mayOpen(const QUrl &url);
    // The text parsed strictly; an empty QUrl when it may not be opened.
    static QUrl openable(const QString &text);

    // An https origin, "https://host[:port]": no path (one trailing "/" is dropped), query,
    // fragment or user info. The origin as given (without that "/"), or an empty text.
    static QString httpsOrigin(const QString &text);
};
