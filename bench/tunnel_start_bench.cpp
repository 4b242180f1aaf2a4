// How long the tunnel takes to start with the configuration of a mainland smart-mode connect:
// the whole built-in mainland list, the domain lists and keywords, as the controller builds it.
// Prints the text's size, then the median and worst time from the start call to an open
// SOCKS5 port, over several runs.
#include "tunnel/core_worker.h"
#include "tunnel/fenwor_ffi/config_builder.h"
#include "tunnel/routing_lists.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>

#include <qcoro/qcorotask.h>

namespace {

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TunnelInputs in;
    in.address = QStringLiteral("203.0.113.9");
    in.port = QStringLiteral("2053");
    in.sni = QStringLiteral("node.example");
    in.password = QStringLiteral("bench-password");
    in.mainlandRules = true;
    in.cidrList = RoutingLists::builtinIpcn();
    in.cnDomains = RoutingLists::builtinCnDomains().split(QLatin1Char(';'));
    in.cnKeywords = RoutingLists::builtinCnDomainKeys().split(QLatin1Char(';'));
    in.myIpDomains = {QStringLiteral("ipinfo.io"), QStringLiteral("ifconfig.me")};
    in.osDomains = RoutingLists::builtinOsDomains().split(QLatin1Char(';'));
    in.osKeywords = RoutingLists::builtinOsDomainKeys().split(QLatin1Char(';'));
    in.wsPath = QStringLiteral("/7c04e1b9d52fa38e6b10c9d74a2e5f06");

    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    QList<double> ms;
    qsizetype textSize = 0;
    for (int i = 0; i < runs; ++i) {
        Config config = buildTunnelConfig(in);
        const quint16 port = freePort();
        config.general->socksPort = port;
        const QByteArray text = config.toString().toUtf8();
        textSize = text.size();
        QElapsedTimer t;
        t.start();
        QCoro::waitFor(CoreBridge::startCoreWorker(CoreEntry::ProxyStart, 1000 + i, text));
        bool open = false;
        while (!open && t.elapsed() < 10000) {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), port);
            open = s.waitForConnected(50);
            if (!open)
                QThread::usleep(200);
        }
        ms.append(t.nsecsElapsed() / 1e6);
        CoreBridge::stopCore(CoreEntry::ProxyStart, quint16(1000 + i));
        if (!open) {
            std::fprintf(stderr, "the core did not open its port\n");
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("mainland smart-mode tunnel text: %lld bytes, %lld rules\n", (long long)textSize,
                (long long)buildTunnelConfig(in).rules->size());
    std::printf("start to open SOCKS5 port over %d runs: median %.1f ms, worst %.1f ms\n", runs,
                ms.at(ms.size() / 2), ms.last());
    return 0;
}
