/*
 * Runs one installer download at a time and turns its course into properties and signals. start()
 * launches run(), which gives HttpDownload a callback into onProgress(); that callback can abandon
 * the transfer through the shared cancel token. m_abandoned then tells run() that the outcome is
 * already reported, so the cancellation is not announced again as failed().
 */
#include "upgrade_download.h"

#include "backend/logging.h"

UpgradeDownload::UpgradeDownload(QObject *parent) : QObject(parent) {}

void UpgradeDownload::setDestPath(const QString &path)
{
    if (path == m_destPath)
        return;
    m_destPath = path;
    emit destPathChanged();
}

void UpgradeDownload::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged();
}

bool UpgradeDownload::start(const QString &link)
{
    if (m_running)
        return false;
    QCoro::connect(run(link), this, [] {});
    return true;
}

QCoro::Task<> UpgradeDownload::run(QString link)
{
    if (m_running)
        co_return;
    m_running = true;
    m_abandoned = false;
    m_progress = 0;
    emit progressChanged();
    // A fresh token for each run, so an earlier cancellation cannot stop this one.
    m_token = std::make_shared<DownloadCancelToken>();
    const DownloadCancelTokenPtr token = m_token;
    qCDebug(lcScreens).noquote() << "destPath:" << m_destPath;
    QPointer<UpgradeDownload> self(this);
    try {
        // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
        DownloadProgress progress = [self](qint64 received, qint64 total) {
            if (self)
                self->onProgress(received, total);
        };
        co_await HttpDownload::download(link, m_destPath, token, std::move(progress));
        if (!self)
            co_return;
        m_progress = 1.0;
        emit progressChanged();
        setState(Finished);
        // Cleared before the signal, so a slot connected to finished() can start another download.
        m_running = false;
        emit finished();
    } catch (const DownloadError &e) {
        if (!self)
            co_return;
        m_running = false;
        if (e.kind() == DownloadError::Cancelled && m_abandoned)
            co_return; // the size check already set the state and asked for a retry
        setState(Failed);
        emit failed(QString::fromStdString(e.what()));
    }
}

void UpgradeDownload::onProgress(qint64 received, qint64 total)
{
    if (m_abandoned)
        return;
    // Exactly 1024 bytes is still refused, as is a negative total.
    if (total <= kMinSize) {
        m_abandoned = true;
        if (m_token)
            m_token->cancel();
        setState(Failed);
        qCDebug(lcScreens) << "total:" << total;
        qCDebug(lcScreens) << "无法获取文件大小，下载失败!";
        // m_running is still true here, since run() clears it only when the cancelled download
        // returns. A slot that calls start() directly gets false.
        emit sizeUnknown();
        return;
    }
    setState(Downloading);
    // The total is above 1024 here, so it cannot be zero. 5120 of 20480 bytes gives 0.25, shown as
    // "25.00".
    const double fraction = static_cast<double>(received) / static_cast<double>(total);
    if (fraction != m_progress) {
        m_progress = fraction;
        emit progressChanged();
    }
}
