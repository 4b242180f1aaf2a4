#pragma once

#include "platform/resume_events.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

// Whether the machine is on a network, and when it woke from sleep, while a tunnel is watched.
//
// Offline: the system's network information says so (Qt's backend, where one loads), or every
// interface but loopback has gone down or lost its addresses. A machine that had no outside
// interface when the watch started (a container on loopback) is judged by the backend alone.
// Woke: the wall clock moved much further than the monotonic clock between two readings.
// Resumed: the system says the machine resumed from sleep (Windows, where the monotonic clock
// counts through sleep and the clocks do not part).
class NetworkWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPollMs = 1000;
    // A wall-clock step at least this much larger than the time that passed is a wake-up.
    static constexpr qint64 kJumpMs = 10000;

    explicit NetworkWatch(QObject *parent = nullptr);

    void start();
    void stop();
    bool running() const { return m_timer.isActive(); }
    bool offline() const { return m_offline; }

    // Some interface other than loopback is up, running and has an address.
    static bool outsideInterfaceUp();
    // The wall clock read for wake-ups (milliseconds since the epoch); tests give their own.
    void setWallClock(std::function<qint64()> clock) { m_wallClock = std::move(clock); }
    // Where the system's word of a resume comes from while the watch runs; tests give their own.
    using ResumeSource = std::function<std::unique_ptr<ResumeEvents::Listener>(std::function<void()>)>;
    void setResumeSource(ResumeSource source) { m_resumeSource = std::move(source); }

signals:
    void offlineChanged(bool offline, const QString &why);
    void woke(qint64 jumpedMs);
    void resumed();

private:
    void poll();
    void setOffline(bool offline, const QString &why);

    QTimer m_timer;
    QElapsedTimer m_mono;
    qint64 m_lastWall = 0;
    qint64 m_lastMono = 0;
    bool m_hadInterface = false;
    bool m_interfaceOffline = false;
    bool m_backendOffline = false;
    bool m_offline = false;
    bool m_listening = false;
    std::function<qint64()> m_wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    ResumeSource m_resumeSource = &ResumeEvents::listen;
    std::unique_ptr<ResumeEvents::Listener> m_resume;
};
