#include "core_worker.h"

#include "backend/logging.h"
#include "fenwor_library.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <thread>

CoreWorker::CoreWorker(CoreEntry entry, quint16 runtimeId) : m_entry(entry), m_runtimeId(runtimeId)
{
    // The worker frees itself, so it must be created with new, and owners should hold it through a
    // QPointer.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

CoreWorker::~CoreWorker()
{
    // Wakes a run() that still waits for its text; without this the wait() below would never
    // return.
    closePort();
    wait();
}

void CoreWorker::send(const QByteArray &configText)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_message || m_portClosed)
            return;
        m_message = configText;
    }
    m_cv.notify_all();
}

void CoreWorker::closePort()
{
    {
        std::lock_guard lock(m_mutex);
        m_portClosed = true;
    }
    m_cv.notify_all();
}

std::optional<qint64> CoreWorker::result() const
{
    std::lock_guard lock(m_mutex);
    return m_result;
}

void CoreWorker::run()
{
    qCDebug(lcCore) << "doWork begin";
    // Announced from the owner's thread, so a caller that started the thread and then began
    // waiting for this signal cannot miss it.
    QMetaObject::invokeMethod(this, [this] { emit portReady(); }, Qt::QueuedConnection);
    QByteArray text;
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_message.has_value() || m_portClosed; });
        if (m_message)
            text = *m_message;
    }
    // A private, NUL-terminated copy that outlives the whole start call.
    const std::string native(text.constData(), size_t(text.size()));
    // Stays -1 when the library cannot be used, so a result is published in that case too.
    qint64 rc = -1;
    try {
        const FenworLibrary &lib = FenworLibrary::get();
        auto start = m_entry == CoreEntry::ProxyStart ? lib.proxyStart : lib.fenworRunWithConfigString;
        rc = start(m_runtimeId, native.c_str());
    } catch (const CoreLibraryError &e) {
        qCWarning(lcCore) << e.what();
    }
    {
        std::lock_guard lock(m_mutex);
        // Stored before startReturned is emitted, so a receiver of the signal finds result()
        // filled.
        m_result = rc;
    }
    qCDebug(lcCore) << "doWork end" << m_runtimeId << "result" << rc;
    emit startReturned(rc);
}

namespace {

QByteArray g_coreLogLevel = QByteArrayLiteral("info");

} // namespace

void CoreBridge::setCoreLogLevel(const QString &level)
{
    if (level == QLatin1String("info") || level == QLatin1String("none"))
        g_coreLogLevel = level.toLatin1();
}

QByteArray CoreBridge::withCoreLogLevel(QByteArray configText)
{
    if (g_coreLogLevel == "info")
        return configText;
    // Only the [General] section's own line: the text starts with that section.
    static const QByteArray key = QByteArrayLiteral("\nloglevel = ");
    const qsizetype section = configText.indexOf("\n[", 1);
    const qsizetype at = configText.indexOf(key);
    if (at < 0 || (section >= 0 && at > section))
        return configText;
    const qsizetype valueStart = at + key.size();
    qsizetype end = configText.indexOf('\n', valueStart);
    if (end < 0)
        end = configText.size();
    return configText.replace(valueStart, end - valueStart, g_coreLogLevel);
}

QCoro::Task<QPointer<CoreWorker>> CoreBridge::startCoreWorker(CoreEntry entry, quint16 runtimeId,
                                                              QByteArray configText)
{
    configText = withCoreLogLevel(std::move(configText));
    FenworLibrary::get(); // fail here, on the caller's side, when the core cannot be used
    QPointer<CoreWorker> worker = new CoreWorker(entry, runtimeId);
    worker->start();
    co_await qCoro(worker.data(), &CoreWorker::portReady);
    if (worker)
        worker->send(configText);
    co_return worker;
}

bool CoreBridge::stopCore(CoreEntry entry, quint16 runtimeId)
{
    const FenworLibrary &lib = FenworLibrary::get();
    // The entry must be the one the instance was started with, since it selects the matching stop
    // function.
    auto stop = entry == CoreEntry::ProxyStart ? lib.proxyStop : lib.fenworShutdown;
    return stop(runtimeId);
}

QCoro::Task<bool> CoreBridge::stopCoreAsync(CoreEntry entry, quint16 runtimeId)
{
    // Looked up on the caller's side, so a CoreLibraryError reaches the awaiting code instead of
    // escaping on the detached thread.
    const FenworLibrary &lib = FenworLibrary::get();
    auto stop = entry == CoreEntry::ProxyStart ? lib.proxyStop : lib.fenworShutdown;
    QPromise<bool> promise;
    // Taken before the promise is moved into the thread.
    QFuture<bool> stopped = promise.future();
    promise.start();
    // Detached: a caller that goes away meanwhile leaves the stop to finish on its own.
    std::thread([stop, runtimeId, promise = std::move(promise)]() mutable {
        promise.addResult(stop(runtimeId));
        promise.finish();
    }).detach();
    co_return co_await stopped;
}
