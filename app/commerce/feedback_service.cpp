/*
 * Sends feedback reports and uploads single screenshots to the backend. A report goes through the
 * common HTTP client and its envelope is returned for the caller to judge. An upload builds its
 * own multipart request, waits for the reply and judges the envelope itself, yielding the stored
 * address. Upload failures are split by exception type, so callers can tell a local refusal from a
 * backend refusal or a failed call.
 */
#include "feedback_service.h"
#include "plan_service.h"

#include "backend/logging.h"
#include "backend/network_access.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

QCoro::Task<QVariantMap> FeedbackService::feedback(HttpParams params) const
{
    qCDebug(lcCommerce).noquote() << "feedback:" << params.toLogText();
    const QVariant answer =
        co_await HttpUtil::_getInstance().post(qel::baseUrl() + QLatin1String("/feedback/submit"), params);
    qCDebug(lcCommerce).noquote() << "feedback answer:" << HttpUtil::logText(answer);
    co_return HttpUtil::asMap(answer);
}

QString FeedbackService::partFileName(const QString &fileName)
{
    // A quote would end the quoted file name in the part header, and a line break would end the
    // header line. Each such character becomes one underscore, so a"b.png turns into a_b.png.
    static const QRegularExpression unsafe(QStringLiteral("[\\x00-\\x1f\\x7f\"\\\\]"));
    QString name = fileName;
    name.replace(unsafe, QStringLiteral("_"));
    return name;
}

QCoro::Task<QString> FeedbackService::uploadImage(QString filePath) const
{
    // The checks on the file come before any request is built. A folder fails isFile() and counts
    // as unreadable.
    const QFileInfo info(filePath);
    if (!info.isFile() || !info.isReadable())
        throw UploadRefused(UploadRefused::Unreadable, QStringLiteral("the file cannot be read"));
    // The limit itself is allowed: exactly 10485760 bytes pass, one more is refused.
    if (info.size() > kMaxUploadBytes)
        throw UploadRefused(UploadRefused::TooLarge, QStringLiteral("the file is larger than 10 MiB"));
    auto *file = new QFile(info.absoluteFilePath());
    if (!file->open(QIODevice::ReadOnly)) {
        // The file has no parent yet, so it must be deleted by hand here.
        delete file;
        throw UploadRefused(UploadRefused::Unreadable, QStringLiteral("the file cannot be read"));
    }

    auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArrayLiteral("form-data; name=\"file\"; filename=\"")
                       + partFileName(info.fileName()).toUtf8() + '"');
    part.setBodyDevice(file);
    // A part does not own its body device. As a child of the multipart object the file stays open
    // while the body is read and is deleted along with it.
    file->setParent(multipart);
    multipart->append(part);

    const std::optional<QString> token =
        co_await SharedPreferencesUtil::getInstance().getString(QStringLiteral("QEL_TOKEN"));
    QNetworkRequest request =
        NetworkAccess::request(QUrl(qel::baseUrl() + QLatin1String("/feedback/uploadImage")), HttpUtil::kTimeoutMs,
                               NetworkAccess::Redirects::Refused);
    request.setRawHeader("Accept-Language", "zh-CN");
    // Without a stored token the header is still sent, with nothing after "bearer ".
    request.setRawHeader("Authorization", QByteArray("bearer ") + token.value_or(QString()).toUtf8());

    // Routed like the API client, call by call: through the local SOCKS5 port while the process
    // counts as inside mainland China.
    qCDebug(lcCommerce).noquote() << "uploadImage:" << info.fileName() << info.size() << "bytes"
                                  << (qel::inChina() ? "through the local SOCKS5 port" : "direct");
    const NetworkAccess::Reply reply =
        NetworkAccess::post(NetworkAccess::shared(NetworkAccess::Route::Backend), request, multipart);
    co_await reply.get();

    // Reads as 0 when no HTTP answer arrived, for example after a failed connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcCommerce).noquote() << "upload failed:" << status << reply->errorString();
        throw HttpError(QStringLiteral("upload failed: ") + reply->errorString(), status, reply->error());
    }
    const QByteArray body = reply->readAll();
    // A body that is not JSON becomes an invalid variant here and is left to asMap() to judge.
    const QVariant answer = QJsonDocument::fromJson(body).toVariant();
    qCDebug(lcCommerce).noquote() << "uploadImage answer:" << HttpUtil::logText(answer);
    const QVariantMap envelope = HttpUtil::asMap(answer);
    // The backend answered but said no: its code and message travel in the exception, so callers
    // can show the message.
    if (!HttpUtil::isSuccess(envelope))
        throw RefusedAnswer(envelope.value(QStringLiteral("code")).toInt(),
                            envelope.value(QStringLiteral("msg")).toString());
    const QVariant data = envelope.value(QStringLiteral("data"));
    // Success without a non-empty text address is still a failure, since the caller would have
    // nothing to put into the report.
    if (data.typeId() != QMetaType::QString || data.toString().isEmpty())
        throw HttpError(QStringLiteral("the upload answer carries no address"), status, QNetworkReply::NoError);
    co_return data.toString();
}
