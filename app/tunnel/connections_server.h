#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;

// Hands the tunnel's live connections to qel-cli: while this process runs the tunnel, a local
// socket of this profile (reachable by this user only) answers each connection with the
// core's list and closes. The list never leaves the machine or goes to disk.
class ConnectionsServer : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionsServer(quint16 runtimeId, QObject *parent = nullptr);
    ~ConnectionsServer() override;
    void start();
    void stop();

    // The socket name of this profile's tunnel.
    static QString socketName();
    // What the process running this profile's tunnel answers; none when no tunnel runs.
    static std::optional<QByteArray> ask(int timeoutMs = 2000);

private:
    quint16 m_id;
    QLocalServer *m_server = nullptr;
};
