#include "plain_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>

#include <qcoro/qcoronetworkreply.h>

QCoro::Task<FetchResult> plainFetch(QUrl url, FetchOptions options)
{
    // Declared first, so the reply goes before its client; both are deleted from the event
    // loop, since this frame may end inside one of the reply's signals (a time limit that
    // fires ends the reply from its own timer).
    const NetworkAccess::Manager client = NetworkAccess::createManager(options.route);
    const NetworkAccess::Reply reply = NetworkAccess::get(
        *client, NetworkAccess::request(url, options.timeoutMs, NetworkAccess::Redirects::Followed,
                                        options.maxRedirects));
    co_await reply.get();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
        const QString why = status ? QStringLiteral("HTTP status %1").arg(status) : reply->errorString();
        throw FetchError(QStringLiteral("GET %1 failed: %2").arg(url.toString(), why).toStdString());
    }
    // A transfer that broke off after a good status leaves a partial body: no answer at all.
    if (reply->error() != QNetworkReply::NoError) {
        throw FetchError(QStringLiteral("GET %1 failed after status %2: %3")
                             .arg(url.toString())
                             .arg(status)
                             .arg(reply->errorString())
                             .toStdString());
    }
    co_return FetchResult{status, reply->readAll()};
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString withoutLineBreaks(QString text)
{
    text.remove(QStringLiteral("\r\n"));
    text.remove(QLatin1Char('\n'));
    return text;
}
