#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

struct ServerEntity;

// How long a node takes to answer: the time of a TCP connect plus a TLS handshake (with the
// node's TLS name, certificate verified) to the address the controller would use. Nothing is
// sent after the handshake: no password, no request.
namespace NodeLatency {

constexpr int kLimitMs = 3000;
constexpr int kConcurrency = 6;
// The record's ping for a node that did not answer within the limit.
constexpr int kNoAnswer = -1;

struct Target
{
    QString host;
    quint16 port = 0;
    QString sni;
};

// The mainland or the overseas address of the node by the stored region flag, as a connect
// would choose it; none when that address or port is missing or not a port number.
std::optional<Target> targetFor(const ServerEntity &node, bool inChina);

// One handshake; its milliseconds, or none when it failed or took longer than limitMs.
QCoro::Task<std::optional<int>> measure(Target target, QSslConfiguration tls, int limitMs = kLimitMs);

// Every target, at most `concurrency` at a time; results in the same order (none for a missing
// target). Ends within about limitMs per round of `concurrency`.
QCoro::Task<QList<std::optional<int>>> measureAll(QList<std::optional<Target>> targets, QSslConfiguration tls,
                                                  int concurrency = kConcurrency, int limitMs = kLimitMs);

// What the node sheet and qel-cli show for a record's ping: "N ms", "超时", or "" (not measured).
QString label(const QVariant &ping);

} // namespace NodeLatency
