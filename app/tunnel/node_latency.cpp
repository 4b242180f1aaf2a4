/*
 * Measures how long nodes take to complete a TCP connection and TLS handshake. targetFor picks the
 * endpoint for the region, measure times one handshake, and measureAll spreads a list over a few
 * coroutines that share one index and write results at the position of their target. Nothing is
 * locked, so it all has to run on one thread with an event loop. An absent result means no usable
 * target or a failed handshake.
 */
#include "node_latency.h"

#include "backend/logging.h"
#include "server_entity.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <memory>
#include <vector>

#include <qcoro/qcorosignal.h>

namespace {

// The one moment a handshake ends: encrypted, an error, or the limit.
class HandshakeEnd : public QObject
{
    Q_OBJECT
signals:
    void reached();
};

} // namespace

namespace NodeLatency {

std::optional<Target> targetFor(const ServerEntity &node, bool inChina)
{
    const QString host = inChina ? node.host.value_or(QString()) : node.foreignHost;
    const QString portText = inChina ? node.port.value_or(QString()) : node.foreignPort;
    const QString sni = inChina ? node.sni : node.foreignSni;
    bool ok = false;
    // Parsed wider than a port so that the range check sees the real number: 70000 cast straight
    // to quint16 would pass as 4464.
    const uint port = portText.toUInt(&ok);
    if (host.isEmpty() || !ok || port == 0 || port > 65535)
        return std::nullopt;
    return Target{host, quint16(port), sni.isEmpty() ? host : sni};
}

QCoro::Task<std::optional<int>> measure(Target target, QSslConfiguration tls, int limitMs)
{
    auto socket = std::make_unique<QSslSocket>();
    // Set here whatever the caller's configuration says: a certificate that does not verify ends
    // in errorOccurred and gives no latency.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    // One signal ends the wait: encrypted, an error, or the limit.
    QTimer limit;
    limit.setSingleShot(true);
    HandshakeEnd done;
    QElapsedTimer clock;
    qint64 ms = -1;
    bool ended = false;
    bool encrypted = false;
    QString failure;
    // The first end counts; the coroutine goes on from the event loop, never from inside the
    // socket's own signal (it deletes the socket).
    const auto finish = [&](bool ok, const QString &why) {
        if (ended)
            return;
        ended = true;
        // Read at the end itself, so the queued wait for the event loop is not counted.
        ms = clock.elapsed();
        encrypted = ok;
        failure = why;
        QMetaObject::invokeMethod(&done, &HandshakeEnd::reached, Qt::QueuedConnection);
    };
    // done is the context of these connections and is destroyed before the timer and the socket,
    // so no late signal reaches finish with its locals gone.
    QObject::connect(socket.get(), &QSslSocket::encrypted, &done, [&] { finish(true, QString()); });
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &done,
                     [&] { finish(false, socket->errorString()); });
    QObject::connect(&limit, &QTimer::timeout, &done,
                     [&] { finish(false, QStringLiteral("no answer within the limit")); });
    clock.start();
    // The wait is set up before the timer and the connection start, so no end can come ahead of
    // it.
    auto finished = qCoro(&done, &HandshakeEnd::reached);
    limit.start(limitMs);
    socket->connectToHostEncrypted(target.host, target.port, target.sni);
    co_await std::move(finished);
    // abort may emit further socket signals; they must not come back into finish.
    QObject::disconnect(socket.get(), nullptr, &done, nullptr);
    socket->abort();
    // A busy event loop can deliver encrypted before an overdue timeout: with a limit of 3000, a
    // handshake seen at 3010 still counts as failed.
    if (!encrypted || ms > limitMs) {
        qCDebug(lcTunnel).noquote() << "latency" << target.host + u':' + QString::number(target.port) << "failed:" << failure;
        co_return std::nullopt;
    }
    co_return int(ms);
}

QCoro::Task<QList<std::optional<int>>> measureAll(QList<std::optional<Target>> targets, QSslConfiguration tls,
                                                  int concurrency, int limitMs)
{
    QList<std::optional<int>> results(targets.size());
    // Workers take the next target until none is left: never more than `concurrency` sockets.
    auto next = std::make_shared<qsizetype>(0);
    // The running coroutines reach their captures through this lambda object, so it must live
    // until all of them have been awaited.
    auto worker = [&targets, &results, next, tls, limitMs]() -> QCoro::Task<> {
        while (*next < targets.size()) {
            // The index is claimed before the co_await, so no two workers share a target. With
            // five targets and two workers, 0 and 1 start and whichever ends first takes 2.
            const qsizetype i = (*next)++;
            if (targets[i])
                results[i] = co_await measure(*targets[i], tls, limitMs);
        }
    };
    std::vector<QCoro::Task<>> running;
    // A task starts when it is created and runs to its first wait, so the workers overlap although
    // they are awaited in turn below. At least one is made, or a concurrency of 0 would measure
    // nothing.
    for (int w = 0; w < std::max(1, concurrency); ++w)
        running.push_back(worker());
    for (QCoro::Task<> &t : running)
        co_await std::move(t);
    co_return results;
}

QString label(const QVariant &ping)
{
    // Not measured yet shows as an empty label; a negative number stands for a failed measurement,
    // and 0 is a valid time.
    if (!ping.isValid() || ping.isNull())
        return {};
    const int ms = ping.toInt();
    return ms < 0 ? QStringLiteral("超时") : QString::number(ms) + QStringLiteral(" ms");
}

} // namespace NodeLatency

#include "node_latency.moc"
