/*
 * Judges URLs by scheme and host, https alone for fetching, http as well for opening; the text
 * variants parse strictly and give an empty result on refusal.
 */
#include "url_policy.h"

namespace {

bool isAbsoluteWithHost(const QUrl &url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty();
}

} // namespace

bool UrlPolicy::mayFetch(const QUrl &url)
{
    return isAbsoluteWithHost(url) && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

QUrl UrlPolicy::fetchable(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return mayFetch(url) ? url : QUrl();
}

bool UrlPolicy::mayOpen(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return isAbsoluteWithHost(url) && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QUrl UrlPolicy::openable(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return mayOpen(url) ? url : QUrl();
}

QString UrlPolicy::httpsOrigin(const QString &text)
{
    // Just one slash is dropped, so a host followed by "//" still has the path "/" and is refused
    // below.
    QString candidate = text.trimmed();
    if (candidate.endsWith(u'/'))
        candidate.chop(1);
    const QUrl url(candidate, QUrl::StrictMode);
    if (!mayFetch(url) || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty())
        return {};
    return candidate;
}
