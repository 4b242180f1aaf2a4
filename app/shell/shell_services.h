#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

class QObject;
class QQmlEngine;

// What the shell asks of the tunnel and account parts: creating the shared models, the relay,
// the session refresh, stopping the cores and setting the backend base address. The shell calls
// these at the moments the start-up, the start screen and the exit sequence require; the
// application installs the real implementation with Application::setServices() before the UI
// loads. The base class does none of this work: every operation only logs that nothing is wired,
// so a shell without services starts, shows its screens and ends cleanly, but never connects.
class ShellServices
{
public:
    virtual ~ShellServices() = default;

    // Once, when the start screen is created: create AppModel, MyIpModel, ServerModel, UserModel
    // and UpgradeModel, owned by `owner` (lives until the program ends), and make them visible
    // to the screens of `engine`.
    virtual void createSharedModels(QQmlEngine *engine, QObject *owner);
    // Once, when the start screen is first shown: start the relay tunnel (core instance 668).
    // The shell does not wait for it.
    virtual void startRelay();
    // Once, after the shared models exist: refresh the sign-in state from the store. Writes
    // QEL_PRIVATE_STATE = true as part of it.
    virtual QCoro::Task<> refreshSession();
    // Exit sequence, in this order: stop the user's tunnel core (666), then the relay core (668).
    virtual QCoro::Task<> stopTunnelCore();
    virtual QCoro::Task<> stopRelayCore();
    // Then, before the tray icon and the window go: wait until both cores have ended, at most
    // boundMs. Services that cannot tell pause the whole bound.
    virtual QCoro::Task<> waitForCoresEnded(int boundMs);
    // Start-up: make `url` the API base address (empty means none yet).
    virtual void setBaseUrl(const QString &url);
    // The sign-in state the guards test (UserModel.isLogin).
    virtual bool isLogin() const;
};
