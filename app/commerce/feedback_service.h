#pragma once

#include "backend/http_util.h"

#include <QString>
#include <QVariantMap>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// An upload that is not sent: the file is missing, unreadable or too large.
class UploadRefused : public std::runtime_error
{
public:
    enum Reason { Unreadable, TooLarge };
    UploadRefused(Reason reason, const QString &message)
        : std::runtime_error(message.toStdString()), m_reason(reason) {}
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

// The feedback calls: the report and the screenshot upload. Stateless, on the current base
// address.
class FeedbackService
{
public:
    // POST "/feedback/submit" with "image", "email", "contact", "advise" and "feedbackType":
    // the decoded envelope, unjudged. Raises HttpError when no envelope came back.
    QCoro::Task<QVariantMap> feedback(HttpParams params) const;

    // Uploads one image file (multipart, part "file") to "/feedback/uploadImage" on its own
    // request, routed like the API client, and yields the address the backend gives it. The
    // file is streamed from disk. Raises UploadRefused for a file that is missing or larger
    // than kMaxUploadBytes (nothing is sent), RefusedAnswer when the backend refuses, HttpError
    // when the call fails or "data" is no text.
    static constexpr qint64 kMaxUploadBytes = 10 * 1024 * 1024;
    QCoro::Task<QString> uploadImage(QString filePath) const;
    // The file name as it goes into the part header: no quotes, backslashes or control
    // characters.
    static QString partFileName(const QString &fileName);
};
