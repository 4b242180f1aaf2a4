#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <qcoro/qcorotask.h>

// Which start entry point a worker calls. Each pairs with its own stop entry point.
enum class CoreEntry {
    ProxyStart,                // "proxy_start" / "proxy_stop": the user's tunnel
    FenworRunWithConfigString, // "fenwor_run_with_config_string" / "fenwor_shutdown": the relay
};

constexpr quint16 TUNNEL_RUNTIME_ID = 666;
constexpr quint16 RELAY_RUNTIME_ID = 668;

// A thread that runs one core instance: it announces that it is ready for its configuration,
// takes exactly one message (the text), then blocks in the core's start call until the matching
// stop. It deletes itself when the start call has returned.
class CoreWorker : public QThread
{
    Q_OBJECT
public:
    CoreWorker(CoreEntry entry, quint16 runtimeId);
    ~CoreWorker() override;

    // Hands over the configuration text. Only the first message counts.
    void send(const QByteArray &configText);
    // Closes the worker's port: a worker still waiting starts with an empty text.
    void closePort();

    quint16 runtimeId() const { return m_runtimeId; }
    // The start call's result, once it has returned.
    std::optional<qint64> result() const;

signals:
    void portReady();
    void startReturned(qint64 result);

protected:
    void run() override;

private:
    const CoreEntry m_entry;
    const quint16 m_runtimeId;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<QByteArray> m_message;
    bool m_portClosed = false;
    std::optional<qint64> m_result;
};

// Starting and stopping core instances from the main thread.
class CoreBridge
{
public:
    // Starts a worker for the instance, waits until it is ready and sends it the configuration
    // text. Completes once the text has been handed over (not when the port is open). Returns the
    // worker, which lives until the instance stops; the pointer clears itself then. Throws
    // CoreLibraryError when the core library cannot be used.
    static QCoro::Task<QPointer<CoreWorker>> startCoreWorker(CoreEntry entry, quint16 runtimeId,
                                                             QByteArray configText);
    // Calls the stop entry point that pairs with the entry on this thread. Harmless when the
    // instance is not running; returns what the core returned. For the exit path, where nothing
    // else is left to run; the UI uses stopCoreAsync.
    static bool stopCore(CoreEntry entry, quint16 runtimeId);
    // The same stop, called on a thread of its own: the caller's event loop keeps running while
    // the core closes its connections. Completes with what the core returned. Throws
    // CoreLibraryError (before anything runs) when the core library cannot be used.
    static QCoro::Task<bool> stopCoreAsync(CoreEntry entry, quint16 runtimeId);

    // How much the core instances this process starts from now on write to standard error:
    // "info" (their texts as built) or "none" (qel-cli without --verbose: its output is its own
    // lines only). Any other text is ignored.
    static void setCoreLogLevel(const QString &level);
    // The text as it goes to the core: the loglevel line of its [General] section set to the
    // process's level. Unchanged while that level is "info".
    static QByteArray withCoreLogLevel(QByteArray configText);
};
