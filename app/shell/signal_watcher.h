#pragma once

#include <QObject>

// Turns SIGINT/SIGTERM (console Ctrl+C and close on Windows) into a Qt signal delivered on the
// main thread, so the application can end through its normal exit sequence.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject *parent = nullptr);

signals:
    // signal: SIGINT or SIGTERM (a console event on Windows reads as SIGINT).
    void terminationRequested(int signal);
};
