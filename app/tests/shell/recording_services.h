#pragma once

#include "shell/shell_services.h"

#include <QElapsedTimer>
#include <QStringList>

// Stands in for the tunnel and account parts: records which shell service was asked for, in
// order, with the time since it was made.
class RecordingServices : public ShellServices
{
public:
    RecordingServices(QStringList *calls, bool *signedIn = nullptr)
        : m_calls(calls), m_signedIn(signedIn)
    {
        m_clock.start();
    }

    void createSharedModels(QQmlEngine *, QObject *) override { record("models"); }
    void startRelay() override { record("relay"); }
    QCoro::Task<> refreshSession() override
    {
        record("session");
        co_return;
    }
    QCoro::Task<> stopTunnelCore() override
    {
        record("stop666");
        co_return;
    }
    QCoro::Task<> stopRelayCore() override
    {
        record("stop668");
        co_return;
    }
    void setBaseUrl(const QString &url) override { record("base:" + url); }
    bool isLogin() const override { return m_signedIn && *m_signedIn; }

private:
    void record(const QString &what) { m_calls->append(what); }
    QStringList *m_calls;
    bool *m_signedIn;
    QElapsedTimer m_clock;
};
