#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QNetworkReply;

// Aborts one download. Cancelling before the transfer has started makes it end at once.
class DownloadCancelToken
{
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }

private:
    friend class HttpDownload;
    bool m_cancelled = false;
    QPointer<QNetworkReply> m_reply;
};
using DownloadCancelTokenPtr = std::shared_ptr<DownloadCancelToken>;

// (received, total) in bytes; total is -1 while the server has not said how much will come.
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// A download that did not end with the whole file in place.
class DownloadError;

// The download client of the app (the installer, pictures): its own client, not the API
// client's, so no common parameters, no token and no relay.
class HttpDownload
{
public:
    // Streams the body at `url` into "<destPath>.part" and renames that to destPath only when the
    // transfer completed, the file was closed and its size is the one the server announced.
    // Only https, and redirects (at most 5) never leave https. `progress` sees every step;
    // `token` can abort it. Raises DownloadError; nothing is left at destPath or
    // "<destPath>.part" after a failure.
    static QCoro::Task<> download(QString url, QString destPath, DownloadCancelTokenPtr token,
                                  DownloadProgress progress);

private:
    static QCoro::Task<> run(QString url, QString destPath, DownloadCancelTokenPtr token,
                             DownloadProgress progress);
};

class DownloadError : public std::runtime_error
{
public:
    enum Kind { Cancelled, Refused, Transfer, File };
    DownloadError(Kind kind, const QString &message)
        : std::runtime_error(message.toStdString()), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};
