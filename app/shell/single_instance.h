#pragma once

#include <QLockFile>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

// One window per profile. The first `qel` on a profile holds a lock file there and listens on a
// local socket named after the profile's path; a later one finds the lock taken, asks the first
// through that socket to bring its window to the front, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QString profileDir, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the profile's window (it now listens); false when another one
    // is. Never waits on the other process.
    bool claim();
    // Asks the running window to come to the front. True when it said it did.
    bool askRunningToRaise(int timeoutMs = 5000);

    // The socket name for a profile directory (the same in every process of this user).
    static QString serverName(const QString &profileDir);

signals:
    // Another start on this profile asked for the window.
    void raiseRequested();

private:
    QString m_dir;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};
