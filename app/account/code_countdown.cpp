/*
 * Works out the number on a send button from the time passed on a clock, not by counting ticks.
 * beginSend() takes the button, then start(), sendFailed() or stop() settles it. tick() recomputes
 * the seconds and hands over to stop() at zero; set() announces changes.
 */
#include "code_countdown.h"

#include <QElapsedTimer>

namespace {

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Redraws several times a second, so that the shown second changes close to the clock's.
constexpr int kRedrawMs = 200;

} // namespace

CodeCountdown::CodeCountdown(QObject *parent) : QObject(parent), m_clock(monotonicMs)
{
    m_timer.setInterval(kRedrawMs);
    connect(&m_timer, &QTimer::timeout, this, &CodeCountdown::tick);
}

QString CodeCountdown::label() const
{
    return m_canSend ? QStringLiteral("发送验证码") : QString::number(m_counter);
}

void CodeCountdown::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(monotonicMs);
}

bool CodeCountdown::beginSend()
{
    if (!m_canSend || m_running)
        return false;
    set(kSeconds, false);
    return true;
}

void CodeCountdown::sendFailed()
{
    // A failure reported during a countdown must not free the button early.
    if (!m_running)
        set(kSeconds, true);
}

void CodeCountdown::start()
{
    m_startedMs = m_clock();
    m_running = true;
    m_timer.start(); // restarts: there is only ever this one timer
    set(kSeconds, false);
}

void CodeCountdown::tick()
{
    if (!m_running)
        return;
    const qint64 elapsed = m_clock() - m_startedMs;
    // Whole seconds, rounded down: 999 ms leave 60, 1000 ms leave 59, 60000 ms leave 0 and end it.
    // A clock that went backwards counts as no time passed.
    const qint64 left = kSeconds - (elapsed < 0 ? 0 : elapsed / 1000);
    if (left <= 0) {
        stop();
        return;
    }
    set(int(left), false);
}

void CodeCountdown::stop()
{
    m_timer.stop();
    m_running = false;
    set(kSeconds, true);
}

void CodeCountdown::set(int counter, bool canSend)
{
    if (m_counter == counter && m_canSend == canSend)
        return;
    m_counter = counter;
    m_canSend = canSend;
    emit changed();
}
