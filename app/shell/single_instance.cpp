#include "single_instance.h"

#include "backend/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>
#include <QLocalSocket>
#include <QSet>
#include <QThread>

namespace {

// The newline is part of each message: both sides wait for a complete line and compare it whole.
const QByteArray kRaise = QByteArrayLiteral("raise\n");
const QByteArray kRaised = QByteArrayLiteral("raised\n");

// The lock files this process holds (through any SingleInstance): only those name this process
// rightly.
QSet<QString> &heldHere()
{
    static QSet<QString> held;
    return held;
}

} // namespace

SingleInstance::SingleInstance(QString profileDir, QObject *parent)
    : QObject(parent), m_dir(std::move(profileDir))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // A request may arrive in pieces; an incomplete line stays buffered until the next
                // readyRead.
                if (!peer->canReadLine())
                    return;
                if (peer->readLine() == kRaise) {
                    qCInfo(lcShell) << "another start on this profile asked for the window";
                    emit raiseRequested();
                    peer->write(kRaised);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::~SingleInstance()
{
    m_server.close();
    if (m_lock && m_lock->isLocked())
        heldHere().remove(QFileInfo(m_lock->fileName()).absoluteFilePath());
}

QString SingleInstance::serverName(const QString &profileDir)
{
    // Hashing gives a name of fixed length, "qel-" plus 24 hex digits, whatever the path. A
    // relative and an absolute spelling of one directory agree, but symbolic links are not
    // resolved.
    const QByteArray path = QDir(profileDir).absolutePath().toUtf8();
    return QStringLiteral("qel-") +
           QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(24));
}

bool SingleInstance::claim()
{
    QDir().mkpath(m_dir);
    m_lock = std::make_unique<QLockFile>(QDir(m_dir).filePath(QStringLiteral("window.lock")));
    // Held for the whole run; a lock left by a process that is gone is taken over.
    m_lock->setStaleLockTime(0);
    const QString lockPath = QFileInfo(m_lock->fileName()).absoluteFilePath();
    if (!m_lock->tryLock(0)) {
        // Qt never counts a lock naming this process's own PID as stale, but one this process
        // does not hold was left by an earlier one whose PID has come round again (after a
        // crash, or a Wine session ended, PIDs start over).
        qint64 pid = 0;
        QString host, app;
        const bool ours = m_lock->error() == QLockFile::LockFailedError && m_lock->getLockInfo(&pid, &host, &app) &&
                          pid == QCoreApplication::applicationPid() &&
                          (host.isEmpty() || host == QSysInfo::machineHostName()) && !heldHere().contains(lockPath);
        if (!ours)
            return false;
        qCInfo(lcShell) << "the window lock names this process but was left by an earlier one: taken over";
        if (!m_lock->removeStaleLockFile() || !m_lock->tryLock(0))
            return false;
    }
    heldHere().insert(lockPath);
    const QString name = serverName(m_dir);
    // A socket file a crashed window left behind is ours to replace: the lock says no window runs.
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name))
        qCWarning(lcShell) << "a second start cannot reach this window:" << m_server.errorString();
    return true;
}

bool SingleInstance::askRunningToRaise(int timeoutMs)
{
    const QString name = serverName(m_dir);
    QElapsedTimer t;
    t.start();
    // The running window may still be starting: it holds the lock before it listens.
    while (t.elapsed() < timeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(name);
        // One attempt can block for a second, so the total wait may run somewhat past timeoutMs.
        if (socket.waitForConnected(1000)) {
            socket.write(kRaise);
            socket.flush();
            // The lower bound of 1 matters because a negative timeout means waiting forever: at
            // 5200 ms of 5000 this passes 1, not -200.
            while (!socket.canReadLine() && socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - t.elapsed()))))
                ;
            return socket.canReadLine() && socket.readLine() == kRaised;
        }
        QThread::msleep(100);
    }
    return false;
}
