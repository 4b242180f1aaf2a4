#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>

// The send button of a verification code: "发送验证码" while a code may be asked for, the seconds
// left while a countdown runs. A countdown starts at 60 when a code was sent, shows 59 ... 1 and
// ends 60 seconds after it started. The seconds come from a clock (monotonic milliseconds; tests
// inject their own) and one timer only redraws: a new countdown replaces the running one, and a
// late or missed tick never stretches it.
class CodeCountdown : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int counter READ counter NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
public:
    static constexpr int kSeconds = 60;
    using Clock = std::function<qint64()>;

    explicit CodeCountdown(QObject *parent = nullptr);

    int counter() const { return m_counter; }
    bool canSend() const { return m_canSend; }
    QString label() const;
    bool running() const { return m_running; }

    void setClock(Clock clock);

    // A code request may start only when nothing is sent and no countdown runs; then the button
    // is taken (canSend false) until the request ends. False when a request must not start.
    bool beginSend();
    // The request ended without a code: the button offers "发送验证码" again.
    void sendFailed();
    // The code was sent: a countdown from 60 starts now, replacing any that runs.
    void start();
    // Brings the counter up to the clock; the timer calls it, tests may too.
    void tick();
    // Stops the countdown and frees the button (the screen closes).
    void stop();

signals:
    void changed();

private:
    void set(int counter, bool canSend);

    Clock m_clock;
    QTimer m_timer;
    qint64 m_startedMs = 0;
    int m_counter = kSeconds;
    bool m_canSend = true;
    bool m_running = false;
};
