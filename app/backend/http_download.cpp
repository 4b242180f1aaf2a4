/*
 * Streams one https body into a side file and moves that to the destination as the last step, so
 * the destination is not touched until the body has been received and checked. A shared Transfer
 * links the reply's signal handlers, which write while data arrives, with the coroutine, which
 * waits for the reply to finish and then judges the outcome. The token links the caller to the
 * running reply. Once the side file is open, each failing exit removes it before throwing
 * DownloadError.
 */
#include "http_download.h"

#include "logging.h"
#include "network_access.h"
#include "url_policy.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

// Raises the flag before aborting, so that run() can tell a cancellation from an ordinary network
// error. The QPointer becomes null when the reply is deleted, so a late call only sets the flag.
void DownloadCancelToken::cancel()
{
    m_cancelled = true;
    if (m_reply && m_reply->isRunning())
        NetworkAccess::abortLater(m_reply);
}

namespace {

constexpr int kMaxRedirects = 5;
constexpr int kReceiveTimeoutMs = 7200 * 1000;

// What the signal handlers of one transfer share with the coroutine.
struct Transfer
{
    QFile file;
    qint64 written = 0;
    // Stays set once raised: take() then drops further data, and run() reports a File error.
    bool writeFailed = false;
    bool reported = false;

    void take(QNetworkReply *reply)
    {
        // Reading comes before the writeFailed test, so the reply's buffer is drained even when
        // the chunk is thrown away. A short write counts as a failure: 4096 of 8192 bytes written
        // would leave a hole in the file.
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || writeFailed)
            return;
        if (file.write(chunk) != chunk.size()) {
            writeFailed = true;
            NetworkAccess::abortLater(reply);
            return;
        }
        written += chunk.size();
    }
};

} // namespace

QCoro::Task<> HttpDownload::download(QString url, QString destPath, DownloadCancelTokenPtr token,
                                 DownloadProgress progress)
{
    return HttpDownload::run(std::move(url), std::move(destPath), std::move(token),
                             std::move(progress));
}

