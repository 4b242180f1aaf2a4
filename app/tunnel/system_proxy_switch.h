#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <qcoro/qcorotask.h>

#include "platform/login_entries.h"
#include "platform/system_proxy.h"

// Points the desktop's proxy at the tunnel while it is up, when the user wants that, and puts
// back exactly what was there before: on disconnect, at exit, and at the next start when the
// program ended without doing so. What was there is kept in the store before anything changes,
// and a restore entry (a command the desktop runs at the next login: qel-cli restore-proxy) is
// written before the desktop is pointed at the port, so a crash or a power cut is put right at
// the next login even when the client is not started again. What another program sets meanwhile
// is noticed, reported once (changedElsewhere) and left as it is: only a desktop that still
// points at the tunnel is put back.
// Operations run one at a time, each on a thread of its own (they start short commands).
class SystemProxySwitch : public QObject
{
    Q_OBJECT
public:
    // The user's choice: on unless stored off.
    static const QString kPreferenceKey;
    // What the desktop held before the tunnel took it (empty: nothing to put back).
    static const QString kSavedKey;

    SystemProxySwitch(std::unique_ptr<SystemProxy> platform, QObject *parent = nullptr,
                      std::unique_ptr<LoginEntries> entries = {});
    ~SystemProxySwitch() override;

    // At start: puts back what a run that ended without restoring left in the store.
    QCoro::Task<> restoreLeftover();
    // The tunnel is up on host:port: when the preference is on, saves what is there and points
    // the desktop at the port. Failures are logged; the tunnel stays up either way.
    QCoro::Task<> engage(QString host, quint16 port);
    // The tunnel is going down: puts back what engage saved, then forgets it. Returns once
    // applications no longer use the port; what is left of the setting may be put back after
    // that, before any other operation of the switch (releaseNow included) runs.
    QCoro::Task<> release();
    // Waits until no operation runs (tests, and callers that need the whole setting back).
    QCoro::Task<> settled() { return waitTurn(); }
    // The exit path: the same as release, on this thread, at once.
    void releaseNow();

    bool engaged() const { return !m_saved.isEmpty(); }

    // The stored form: what capture returned, plus where the desktop was pointed ("tunnel",
    // "host:port"). Reads the latter back (the tunnel's own address when an older run stored
    // none) and returns the capture alone.
    static QJsonObject storedForm(const QJsonObject &capture, const QString &host, quint16 port);
    static QJsonObject captureOf(const QJsonObject &stored, QString *host, quint16 *port);
    // What the user is told once when changedElsewhere() comes.
    static QString changedElsewhereText() { return QStringLiteral("系统代理已被其他程序修改"); }
    // How often the desktop's setting is read while no change notification exists (Linux).
    static constexpr int kWatchIntervalMs = 1000;

signals:
    // Another program (or the user) pointed the desktop elsewhere while the tunnel was up. Sent
    // once per connection; the new setting is left as it is, at disconnect too.
    void changedElsewhere();

private:
    bool writeRestoreEntry(QString *why);
    void removeRestoreEntry();
    void startWatch(QJsonObject watched);
    void stopWatch();
    QCoro::Task<QJsonObject> stillOurs(QJsonObject saved);
    QCoro::Task<> waitTurn();
    QCoro::Task<bool> offThread(std::function<bool()> work);
    // `ours`: the part of the saved setting still to put back, when already read.
    QCoro::Task<> restoreSaved(const char *when, std::optional<QJsonObject> ours);
    QCoro::Task<> restoreRest(QJsonObject rest, std::shared_ptr<void> turn);
    void forgetSaved();

    std::unique_ptr<SystemProxy> m_platform;
    std::unique_ptr<LoginEntries> m_entries;
    QJsonObject m_saved;
    QString m_host;
    quint16 m_port = 0;
    std::shared_ptr<SystemProxy::ChangeWaiter> m_waiter;
    std::thread m_watch;
    quint64 m_watchGeneration = 0;
    quint64 m_exitEpoch = 0; // counts releaseNow calls
    bool m_changedElsewhere = false; // since the connect; a reconnection does not set ours again
    bool m_busy = false;
    QPointer<QThread> m_thread;
};
