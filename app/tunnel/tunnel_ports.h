#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

// Everything the connection controller does to the world outside itself, behind one interface:
// the profile's tunnel lock, the backend's node answer, the relay, the tunnel's core, the
// desktop's proxy setting, the node's health and the clock. The running program uses the real
// forms (AppModel's own); the interleaving tests give fakes with random delays and failures on a
// simulated clock, so the controller's ordering can be checked under many schedules.
//
// Every task may take any time; the controller never runs two of them at once for one port
// except where said.
class TunnelPorts
{
public:
    virtual ~TunnelPorts() = default;

    // The profile's tunnel lock: one process runs the tunnel. False when another holds it.
    virtual bool takeLock() = 0;
    virtual void dropLock() = 0;

    // Automatic reconnection wanted (read at each connect).
    virtual QCoro::Task<bool> autoReconnect() = 0;
    // Asks the backend for the node chosen by the controller's node chooser and builds the
    // configuration a start would use. A ConnectResult refusal code, or nothing when ready.
    // `firstConnect`: a user's connect (stores the start time), not a reconnection attempt.
    virtual QCoro::Task<std::optional<int>> prepare(bool firstConnect) = 0;
    // The node answers its TCP + TLS handshake.
    virtual QCoro::Task<bool> nodeAnswers() = 0;
    // A reconnection moves to another node: true when one was chosen and stored.
    virtual QCoro::Task<bool> failOver() = 0;

    // The relay (core instance 668). Both raise on failure.
    virtual QCoro::Task<> startRelay() = 0;
    virtual QCoro::Task<> stopRelay() = 0;

    // Starts the tunnel's core with the configuration prepare built; true once it listens on the
    // tunnel's port, false when it ended or refused (then nothing of it runs). Raises when the
    // core library cannot be used.
    virtual QCoro::Task<bool> startCore() = 0;
    // Stops the tunnel's core and waits (bounded) for it to end; harmless when none runs.
    virtual QCoro::Task<> stopCore() = 0;
    // The same at once, on this thread (the exit deadline).
    virtual void stopCoreNow() = 0;
    virtual void stopRelayNow() = 0;
    // After a user's connect: the optional test that traffic flows through the tunnel
    // (QEL_NET_TEST); a ConnectResult code.
    virtual QCoro::Task<int> netTest() = 0;

    // The desktop's proxy: pointed at the tunnel's port, and put back.
    virtual QCoro::Task<> engageDesktop() = 0;
    virtual QCoro::Task<> releaseDesktop() = 0;
    virtual void releaseDesktopNow() = 0;

    // The tunnel is up (figures and watching start) or down (they stop).
    virtual void tunnelUp(bool up) = 0;
    // Moves the stored start time on by the seconds spent reconnecting since `pausedAt`.
    virtual QCoro::Task<> resumeTimer(qint64 pausedAt) = 0;

    // The clock: runs `fire` once after ms (on this thread); returns an id for cancelTimer.
    virtual quint64 startTimer(int ms, std::function<void()> fire) = 0;
    virtual void cancelTimer(quint64 id) = 0;
    // Seconds since the epoch (for the start time).
    virtual qint64 nowSecs() = 0;
};
