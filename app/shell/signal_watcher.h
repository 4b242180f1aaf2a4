#pragma once

#include <QObject>

// Turns the requests to end the process (SIGINT/SIGTERM; on Windows the console's Ctrl+C, close,
// log-off and shut-down) into a Qt signal delivered on the main thread, so the application can
// end through its normal exit sequence.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

signals:
    // signal: SIGINT or SIGTERM (on Windows Ctrl+C/Ctrl+Break read as SIGINT, the others as SIGTERM).
    void terminationRequested(int signal);
};
