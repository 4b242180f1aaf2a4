#pragma once

#include "shell_services.h"

// The shell's services backed by the real models: the five shared models, the relay, the session
// refresh, the core stops of the exit sequence and the base address.
class AppServices : public ShellServices
{
public:
    void createSharedModels(QQmlEngine *engine, QObject *owner) override;
    void startRelay() override;
    QCoro::Task<> refreshSession() override;
    QCoro::Task<> stopTunnelCore() override;
    QCoro::Task<> stopRelayCore() override;
    QCoro::Task<> waitForCoresEnded(int boundMs) override;
    void setBaseUrl(const QString &url) override;
    bool isLogin() const override;
};
