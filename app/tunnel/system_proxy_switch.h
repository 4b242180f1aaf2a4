#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class SystemProxy;

// Points the desktop's proxy at the tunnel while it is up, when the user wants that, and puts
// back exactly what was there before: on disconnect, at exit, and at the next start when the
// program ended without doing so. What was there is kept in the store before anything changes.
// Operations run one at a time, each on a thread of its own (they start short commands).
class SystemProxySwitch : public QObject
{
    Q_OBJECT
public:
    // The user's choice: on unless stored off.
    static const QString kPreferenceKey;
    // What the desktop held before the tunnel took it (empty: nothing to put back).
    static const QString kSavedKey;

    SystemProxySwitch(std::unique_ptr<SystemProxy> platform, QObject *parent = nullptr);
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

private:
    QCoro::Task<> waitTurn();
    QCoro::Task<bool> offThread(std::function<bool()> work);
    QCoro::Task<> restoreSaved(const char *when);
    QCoro::Task<> restoreRest(QJsonObject rest, std::shared_ptr<void> turn);
    void forgetSaved();

    std::unique_ptr<SystemProxy> m_platform;
    QJsonObject m_saved;
    bool m_busy = false;
    QPointer<QThread> m_thread;
};
