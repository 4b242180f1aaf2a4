#pragma once

#include <QString>
#include <QtGlobal>

// Decides, from the core's dial figures and the traffic, whether a connected tunnel still works
// and when the node should be checked by hand. Pure bookkeeping: the controller feeds it once a
// second and acts on its verdicts.
class HealthWatch
{
public:
    // Failed dials through the node, with no successful one in between, that count as a dead
    // node once the last success (or the start) is at least kNoSuccessMs old.
    static constexpr quint32 kFailedDials = 3;
    static constexpr qint64 kNoSuccessMs = 5000;
    // A new failed dial gets the node checked (TCP + TLS handshake) at once, at most every
    // kDialCheckMs; a dial failure confirmed by a check that fails counts as dead.
    static constexpr qint64 kDialCheckMs = 2000;
    // Without traffic for this long the node is checked, at most this often; a failed check is
    // repeated after kRecheckMs, and two failed in a row count as dead.
    static constexpr qint64 kIdleMs = 30000;
    static constexpr qint64 kRecheckMs = 5000;
    static constexpr int kFailedChecks = 2;

    struct Sample
    {
        quint64 dialsOk = 0;
        quint64 dialsFailed = 0;
        quint32 failedSinceOk = 0;
        qint64 msSinceOk = -1; // -1: none yet
        qint64 msSinceStart = 0;
        quint64 bytes = 0; // up plus down
    };

    enum class Verdict { Healthy, Check, Failing };

    // A fresh tunnel: nothing seen yet, the idle clock starting at nowMs.
    void reset(qint64 nowMs);
    // One reading of the figures at nowMs (a monotonic clock).
    Verdict observe(const Sample &s, qint64 nowMs);
    // The outcome of a check that observe asked for.
    Verdict checked(bool answered, qint64 nowMs);
    // Why the last Failing verdict was given, for the log.
    QString reason() const { return m_reason; }

private:
    bool m_seen = false;
    quint64 m_dials = 0;
    quint64 m_bytes = 0;
    qint64 m_lastActivity = 0;
    qint64 m_lastCheck = -1;
    int m_failedChecks = 0;
    quint32 m_failedSinceOk = 0;   // as of the last reading
    quint32 m_failedAtCheck = 0;   // failed dials already looked into by a check
    bool m_checkingDials = false;  // the check asked for is about failed dials
    QString m_reason;
};

// The waits between reconnection attempts: 1, 2, 4, 8, 16, then 30 s each (in ms).
int reconnectBackoffMs(int attempt);
