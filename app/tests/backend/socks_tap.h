#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QTcpServer>

// A loopback listener placed in front of a real SOCKS5 server (microsocks): it passes every
// byte through unchanged and keeps the opening bytes of each connection, so a test can see the
// greeting and the CONNECT request that the client sent.
class SocksTap : public QObject
{
    Q_OBJECT
public:
    // upstreamPort 0: accept and record, forward nothing.
    explicit SocksTap(quint16 upstreamPort, QObject *parent = nullptr);
    quint16 port() const { return m_server.serverPort(); }

    struct Connect {
        int methods = -1;   // number of methods offered in the greeting
        int atyp = -1;      // address type of the CONNECT request (1 IPv4, 3 name, 4 IPv6)
        QByteArray host;    // the name or the dotted address
        int port = -1;
    };
    int connectionCount() const { return m_openings.size(); }
    // The CONNECT of every connection seen so far, parsed from its opening bytes.
    QList<Connect> connects() const;

private:
    QTcpServer m_server;
    quint16 m_upstreamPort;
    QList<QByteArray> m_openings;
};

// microsocks on a free loopback port, stopped by its PID when this goes away.
class MicroSocks
{
public:
    ~MicroSocks();
    bool start();
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// A loopback port nothing listens on (bound, read and released).
quint16 unusedLoopbackPort();
