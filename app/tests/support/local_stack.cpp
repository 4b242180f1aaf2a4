/*
 * Runs the serve-stack.sh script as a child process and follows it through the lines it prints.
 * start() collects the STACK_ values until "ready" arrives, and stop() ends the script with
 * SIGTERM, then by force. In between, stopNode() and startNode() signal the script and wait for
 * its confirming line on the same output. peerLogs() only reads files in the stack directory, so
 * it does not depend on the process still running.
 */
#include "local_stack.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <csignal>

bool LocalStack::start(bool mainland, int timeoutMs)
{
    const QString bin = qEnvironmentVariable("QEL_BUILD_BIN");
    const QString script = qEnvironmentVariable("QEL_SOURCE_DIR") + QStringLiteral("/testing/devstack/serve-stack.sh");
    QStringList args{bin, m_dir.filePath(QStringLiteral("stack"))};
    if (mainland)
        args << QStringLiteral("mainland");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(script, args);
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("cannot run ") + script;
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    QByteArray pending;
    while (!deadline.hasExpired()) {
        // Slices of at most one second let the loop notice a script that has exited without using
        // up the whole timeout.
        if (!m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)))) {
            if (m_process.state() != QProcess::Running)
                break;
            continue;
        }
        // A read can end in the middle of a line. "STACK_NODE_PORT=80" followed by "80" and a
        // newline must become 8080, so the unfinished tail stays in pending.
        pending += m_process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
            pending.remove(0, nl + 1);
            if (line == QLatin1String("ready"))
                return true;
            if (line == QLatin1String("failed"))
                break;
            // Takes everything after the first "=", so a value may itself contain that sign.
            const QString value = line.section(QLatin1Char('='), 1);
            if (line.startsWith(QLatin1String("STACK_BASE=")))
                m_base = value;
            else if (line.startsWith(QLatin1String("STACK_CONFIG=")))
                m_config = value;
            else if (line.startsWith(QLatin1String("STACK_CA_BUNDLE=")))
                m_caBundle = value;
            else if (line.startsWith(QLatin1String("STACK_NODE_PORT=")))
                m_nodePort = quint16(value.toUInt());
        }
    }
    m_error = QStringLiteral("the stack did not come up: ") + QString::fromUtf8(m_process.readAllStandardError());
    stop();
    return false;
}

void LocalStack::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString LocalStack::peerLogs() const
{
    QString all;
    const QDir logs(m_dir.filePath(QStringLiteral("stack/logs")));
    // Files that cannot be opened are skipped, and each of the others is preceded by a "== name"
    // line.
    for (const QString &name : logs.entryList({QStringLiteral("trojan-*"), QStringLiteral("v2ray-*")}, QDir::Files)) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += QStringLiteral("== ") + name + QLatin1Char('\n') + QString::fromUtf8(f.readAll());
    }
    return all;
}

// False when the script is not running or the answer does not appear within 15 seconds.
bool LocalStack::signalAndWait(int signal, const QByteArray &answer)
{
    if (m_process.state() != QProcess::Running)
        return false;
    // Old output has to be dropped before the signal is sent, or a "node down" left from an
    // earlier call could pass for the new answer.
    m_process.readAllStandardOutput();
    ::kill(pid_t(m_process.processId()), signal);
    QDeadlineTimer deadline(15000);
    QByteArray seen;
    while (!deadline.hasExpired()) {
        m_process.waitForReadyRead(200);
        // Output accumulates, so an answer split over two reads is still found.
        seen += m_process.readAllStandardOutput();
        if (seen.contains(answer))
            return true;
    }
    return false;
}

bool LocalStack::stopNode()
{
    return signalAndWait(SIGUSR1, "node down");
}

bool LocalStack::startNode()
{
    return signalAndWait(SIGUSR2, "node up");
}
