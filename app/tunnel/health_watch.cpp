/*
 * Turns successive readings of the core's counters into verdicts. A Check verdict from observe
 * obliges the caller to test the node and pass the outcome to checked, which stamps the time that
 * spaces later checks. Both must be given times from the clock used for reset.
 */
#include "health_watch.h"

void HealthWatch::reset(qint64 nowMs)
{
    *this = HealthWatch();
    m_lastActivity = nowMs;
}

HealthWatch::Verdict HealthWatch::observe(const Sample &s, qint64 nowMs)
{
    const quint64 dials = s.dialsOk + s.dialsFailed;
    // The first reading is only a baseline: the idle clock keeps the start that reset gave it.
    if (!m_seen || dials != m_dials || s.bytes != m_bytes) {
        if (m_seen)
            m_lastActivity = nowMs;
        m_seen = true;
        m_dials = dials;
        m_bytes = s.bytes;
    }
    // The core's failure count starts over after a success. If m_failedAtCheck stayed at 2, say,
    // the next first failure (1 > 2) would not ask for a check.
    if (s.dialsOk > 0 && s.failedSinceOk == 0) {
        m_failedChecks = 0; // traffic got through: the node answers
        m_failedAtCheck = 0;
    }
    m_failedSinceOk = s.failedSinceOk;
    // Before any success, the time since the start stands in for it.
    const qint64 quietFor = s.msSinceOk >= 0 ? s.msSinceOk : s.msSinceStart;
    if (s.failedSinceOk >= kFailedDials && quietFor >= kNoSuccessMs) {
        m_reason = QStringLiteral("failed dials through the node: %1, none succeeded for %2 s")
                       .arg(s.failedSinceOk)
                       .arg(quietFor / 1000);
        return Verdict::Failing;
    }
    if (s.failedSinceOk > m_failedAtCheck && (m_lastCheck < 0 || nowMs - m_lastCheck >= kDialCheckMs)) {
        m_checkingDials = true;
        return Verdict::Check;
    }
    m_checkingDials = false;
    // After a missed check the shorter kRecheckMs applies instead of the idle wait.
    if (m_failedChecks > 0)
        return m_lastCheck >= 0 && nowMs - m_lastCheck >= kRecheckMs ? Verdict::Check : Verdict::Healthy;
    const bool idle = nowMs - m_lastActivity >= kIdleMs;
    const bool due = m_lastCheck < 0 || nowMs - m_lastCheck >= kIdleMs;
    return idle && due ? Verdict::Check : Verdict::Healthy;
}

HealthWatch::Verdict HealthWatch::checked(bool answered, qint64 nowMs)
{
    m_lastCheck = nowMs;
    const bool aboutDials = m_checkingDials;
    m_checkingDials = false;
    m_failedAtCheck = m_failedSinceOk;
    if (answered) {
        m_failedChecks = 0;
        return Verdict::Healthy;
    }
    // Failed dials already point at the node, so one missed check is enough here.
    if (aboutDials) {
        m_reason = QStringLiteral("failed dials through the node: %1, and the node did not answer a check "
                                  "(TCP + TLS handshake)")
                       .arg(m_failedSinceOk);
        return Verdict::Failing;
    }
    if (++m_failedChecks < kFailedChecks)
        return Verdict::Healthy;
    m_reason = QStringLiteral("the node did not answer %1 checks (TCP + TLS handshake) in a row").arg(m_failedChecks);
    return Verdict::Failing;
}

int reconnectBackoffMs(int attempt)
{
    if (attempt < 0)
        attempt = 0;
    // Attempt 4 gives 1000 << 4 = 16000; attempt 5 would give 32000, so the cap starts there and
    // also keeps the shift from overflowing.
    return attempt >= 5 ? 30000 : 1000 << attempt;
}
