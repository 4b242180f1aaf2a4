/*
 * Records the first bytes that clients send to a loopback port and reads them as SOCKS5
 * handshakes, so a test can see which hosts and ports were asked for. With an upstream port the
 * tap also relays bytes both ways; with port 0 it records and never answers. Recording happens in
 * socket signals, so the event loop must run before connects() has anything to decode. MicroSocks
 * supplies a real proxy process, on a port found by unusedLoopbackPort().
 */
#include "socks_tap.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

SocksTap::SocksTap(quint16 upstreamPort, QObject *parent) : QObject(parent), m_upstreamPort(upstreamPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            // Handlers keep the index because a later append may move the list's elements.
            const qsizetype index = m_openings.size();
            m_openings.append(QByteArray());
            QPointer<QTcpSocket> upstream;
            if (m_upstreamPort) {
                // As a child of the client socket, the upstream socket is destroyed with it;
                // QPointer then reads as null.
                upstream = new QTcpSocket(client);
                upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
                connect(upstream, &QTcpSocket::readyRead, client,
                        [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            }
            connect(client, &QTcpSocket::readyRead, this, [this, client, upstream, index] {
                const QByteArray data = client->readAll();
                // The size is checked before appending, so an opening can reach 599 + 600 = 1199
                // bytes. Relaying is not capped.
                if (m_openings[index].size() < 600)
                    m_openings[index] += data.left(600);
                if (upstream)
                    upstream->write(data); // buffered until the upstream connection stands
            });
            connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
                if (upstream)
                    upstream->disconnectFromHost();
                client->deleteLater();
            });
        }
    });
}

// Yields one entry per connection in order of acceptance; an opening that doesn't parse keeps a
// default entry.
QList<SocksTap::Connect> SocksTap::connects() const
{
    QList<Connect> out;
    for (const QByteArray &b : m_openings) {
        Connect c;
        // Greeting: VER NMETHODS METHODS...; then VER CMD RSV ATYP ADDR PORT.
        if (b.size() >= 2 && b[0] == 5) {
            c.methods = static_cast<uchar>(b[1]);
            // The server's reply isn't recorded, so the request directly follows the greeting. For
            // 05 01 00 05 01 00 03 0B, r is 3, the length byte at 7 gives 11, the host fills 8 to
            // 18 and the port is at 19.
            const qsizetype r = 2 + c.methods;
            if (b.size() > r + 4 && b[r] == 5 && b[r + 1] == 1) {
                c.atyp = static_cast<uchar>(b[r + 3]);
                qsizetype p = r + 4;
                if (c.atyp == 3 && b.size() > p) {
                    const int len = static_cast<uchar>(b[p]);
                    c.host = b.mid(p + 1, len);
                    p += 1 + len;
                } else if (c.atyp == 1 && b.size() >= p + 4) {
                    c.host = QByteArray::number(static_cast<uchar>(b[p])) + '.'
                        + QByteArray::number(static_cast<uchar>(b[p + 1])) + '.'
                        + QByteArray::number(static_cast<uchar>(b[p + 2])) + '.'
                        + QByteArray::number(static_cast<uchar>(b[p + 3]));
                    p += 4;
                }
                // A host cut short leaves p past the end, so the port stays unset.
                if (b.size() >= p + 2)
                    c.port = (static_cast<uchar>(b[p]) << 8) | static_cast<uchar>(b[p + 1]);
            }
        }
        out.append(c);
    }
    return out;
}

// Port 0 lets the system choose; the probe releases the port on return so another process can bind
// it.
quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

MicroSocks::~MicroSocks()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate(); // by this child's PID
        if (!m_process.waitForFinished(3000)) {
            // Reached after three seconds without an exit.
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool MicroSocks::start()
{
    m_port = unusedLoopbackPort();
    m_process.start(QStringLiteral("microsocks"),
                    {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port)});
    if (!m_process.waitForStarted(5000))
        return false;
    // A started process may not be listening yet, so only an accepted connection counts as ready.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}
