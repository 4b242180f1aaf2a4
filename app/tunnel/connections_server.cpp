#include "connections_server.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "live_connections.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

ConnectionsServer::ConnectionsServer(quint16 runtimeId, QObject *parent) : QObject(parent), m_id(runtimeId) {}

ConnectionsServer::~ConnectionsServer() { stop(); }

QString ConnectionsServer::socketName()
{
    // One per profile: the store's folder names it.
    const QString dir = QFileInfo(SharedPreferencesUtil::getInstance().filePath()).absolutePath();
    return QStringLiteral("qel-connections-") +
           QString::fromLatin1(QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha256).toHex().left(20));
}

void ConnectionsServer::start()
{
    if (m_server)
        return;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a process that is gone; the tunnel lock says this process owns the tunnel.
    QLocalServer::removeServer(socketName());
    if (!m_server->listen(socketName())) {
        qCWarning(lcTunnel) << "connection list for qel-cli unavailable:" << m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *s = m_server->nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            s->write(LiveConnections::readCore(m_id));
            s->disconnectFromServer();
        }
    });
}

void ConnectionsServer::stop()
{
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}

std::optional<QByteArray> ConnectionsServer::ask(int timeoutMs)
{
    QLocalSocket s;
    s.connectToServer(socketName(), QIODevice::ReadOnly);
    if (!s.waitForConnected(timeoutMs))
        return std::nullopt;
    QByteArray all;
    while (s.state() == QLocalSocket::ConnectedState && s.waitForReadyRead(timeoutMs))
        all += s.readAll();
    all += s.readAll();
    return all;
}
