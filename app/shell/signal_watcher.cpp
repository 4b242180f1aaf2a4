#include "signal_watcher.h"

#include "platform/termination_requests.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    // The request arrives on a thread of the platform's; the watcher is looked at only on the
    // application's thread, where it lives and dies.
    QPointer<SignalWatcher> self(this);
    TerminationRequests::install([self](int signal) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, signal] {
                if (self)
                    emit self->terminationRequested(signal);
            },
            Qt::QueuedConnection);
    });
}

SignalWatcher::~SignalWatcher()
{
    TerminationRequests::install({});
}