QCoro::Task<> HttpDownload::run(QString url, QString destPath, DownloadCancelTokenPtr token,
                                DownloadProgress progress)
{
    // A null token is allowed; with one made here the rest of the method needs no null tests.
    if (!token)
        token = std::make_shared<DownloadCancelToken>();
    // This refusal and the early cancellation below come before the side file is opened, so
    // neither touches the disk.
    const QUrl target = UrlPolicy::fetchable(url);
    if (target.isEmpty()) {
        qCWarning(lcHttp) << "download error ====11 refused: the address is not https";
        throw DownloadError(DownloadError::Refused, QStringLiteral("download address is not https"));
    }
    if (token->m_cancelled) {
        qCDebug(lcHttp) << "下载已取消！";
        throw DownloadError(DownloadError::Cancelled, QStringLiteral("cancelled"));
    }

    const QString partPath = destPath + QStringLiteral(".part");
    // The handlers capture this pointer too, so the file and the counters outlive whichever of
    // coroutine and connections ends first.
    auto transfer = std::make_shared<Transfer>();
    transfer->file.setFileName(partPath);
    // Truncate drops what an interrupted run may have left; a download starts from byte 0 and is
    // not resumed.
    if (!transfer->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcHttp).noquote() << "download error ====11" << transfer->file.errorString();
        throw DownloadError(DownloadError::File, transfer->file.errorString());
    }
    // The file is closed before it is removed, because Windows does not delete a file that is
    // still open this way.
    const auto discard = [&] {
        transfer->file.close();
        QFile::remove(partPath);
    };

    QNetworkRequest request =
        NetworkAccess::request(target, kReceiveTimeoutMs, NetworkAccess::Redirects::Followed, kMaxRedirects);
    // The announced size must be the size on disk: no transfer encoding that Qt would undo.
    request.setRawHeader("Accept-Encoding", "identity");

    // Direct: downloads never go through the API client's relay.
    const NetworkAccess::Reply reply = NetworkAccess::get(NetworkAccess::shared(NetworkAccess::Route::Direct), request);
    token->m_reply = reply.get();
    QNetworkReply *r = reply.get();
    const QMetaObject::Connection reading =
        QObject::connect(r, &QNetworkReply::readyRead, r, [transfer, r] { transfer->take(r); });
    const QMetaObject::Connection reporting = QObject::connect(r, &QNetworkReply::downloadProgress, r,
                     [progress, token, transfer, r](qint64 received, qint64) {
                         transfer->reported = true;
                         // Qt reports what has arrived as the total once a body of unknown
                         // size has ended; only an announced size counts.
                         const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
                         const qint64 total = announced.isValid() ? announced.toLongLong() : -1;
                         if (progress && !token->m_cancelled)
                             progress(received, total);
                     });
    // A cancel() that came before m_reply was set could only raise the flag, so the abort is made
    // up for here.
    if (token->m_cancelled)
        NetworkAccess::abortLater(r);

    co_await r;
    // Only our own connections: the access manager keeps its own to the reply.
    QObject::disconnect(reading);
    QObject::disconnect(reporting);
    // Data may still sit in the buffer when the reply finishes. It has to be written now, before
    // the byte count is compared with the announced size.
    transfer->take(r);

    // Cancellation is tested first and a failed write second, because both abort the reply. Its
    // error is then set as well, and testing that first would report them as Transfer errors.
    if (token->m_cancelled) {
        discard();
        qCDebug(lcHttp) << "下载已取消！";
        throw DownloadError(DownloadError::Cancelled, QStringLiteral("cancelled"));
    }
    if (transfer->writeFailed) {
        // The reason is copied before discard(), since closing the file can reset its error text.
        const QString why = transfer->file.errorString();
        discard();
        qCWarning(lcHttp).noquote() << "download error ====11" << why;
        throw DownloadError(DownloadError::File, why);
    }
    if (r->error() != QNetworkReply::NoError) {
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0)
            qCWarning(lcHttp).noquote() << "download answer:" << status
                                        << r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        else
            qCWarning(lcHttp).noquote() << "download failure:" << r->errorString();
        qCWarning(lcHttp) << "download error ====00";
        const QString why = r->errorString();
        discard();
        throw DownloadError(DownloadError::Transfer, why);
    }
    const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
    // A body that arrived in one piece may have gone by without a progress report; the caller
    // still sees one, and may still refuse the file.
    if (!transfer->reported && progress) {
        progress(transfer->written, announced.isValid() ? announced.toLongLong() : -1);
        if (token->m_cancelled) {
            discard();
            qCDebug(lcHttp) << "下载已取消！";
            throw DownloadError(DownloadError::Cancelled, QStringLiteral("cancelled"));
        }
    }
    // Buffered bytes may reach the disk only here or in close(), so both are checked; a full disk
    // must show up before the old file is removed.
    if (!transfer->file.flush()) {
        const QString why = transfer->file.errorString();
        discard();
        qCWarning(lcHttp).noquote() << "download error ====11" << why;
        throw DownloadError(DownloadError::File, why);
    }
    transfer->file.close();
    if (transfer->file.error() != QFileDevice::NoError) {
        const QString why = transfer->file.errorString();
        QFile::remove(partPath);
        qCWarning(lcHttp).noquote() << "download error ====11" << why;
        throw DownloadError(DownloadError::File, why);
    }
    // If 1000 bytes were announced and 600 written, the side file goes and a Transfer error is
    // raised. Without an announced length there is nothing to compare, and the end of the transfer
    // has to do.
    if (announced.isValid() && announced.toLongLong() != transfer->written) {
        QFile::remove(partPath);
        qCWarning(lcHttp) << "download error ====00 size" << transfer->written << "of"
                          << announced.toLongLong();
        throw DownloadError(DownloadError::Transfer, QStringLiteral("incomplete download"));
    }
    // QFile::rename does not overwrite, so the old file has to go first. If it cannot be removed,
    // it stays in place and the new one is dropped.
    if (QFile::exists(destPath) && !QFile::remove(destPath)) {
        QFile::remove(partPath);
        qCWarning(lcHttp) << "download error ====11 the old file cannot be replaced";
        throw DownloadError(DownloadError::File, QStringLiteral("the old file cannot be replaced"));
    }
    if (!QFile::rename(partPath, destPath)) {
        QFile::remove(partPath);
        qCWarning(lcHttp) << "download error ====11 rename failed";
        throw DownloadError(DownloadError::File, QStringLiteral("the file cannot be renamed"));
    }
    qCDebug(lcHttp) << "download complete:" << transfer->written << "bytes";
}
