#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the real qel-devserver (from $QEL_BUILD_BIN) on free ports in a temporary state
// directory, for tests of the app against it. The admin helpers talk to the server directly
// (trusting only its CA) and wait for the answer in a local event loop.
class DevServerProcess
{
public:
    DevServerProcess();
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess &) = delete;
    DevServerProcess &operator=(const DevServerProcess &) = delete;

    // Starts the server and waits for its "listening" line. False with errorString() set when
    // it did not come up within timeoutMs.
    bool start(const QStringList &extraArgs = {}, int timeoutMs = 20000);
    // Stops the server by its PID (terminate, then kill). Also done by the destructor.
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    QString errorString() const { return m_error; }

    // The main origin, "https://127.0.0.1:PORT".
    QString baseUrl() const { return m_base; }
    // The three base addresses the client profile names ("main" and "mainland" are the same).
    QString origin(const QString &name) const;
    int port(const QString &name) const;
    QString stateDir() const { return m_dir.path(); }
    QString caPath() const;
    // client-config.json: a settings file for AppSettings::load that points the app here.
    QString clientConfigPath() const;
    QJsonObject clientConfig() const;

    // One admin call; the parsed JSON answer (an empty object when there was none).
    QJsonObject admin(const QByteArray &method, const QString &path, const QJsonObject &body = {});
    // Adds a fault (see the devserver's admin interface) and returns its id. Ids start at 1: a
    // refused fault (or an answer without an id) gives -1, so callers check "> 0".
    int injectFault(const QJsonObject &fault);
    void clearFaults();
    // Recorded backend requests, oldest first, optionally only those for one path.
    QList<QJsonObject> requests(const QString &path = {});
    void clearRequests();
    void setMyIp(const QString &ip);
    void setSettings(const QJsonObject &settings);
    // Back to a fresh state: accounts, faults and recorded requests.
    void reset();
    // What the server has written to its error output so far (access lines, notes on faults).
    QString log();

    // Helpers for one recorded request.
    static QList<std::pair<QString, QString>> queryItems(const QJsonObject &request);
    static QList<std::pair<QString, QString>> formItems(const QJsonObject &request);
    // Every value of a header, case-insensitive name; empty when absent.
    static QStringList headerValues(const QJsonObject &request, const QString &name);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_base;
    QString m_error;
    QNetworkAccessManager m_nam;
    QSslConfiguration m_ssl;
    QJsonObject m_ports;
    QByteArray m_log;
};
