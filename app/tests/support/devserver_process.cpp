/*
 * Launches a qel-devserver child, learns its address from a line it prints, and then steers it
 * through HTTPS admin requests. start() has to succeed first, because it fills the base address,
 * the TLS settings and the port map that admin(), origin() and port() read. The fault, request,
 * settings and reset helpers are thin layers over admin(), which blocks in a local event loop
 * until the reply has finished. The static helpers at the end only take apart the JSON of one
 * recorded request and never contact the server.
 */
#include "devserver_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

DevServerProcess::DevServerProcess()
{
    // Separate channels keep the error output out of the lines start() parses and let log()
    // collect it on its own.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setProgram(QDir(qEnvironmentVariable("QEL_BUILD_BIN")).filePath(QStringLiteral("qel-devserver")));
}

DevServerProcess::~DevServerProcess()
{
    stop();
}

bool DevServerProcess::start(const QStringList &extraArgs, int timeoutMs)
{
    if (qEnvironmentVariableIsEmpty("QEL_BUILD_BIN")) {
        m_error = QStringLiteral("QEL_BUILD_BIN is not set");
        return false;
    }
    // Port 0 leaves the choice of port to the other side, so the real one is known only from the
    // "listening" line.
    m_process.setArguments(QStringList{QStringLiteral("--state-dir"), m_dir.path(),
                                       QStringLiteral("--port"), QStringLiteral("0")}
                           + extraArgs);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(m_process.program(), m_process.errorString());
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("^listening (https://127\\.0\\.0\\.1:\\d+)"));
    QDeadlineTimer deadline(timeoutMs);
    QByteArray seen;
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        // Waits in slices of at most 500 ms, so that the loop condition notices an exited child or
        // a passed deadline soon. A line that is already buffered is read without waiting for more
        // output.
        if (!m_process.canReadLine())
            m_process.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 500)));
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine();
            seen += line;
            const auto match = listening.match(QString::fromUtf8(line).trimmed());
            if (match.hasMatch()) {
                m_base = match.captured(1);
                QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
                // Replaces the default CA list instead of adding to it, so admin calls accept only
                // certificates from this server's CA. The file is read at this point, so the
                // server must have written it before it prints "listening".
                ssl.setCaCertificates(QSslCertificate::fromPath(caPath(), QSsl::Pem));
                m_ssl = ssl;
                // An application-wide proxy would otherwise apply to these loopback calls too.
                m_nam.setProxy(QNetworkProxy::NoProxy);
                // One call serves as both the health check and the source of the port map. It
                // needs m_base and m_ssl, which is why they are set first.
                m_ports = admin("GET", QStringLiteral("/__admin/health"))[QStringLiteral("ports")].toObject();
                if (m_ports.isEmpty()) {
                    m_error = QStringLiteral("the devserver does not answer its health check");
                    return false;
                }
                return true;
            }
        }
    }
    // Both texts go through a single arg() call, so a "%2" within the server's own output is not
    // taken for a placeholder.
    m_error = QStringLiteral("qel-devserver did not report listening: %1 %2")
                  .arg(QString::fromUtf8(seen), QString::fromUtf8(m_process.readAllStandardError()));
    stop();
    return false;
}

void DevServerProcess::stop()
{
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate(); // SIGTERM to this child's PID only
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString DevServerProcess::origin(const QString &name) const
{
    const QString key = name == QLatin1String("mainland") ? QStringLiteral("main") : name;
    return QStringLiteral("https://127.0.0.1:%1").arg(port(key));
}

// An unknown name, or a call before start() has succeeded, gives 0, and origin() then ends in
// ":0".
int DevServerProcess::port(const QString &name) const
{
    return m_ports.value(name).toInt();
}

QString DevServerProcess::caPath() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("ca.crt"));
}

QString DevServerProcess::clientConfigPath() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("client-config.json"));
}

