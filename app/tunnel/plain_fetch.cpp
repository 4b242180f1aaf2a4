#include "plain_fetch.h"

#include "backend/tls_trust.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStringDecoder>
#include <memory>

#include <qcoro/qcoronetworkreply.h>

QCoro::Task<FetchResult> plainFetch(QUrl url, FetchOptions options)
{
    auto nam = std::make_unique<QNetworkAccessManager>();
    nam->setProxy(options.socksPort
                      ? QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"),
                                      *options.socksPort)
                      : QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setSslConfiguration(qel::trustedSslConfiguration());
    request.setTransferTimeout(options.timeoutMs);
    request.setMaximumRedirectsAllowed(options.maxRedirects);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(nam->get(request));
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
