#pragma once

#include "backend/http_download.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// One installer download: its state, progress and destination. One at a time: a start while one
// runs does nothing. The state is "finished" only when the whole file is in place.
class UpgradeDownload : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home view")
    Q_PROPERTY(int downloadState READ downloadState NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY progressChanged)
    Q_PROPERTY(QString destPath READ destPath NOTIFY destPathChanged)
public:
    enum State { Idle = 0, Downloading = 1, Finished = 2, Failed = 3 };
    Q_ENUM(State)
    // A size of at most this many bytes (or none) is no installer.
    static constexpr qint64 kMinSize = 1024;

    explicit UpgradeDownload(QObject *parent = nullptr);

    int downloadState() const { return m_state; }
    double progress() const { return m_progress; }
    // "12.34" (two decimals, no "%").
    QString percentText() const { return QString::number(m_progress * 100.0, 'f', 2); }
    QString destPath() const { return m_destPath; }
    bool isRunning() const { return m_running; }

    void setDestPath(const QString &path);
    // "取消" of a dialog, and the start of an installation.
    void setIdle() { setState(Idle); }

    // Starts a download of `link` into destPath(); false (and nothing happens) while one runs.
    bool start(const QString &link);
    // The download itself; ends when it succeeded, failed or was abandoned.
    QCoro::Task<> run(QString link);

signals:
    void stateChanged();
    void progressChanged();
    void destPathChanged();
    // The server gave no usable size: the download was abandoned (state Failed).
    void sizeUnknown();
    // The transfer failed (state Failed); not sent for sizeUnknown.
    void failed(const QString &reason);
    void finished();

private:
    void setState(State state);
    void onProgress(qint64 received, qint64 total);

    State m_state = Idle;
    double m_progress = 0;
    QString m_destPath;
    bool m_running = false;
    bool m_abandoned = false;
    DownloadCancelTokenPtr m_token;
};