QJsonObject DevServerProcess::clientConfig() const
{
    QFile f(clientConfigPath());
    // An unreadable file and invalid JSON look the same to the caller: both give an empty object.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Neither the HTTP status nor a network error is reported. The body is parsed whatever the status,
// and a failed call or an answer that is not a JSON object comes back empty.
QJsonObject DevServerProcess::admin(const QByteArray &method, const QString &path, const QJsonObject &body)
{
    QNetworkRequest request(QUrl(m_base + path));
    request.setSslConfiguration(m_ssl);
    // The timeout also ends the wait below, since an aborted reply still emits finished.
    request.setTransferTimeout(15000);
    // An empty object means no body at all, and then no content type is set either.
    const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (!payload.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = m_nam.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply had already finished, its signal would be gone and exec() would never return.
    if (!reply->isFinished())
        loop.exec();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

int DevServerProcess::injectFault(const QJsonObject &fault)
{
    const QJsonObject answer = admin("POST", QStringLiteral("/__admin/faults"), fault);
    const int id = answer.value(QStringLiteral("id")).toInt();
    // An answer with "ok" true and "id" 3 gives 3. A missing id reads as 0 and therefore gives -1,
    // as does "ok" false.
    return answer.value(QStringLiteral("ok")).toBool() && id > 0 ? id : -1;
}

QString DevServerProcess::log()
{
    // Reading drains the process buffer, so the text is gathered in m_log and later calls still
    // return what earlier ones read.
    m_log += m_process.readAllStandardError();
    return QString::fromUtf8(m_log);
}

void DevServerProcess::clearFaults()
{
    admin("DELETE", QStringLiteral("/__admin/faults"));
}

QList<QJsonObject> DevServerProcess::requests(const QString &path)
{
    QString query = QStringLiteral("/__admin/requests");
    // Encoding keeps the path a single query value: "/auth/login" is sent as "%2Fauth%2Flogin".
    if (!path.isEmpty())
        query += QStringLiteral("?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
    QList<QJsonObject> out;
    for (const QJsonValue &v : admin("GET", query).value(QStringLiteral("requests")).toArray())
        out.append(v.toObject());
    return out;
}

void DevServerProcess::clearRequests()
{
    admin("DELETE", QStringLiteral("/__admin/requests"));
}

void DevServerProcess::setMyIp(const QString &ip)
{
    admin("POST", QStringLiteral("/__admin/my-ip"), QJsonObject{{QStringLiteral("ip"), ip}});
}

void DevServerProcess::setSettings(const QJsonObject &settings)
{
    admin("POST", QStringLiteral("/__admin/settings"), settings);
}

void DevServerProcess::reset()
{
    admin("POST", QStringLiteral("/__admin/reset"));
}

// Each item is a [name, value] array. A list of pairs keeps the recorded order and repeated names,
// which a map would lose.
QList<std::pair<QString, QString>> DevServerProcess::queryItems(const QJsonObject &request)
{
    QList<std::pair<QString, QString>> out;
    for (const QJsonValue &item : request.value(QStringLiteral("queryItems")).toArray())
        out.append({item[0].toString(), item[1].toString()});
    return out;
}

QList<std::pair<QString, QString>> DevServerProcess::formItems(const QJsonObject &request)
{
    QList<std::pair<QString, QString>> out;
    const QString body = request.value(QStringLiteral("body")).toString();
    // Example: "a=1&b=x+y%26z&c" gives (a, "1"), (b, "x y&z") and (c, ""). Only the first "="
    // separates, so "k=a=b" gives (k, "a=b").
    for (const QString &pair : body.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(u'=');
        // The plus signs must be replaced before percent-decoding, otherwise an encoded "%2B"
        // would end up as a space instead of a plus.
        auto decode = [](QString s) { return QUrl::fromPercentEncoding(s.replace(u'+', u' ').toUtf8()); };
        out.append({decode(pair.left(eq < 0 ? pair.size() : eq)), eq < 0 ? QString() : decode(pair.mid(eq + 1))});
    }
    return out;
}

QStringList DevServerProcess::headerValues(const QJsonObject &request, const QString &name)
{
    QStringList out;
    for (const QJsonValue &h : request.value(QStringLiteral("headers")).toArray())
        if (h[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            out << h[1].toString();
    return out;
}
