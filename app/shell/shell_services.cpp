/*
 * Placeholder behaviour for the shell's service hooks: most operations log and finish at once, so
 * callers can await or call them in the usual order without any service installed.
 */
#include "shell_services.h"

#include "backend/logging.h"
#include "backend/sleep.h"

void ShellServices::createSharedModels(QQmlEngine *, QObject *)
{
    qCDebug(lcShell) << "shell services not wired: no shared models";
}

void ShellServices::startRelay()
{
    qCDebug(lcShell) << "shell services not wired: relay not started";
}

QCoro::Task<> ShellServices::refreshSession()
{
    qCDebug(lcShell) << "shell services not wired: session not refreshed";
    // Makes the body a coroutine, so awaiting callers get a task that finishes without suspending.
    co_return;
}

QCoro::Task<> ShellServices::stopTunnelCore()
{
    qCDebug(lcShell) << "shell services not wired: no tunnel core to stop";
    co_return;
}

QCoro::Task<> ShellServices::stopRelayCore()
{
    qCDebug(lcShell) << "shell services not wired: no relay core to stop";
    co_return;
}

QCoro::Task<> ShellServices::waitForCoresEnded(int boundMs)
{
    co_await qel::sleepMs(boundMs);
}

void ShellServices::setBaseUrl(const QString &)
{
    qCDebug(lcShell) << "shell services not wired: base address not applied";
}

bool ShellServices::isLogin() const
{
    // With this answer SignInGuards sends each guarded action to the login screen.
    return false;
}
