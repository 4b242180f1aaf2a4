#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The whole local stack for end-to-end tests: the devserver and the real trojan peers of its
// nodes and relay (testing/devstack/serve-stack.sh), stopped by PID when the fixture goes.
class LocalStack
{
public:
    LocalStack() = default;
    ~LocalStack() { stop(); }
    LocalStack(const LocalStack &) = delete;
    LocalStack &operator=(const LocalStack &) = delete;

    // mainland: the what-is-my-IP answer lies in the mainland list.
    bool start(bool mainland = false, int timeoutMs = 60000);
    void stop();
    QString errorString() const { return m_error; }

    QString baseUrl() const { return m_base; }     // the devserver's main origin
    QString configPath() const { return m_config; } // client profile for AppSettings::load
    QString caBundle() const { return m_caBundle; } // system CAs plus the stack's CA
    QString dir() const { return m_dir.path(); }
    // Everything the stack's peers logged so far (to see what went through them).
    QString peerLogs() const;
    // Stops the TLS node's server (the first node's peer), or starts it again on its port;
    // true once its port is closed, or accepting again.
    bool stopNode();
    bool startNode();
    quint16 nodePort() const { return m_nodePort; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool signalAndWait(int signal, const QByteArray &answer);
    QString m_base, m_config, m_caBundle, m_error;
    quint16 m_nodePort = 0;
};
