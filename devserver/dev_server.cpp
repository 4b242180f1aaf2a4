/*
 * Runs the local HTTPS server: it prepares keys and certificates, listens on three ports, and
 * answers requests from a table of routes. start() does the setup in a fixed order, since the
 * later steps use the secrets file, the certificate and the ports that the earlier ones leave
 * behind. After that, handleRequest() turns each Qt request into an HttpRequest, records it, looks
 * for a matching fault, and lets dispatch() find the handler. The fault decides whether the
 * handler runs at all and how its reply reaches the socket. Admin requests take a shorter path
 * that skips both the recording and the faults.
 */
#include "dev_server.h"

#include "dev_crypto.h"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Together the two limits bound the log: at most 2000 * 256 KiB, about 500 MiB, of raw body data.
constexpr qsizetype kMaxRecordedRequests = 2000;
constexpr qsizetype kMaxRecordedBody = 256 * 1024;

QString methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
    case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
    case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Head: return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options: return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch: return QStringLiteral("PATCH");
    default: return QStringLiteral("OTHER");
    }
}

// Writes a file in one step, readable by the owner only when `secret`.
bool writeFileAtomic(const QString &path, const QByteArray &data, bool secret)
{
    // QSaveFile writes to a temporary file and commit() renames it over the target, so a reader
    // sees the old content or the new, not a mixture.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The permissions are set before the data is written, so the secret does not lie in a file
    // with wider access in the meantime.
    if (secret)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(data);
    // commit() also reports an earlier failed write, so the result of write() needs no check of
    // its own.
    return f.commit();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file looks the same as an empty one; prepareStateDir() counts on
    // this to decide what has to be created.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

// The route tables are filled here, before start() opens a port, so the first request already
// finds its handlers.
DevServer::DevServer(ServerOptions options, QObject *parent)
    : QAbstractHttpServer(parent), m_options(std::move(options))
{
    registerApi();
    registerContent();
    registerAdmin();
}

// Returns an empty string on success and an error text otherwise. What exists in the directory is
// reused, except the server certificate. Must run before the rest of start(), which needs the
// certificate, the development key and the secrets.
QString DevServer::prepareStateDir()
{
    QDir dir(m_options.stateDir);
    if (!dir.exists() && !QDir().mkpath(m_options.stateDir))
        return QStringLiteral("cannot create state directory %1").arg(m_options.stateDir);
    QDir().mkpath(dir.filePath(QStringLiteral("uploads")));

    try {
        const QString caCrt = dir.filePath(QStringLiteral("ca.crt"));
        const QString caKey = dir.filePath(QStringLiteral("ca.key"));
        DevCrypto::KeyAndCert ca{readFile(caKey), readFile(caCrt)};
        // The key and the certificate only work as a pair, so if either is missing both are made
        // anew.
        if (ca.keyPem.isEmpty() || ca.certPem.isEmpty()) {
            ca = DevCrypto::makeCertificateAuthority(QStringLiteral("Qel local stand-in CA"));
            if (!writeFileAtomic(caKey, ca.keyPem, true) || !writeFileAtomic(caCrt, ca.certPem, false))
                return QStringLiteral("cannot write the CA into %1").arg(m_options.stateDir);
            // Certificates of an earlier CA are worthless now.
            QFile::remove(dir.filePath(QStringLiteral("peer.crt")));
            QFile::remove(dir.filePath(QStringLiteral("peer.key")));
        }

        // The server certificate is issued afresh at every start so that it always
        // names the host the client profile uses.
        QStringList names{QStringLiteral("localhost")};
        QStringList ips{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
        QHostAddress apiAddress;
        if (apiAddress.setAddress(m_options.apiHost)) {
            if (!ips.contains(m_options.apiHost))
                ips << m_options.apiHost;
        } else if (!names.contains(m_options.apiHost)) {
            names << m_options.apiHost;
        }
        const DevCrypto::KeyAndCert server = DevCrypto::makeServerCertificate(
            ca, QStringLiteral("qel-devserver"), names, ips);
        writeFileAtomic(dir.filePath(QStringLiteral("server.key")), server.keyPem, true);
        writeFileAtomic(dir.filePath(QStringLiteral("server.crt")), server.certPem, false);
        m_cert = QSslCertificate(server.certPem, QSsl::Pem);
        m_key = QSslKey(server.keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
        if (m_cert.isNull() || m_key.isNull())
            return QStringLiteral("the generated server certificate cannot be loaded");

        // One certificate for the local trojan peers: the relay TLS name and the
        // node names all live under qel.test.
        const QString peerCrt = dir.filePath(QStringLiteral("peer.crt"));
        // Only the certificate's existence is tested, which is why the key is written before it
        // below.
        if (!QFile::exists(peerCrt)) {
            const DevCrypto::KeyAndCert peer = DevCrypto::makeServerCertificate(
                ca, QStringLiteral("qel local peer"),
                {QStringLiteral("localhost"), QStringLiteral("qel.test"), QStringLiteral("*.qel.test")},
                {QStringLiteral("127.0.0.1")});
            writeFileAtomic(dir.filePath(QStringLiteral("peer.key")), peer.keyPem, true);
            writeFileAtomic(peerCrt, peer.certPem, false);
        }

        const QString devKey = dir.filePath(QStringLiteral("dev-private-key.pem"));
        // Kept between starts, so a client configured in an earlier run can still decrypt the
        // answers. Deleting the file gives a new key, which writeClientConfig() then passes on.
        m_devKeyPem = readFile(devKey);
        if (m_devKeyPem.isEmpty()) {
            m_devKeyPem = DevCrypto::generateRsaKeyPem(1024);
            if (!writeFileAtomic(devKey, m_devKeyPem, true))
                return QStringLiteral("cannot write %1").arg(devKey);
        }
    } catch (const std::exception &e) {
        return QStringLiteral("key material: %1").arg(QString::fromUtf8(e.what()));
    }

    // Secrets the local peers share with the client profile.
    const QString secretsPath = dir.filePath(QStringLiteral("dev-secrets.json"));
    QJsonObject secrets = QJsonDocument::fromJson(readFile(secretsPath)).object();
    // The relay password alone decides: if it is empty, both passwords are drawn again, each as 32
    // hexadecimal characters from 16 random bytes. Other entries in the file are kept.
    if (secrets["relayPassword"].toString().isEmpty()) {
        secrets["relayPassword"] = QString::fromLatin1(DevCrypto::randomHex(16));
        secrets["nodePassword"] = QString::fromLatin1(DevCrypto::randomHex(16));
        if (!writeFileAtomic(secretsPath, QJsonDocument(secrets).toJson(), true))
            return QStringLiteral("cannot write %1").arg(secretsPath);
    }
    m_relayPassword = secrets["relayPassword"].toString();
    m_relayTlsName = QStringLiteral("relay.qel.test");
    m_wsPath = QStringLiteral("/qel-ws");
    return {};
}

// Fills m_nodes from the given file or, without one, with two samples. Throws std::runtime_error
// if the file is not a JSON array or an entry lacks a required field; start() turns that into its
// error text.
void DevServer::loadNodes()
{
    // Read back from the file that prepareStateDir() wrote, so that function has to run first.
    const QString nodePassword =
        QJsonDocument::fromJson(readFile(QDir(m_options.stateDir).filePath(QStringLiteral("dev-secrets.json"))))
            .object()["nodePassword"]
            .toString();
    if (m_options.nodesFile.isEmpty()) {
        // Sample nodes; the local stack passes a nodes file that points at running peers.
        auto node = [&](int id, const QString &no, const QString &name, const QString &port) {
            return QJsonObject{{"id", id},
                               {"nodeNo", no},
                               {"serverRegion", name},
                               {"nodeIp", "127.0.0.1"},
                               {"nodePort", port},
                               {"sni", "node.qel.test"},
                               {"foreignNodeIp", "127.0.0.1"},
                               {"foreignNodePort", port},
                               {"foreignSni", "node.qel.test"},
                               {"nodePwd", nodePassword},
                               {"congestionStateLabel", "空闲"},
                               {"countryIcon", flagUrl(id)},
                               {"sort", id},
                               {"show", 1},
                               {"type", "trojan"},
                               {"tags", QJsonArray{"local"}},
                               {"group_id", QJsonArray{"1"}}};
        };
        m_nodes = {node(1, QStringLiteral("N1001"), QStringLiteral("本地节点 TLS"), QStringLiteral("4443")),
                   node(2, QStringLiteral("N1002"), QStringLiteral("本地节点 WS"), QStringLiteral("2053"))};
        return;
    }
    const QByteArray raw = readFile(m_options.nodesFile);
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
    // A missing file ends up here too: its empty content is not valid JSON, so the message carries
    // the parser's error.
    if (!doc.isArray())
        throw std::runtime_error(QStringLiteral("%1: not a JSON array of nodes (%2)")
                                     .arg(m_options.nodesFile, err.errorString())
                                     .toStdString());
    m_nodes = {};
    for (const QJsonValue &v : doc.array()) {
        QJsonObject n = v.toObject();
        if (!v.isObject() || !n["id"].isDouble() || !n["serverRegion"].isString()
            || !n["nodeNo"].isString())
            throw std::runtime_error(
                QStringLiteral("%1: every node needs a numeric \"id\" and the texts \"serverRegion\" and \"nodeNo\"")
                    .arg(m_options.nodesFile)
                    .toStdString());
        // A node without a flag gets one of the sample flags, so that the rows show an image.
        if (!n.contains(QStringLiteral("countryIcon")))
            n.insert(QStringLiteral("countryIcon"), flagUrl(n["id"].toInteger()));
        m_nodes.append(n);
    }
}

QString DevServer::flagUrl(qint64 nodeId) const
{
    // Maps any id to one of four images in turn: 1 gives 1, 4 gives 4, 5 gives 1 again, and 0
    // gives 4. qAbs() is needed because % keeps the sign, which would lead to file numbers below
    // 1.
    return siteOrigin() + QStringLiteral("/static/flags/%1.png").arg((qAbs(nodeId) + 3) % 4 + 1);
}

// Returns an empty string once the server is listening and the client configuration has been
// handed to the file writer, otherwise the reason it stopped.
QString DevServer::start()
{
    if (QString err = prepareStateDir(); !err.isEmpty())
        return err;

    Settings defaults;
    defaults.myIp = m_options.myIp;
    defaults.latestVersion = QStringLiteral("0.1.0");
    defaults.minVersion = QStringLiteral("0.0.0");
    defaults.notices = QJsonArray{QJsonObject{
        {"title", "欢迎使用 Qel"},
        {"notice", "这是本地服务替身发出的公告：演示账号 demo@qel.dev / demo1234。"}}};
    if (QString err = m_state.open(m_options.stateDir, defaults); !err.isEmpty())
        return err;

    // Ports: an explicit --port wins; otherwise the ports of the last run when they are
    // free, so that a client profile written earlier keeps working.
    const QString portsPath = QDir(m_options.stateDir).filePath(QStringLiteral("ports.json"));
    const QJsonObject previous = QJsonDocument::fromJson(readFile(portsPath)).object();
    // Applies to the listen() calls that come after it, so it has to stand before the loop.
    sslSetup(m_cert, m_key);
    const QStringList names{QStringLiteral("main"), QStringLiteral("backup"), QStringLiteral("overseas")};
    for (const QString &name : names) {
        // 0 means no preference. The main port takes m_options.port if that is set; if portGiven
        // is set with port 0, the saved port is ignored and the system picks one. The other two
        // always try their saved port first.
        quint16 wanted = 0;
        if (name == QLatin1String("main") && m_options.port != 0)
            wanted = m_options.port;
        else if (!(name == QLatin1String("main") && m_options.portGiven))
            wanted = static_cast<quint16>(previous[name].toInt());
        quint16 got = wanted ? listen(QHostAddress::LocalHost, wanted) : 0;
        if (!got) {
            // Someone who asked for a certain port must not silently get another, so this is an
            // error. A saved port that is taken only leads to a free one.
            if (name == QLatin1String("main") && m_options.port != 0)
                return QStringLiteral("cannot listen on 127.0.0.1:%1").arg(m_options.port);
            got = listen(QHostAddress::LocalHost, 0);
        }
        if (!got)
            return QStringLiteral("cannot listen on 127.0.0.1");
        m_ports.insert(name, got);
    }
    // A host name such as localhost may resolve to ::1 first; answer there too, on the
    // same ports, so that every client (and the trojan peers) reaches this server.
    QHostAddress literal;
    // Needed only when apiHost is a name, since a literal address leaves nothing to resolve. A
    // failure here is reported but does not stop the start, as the IPv4 listeners are already
    // running.
    if (!literal.setAddress(m_options.apiHost)) {
        for (const QString &name : names) {
            if (!listen(QHostAddress::LocalHostIPv6, m_ports[name]))
                std::fprintf(stderr, "qel-devserver: not listening on [::1]:%u\n", m_ports[name]);
        }
    }
    // Read back as `previous` at the next start, so the three keys have to match the entries of
    // `names`.
    writeFileAtomic(portsPath,
                    QJsonDocument(QJsonObject{{"main", m_ports["main"]},
                                              {"backup", m_ports["backup"]},
                                              {"overseas", m_ports["overseas"]}})
                        .toJson(),
                    false);
    try {
        loadNodes();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    // Comes after the listening loop because origin() takes the port numbers from m_ports.
    writeClientConfig();
    return {};
}

QString DevServer::origin(const QString &name) const
{
    return QStringLiteral("https://%1:%2").arg(m_options.apiHost).arg(m_ports.value(name));
}

void DevServer::writeClientConfig()
{
    const QString a = m_options.relayEndpoints.value(0, QStringLiteral("127.0.0.1:1"));
    const QString b = m_options.relayEndpoints.value(1, a);
    QJsonArray relayDomains{QStringLiteral("localhost"), QStringLiteral("qel.test")};
    QHostAddress literal;
    // Only host names belong in this list: a literal address is left out, and a name already
    // present is not added twice.
    if (!literal.setAddress(m_options.apiHost) && !relayDomains.contains(m_options.apiHost))
        relayDomains.append(m_options.apiHost);
    const QJsonObject config{
        {"mainlandBaseUrl", origin(QStringLiteral("main"))},
        {"backupBaseUrl", origin(QStringLiteral("backup"))},
        {"overseasBaseUrl", origin(QStringLiteral("overseas"))},
        {"rsaPrivateKeyPem", QString::fromLatin1(m_devKeyPem)},
        {"relayPassword", m_relayPassword},
        {"relayTlsName", m_relayTlsName},
        {"relayEndpointA", a},
        {"relayEndpointB", b},
        {"relayDomains", relayDomains},
        {"wsPath", m_wsPath},
        {"downloadHost", siteOrigin()},
        {"myIpPrimaryUrl", origin(QStringLiteral("main")) + QStringLiteral("/ip")},
        {"myIpFallbackUrl", origin(QStringLiteral("backup")) + QStringLiteral("/ip")},
        {"webSite", siteOrigin()},
        {"searchEnginePage", siteOrigin() + QStringLiteral("/search")},
        {"extraCaFile", QDir(m_options.stateDir).absoluteFilePath(QStringLiteral("ca.crt"))},
    };
    // It carries the relay password and the private key: owner only.
    writeFileAtomic(QDir(m_options.stateDir).filePath(QStringLiteral("client-config.json")),
                    QJsonDocument(config).toJson(QJsonDocument::Indented), true);
}

// A path that ends in a slash serves everything below it; any other path, and "/" itself, has to
// match exactly. Keys have the form "GET /path", the same text that dispatch() builds for its
// lookup.
void DevServer::route(const QString &method, const QString &path, Handler handler)
{
    if (path.size() > 1 && path.endsWith(u'/'))
        m_prefixRoutes.insert(method + u' ' + path, std::move(handler));
    else
        m_routes.insert(method + u' ' + path, std::move(handler));
}

HttpReply DevServer::dispatch(const HttpRequest &request)
{
    // HEAD uses the GET handler; handleRequest() drops the body afterwards.
    QString method = request.method == QLatin1String("HEAD") ? QStringLiteral("GET") : request.method;
    if (auto it = m_routes.constFind(method + u' ' + request.path); it != m_routes.constEnd())
        return (*it)(request);
    // Reached only when no exact route matched. Something must follow the prefix: a route
    // "/static/" takes "/static/a" but not "/static/" itself. Of several fitting prefixes the
    // first in the container's order wins, not the longest.
    for (auto it = m_prefixRoutes.constBegin(); it != m_prefixRoutes.constEnd(); ++it) {
        // Everything after the first space of the key: "GET /static/" gives "/static/".
        const QString prefix = it.key().section(u' ', 1);
        if (it.key().startsWith(method + u' ') && request.path.startsWith(prefix)
            && request.path.size() > prefix.size())
            return (*it)(request);
    }
    // Distinguish a wrong method from an unknown path.
    for (const QString &m : {QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("DELETE")}) {
        // Only exact routes are looked at, so a wrong method below a prefix route gets the 404.
        if (m_routes.contains(m + u' ' + request.path)) {
            HttpReply r = HttpReply::envelope(405, QStringLiteral("请求方法不支持"), QJsonValue::Null, false);
            // The code inside the envelope and the HTTP status are separate values, so the status
            // is set as well.
            r.status = 405;
            return r;
        }
    }
    HttpReply r = HttpReply::envelope(404, QStringLiteral("接口不存在"), QJsonValue::Null, false);
    r.status = 404;
    return r;
}

void DevServer::send(QTcpSocket *socket, const HttpReply &reply)
{
    // Delayed answers may find their client gone, so a null or disconnected socket is quietly
    // ignored.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(serializeReply(reply));
    // disconnectFromHost() waits until the written bytes have been sent, so the reply is not cut
    // short.
    if (reply.closeConnection)
        socket->disconnectFromHost();
}

void DevServer::record(const HttpRequest &request)
{
    // Lists of pairs rather than objects, so that repeated names and their order survive.
    QJsonArray headers;
    for (const auto &[k, v] : request.headers)
        headers.append(QJsonArray{QString::fromLatin1(k), QString::fromUtf8(v)});
    QJsonArray query;
    for (const auto &[k, v] : request.queryItems)
        query.append(QJsonArray{k, v});
    QJsonObject entry{{"seq", m_nextRequestSeq++},
                      {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                      {"origin", request.origin},
                      {"method", request.method},
                      {"path", request.path},
                      {"query", request.rawQuery},
                      {"queryItems", query},
                      {"headers", headers},
                      {"bodySize", request.body.size()}};
    // Only the stored copy is shortened. A body of 300 KiB is logged with bodySize 307200, its
    // first 262144 bytes, and bodyTruncated set.
    const QByteArray body = request.body.left(kMaxRecordedBody);
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    // Meaningful only now, as the conversion to QString above is what runs the decoder. Bytes that
    // are not UTF-8 are stored as Base64, so nothing is lost to replacement characters.
    if (decoder.hasError())
        entry["bodyBase64"] = QString::fromLatin1(body.toBase64());
    else
        entry["body"] = text;
    if (request.body.size() > kMaxRecordedBody)
        entry["bodyTruncated"] = true;
    m_requests.push_back(entry);
    while (static_cast<qsizetype>(m_requests.size()) > kMaxRecordedRequests)
        m_requests.pop_front();
}

// Returns the first fault that fits and uses up one of its hits, so the order of m_faults matters
// and each request must ask only once. The path "*", an empty method and an empty origin fit
// everything.
std::optional<DevServer::Fault> DevServer::matchFault(const HttpRequest &request)
{
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault &f = m_faults[i];
        if (f.path != QLatin1String("*") && f.path != request.path)
            continue;
        if (!f.method.isEmpty() && f.method.compare(request.method, Qt::CaseInsensitive) != 0)
            continue;
        if (!f.origin.isEmpty() && f.origin != request.origin)
            continue;
        // A copy, because removing the entry below would leave the reference dangling.
        const Fault hit = f;
        // A positive count runs down and removes the fault at zero: with 2, two requests are hit
        // and the third is not. A fault that starts at 0 or below stays in the list.
        if (f.remaining > 0 && --f.remaining == 0)
            m_faults.removeAt(i);
        return hit;
    }
    return std::nullopt;
}

void DevServer::persist()
{
    m_state.save();
}

// Returns true on every path, which tells Qt that the request is dealt with, even where the fault
// is to send nothing or to answer later from a timer.
bool DevServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    HttpRequest req;
    req.method = methodName(request.method());
    const QUrl url = request.url();
    req.path = url.path(QUrl::FullyDecoded);
    req.rawQuery = url.query(QUrl::FullyEncoded);
    req.queryItems = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &[k, v] : request.headers())
        req.headers.append({k, v});
    req.body = request.body();
    req.localPort = socket->localPort();
    // Looks up the name by port number. The IPv6 listeners share the ports of the IPv4 ones, so
    // they give the same name.
    req.origin = m_ports.key(req.localPort, QStringLiteral("main"));

    // Handled before record() and matchFault(), so admin calls neither show up in the request log
    // nor use up a fault, and a fault for "*" cannot lock the admin interface out.
    if (req.path.startsWith(QLatin1String("/__admin/"))) {
        // Tests drive the admin interface from this machine only.
        if (!socket->peerAddress().isLoopback()) {
            HttpReply r = HttpReply::refuse(403, QStringLiteral("admin interface is loopback only"));
            r.status = 403;
            send(socket, r);
            return true;
        }
        HttpReply reply;
        try {
            reply = dispatch(req);
        } catch (const std::exception &e) {
            // Here an exception is reported to the caller with its text, whereas ordinary requests
            // get a general 500 and the text goes to stderr.
            reply = HttpReply::badRequest(QString::fromUtf8(e.what()));
        }
        send(socket, reply);
        return true;
    }

    // Recorded before any fault acts, so the log also shows requests that got no answer.
    record(req);
    const std::optional<Fault> fault = matchFault(req);
    // One access line per request; the query is left out since it carries the token.
    std::fprintf(stderr, "qel-devserver: %s %s %s%s\n", qPrintable(req.origin), qPrintable(req.method),
                 qPrintable(req.path),
                 fault ? qPrintable(QStringLiteral(" (fault: %1)").arg(fault->mode)) : "");
    HttpReply reply;
    // Drops the connection without a single byte of HTTP.
    if (fault && fault->mode == QLatin1String("close")) {
        socket->abort();
        return true;
    }
    if (fault && fault->mode == QLatin1String("status")) {
        // Without a body of its own the fault sends its message in the usual envelope; either way
        // the HTTP status is replaced by the fault's, and a location allows redirects.
        reply = fault->body.isEmpty()
            ? HttpReply::envelope(fault->status, fault->msg, QJsonValue::Null, false)
            : HttpReply::text(fault->body, fault->contentType);
        reply.status = fault->status;
        if (!fault->location.isEmpty())
            reply.headers.append({"Location", fault->location});
        send(socket, reply);
        return true;
    }
    // In contrast to "status", only the code inside the envelope reports the failure; the HTTP
    // status is left as envelope() made it.
    if (fault && fault->mode == QLatin1String("refuse")) {
        send(socket, HttpReply::envelope(fault->code, fault->msg, QJsonValue::Null, false));
        return true;
    }
    if (fault && fault->mode == QLatin1String("malformed")) {
        // The transfer is complete but the JSON is not: two objects are opened and never closed,
        // so the client fails in its parser.
        send(socket, HttpReply::text("{\"code\":200,\"msg\":\"ok\",\"data\":{\"broken\":",
                                     "application/json;charset=UTF-8"));
        return true;
    }

    if (fault && fault->mode == QLatin1String("hang") && !fault->answerAfterHold) {
        // The request is lost on its way: nothing is processed, nothing comes back.
        QPointer<QTcpSocket> guard(socket);
        // The socket may be deleted while the timer runs; QPointer then turns null. With `this` as
        // context, the timer does nothing once the server is gone.
        QTimer::singleShot(fault->holdMs, this, [guard] {
            if (guard)
                guard->abort();
        });
        return true;
    }

    try {
        reply = dispatch(req);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qel-devserver: %s %s failed: %s\n", qPrintable(req.method),
                     qPrintable(req.path), e.what());
        reply = HttpReply::envelope(500, QStringLiteral("服务器内部错误"), QJsonValue::Null, false);
        reply.status = 500;
    }
    if (req.method == QLatin1String("HEAD"))
        reply.body.clear();

    if (fault && fault->mode == QLatin1String("truncate")) {
        // The whole status line and headers, then the connection breaks off halfway through
        // the body: a good status with a cut-off transfer.
        const QByteArray bytes = serializeReply(reply);
        const qsizetype headerEnd = bytes.indexOf("\r\n\r\n") + 4;
        // With 200 bytes of headers and a body of 1000, the first 700 bytes are written.
        socket->write(bytes.left(headerEnd + (bytes.size() - headerEnd) / 2));
        QPointer<QTcpSocket> guard(socket);
        // abort() throws away what is still waiting to be written, so the bytes above get 200 ms
        // to leave first.
        QTimer::singleShot(200, this, [guard] {
            if (guard)
                guard->abort();
        });
        return true;
    }
    if (fault && fault->mode == QLatin1String("nolength")) {
        // The real answer without a Content-Length: its end is the end of the connection, so the
        // client cannot know the size in advance.
        QByteArray bytes = serializeReply(reply);
        const qsizetype at = bytes.indexOf("Content-Length: ");
        // Cuts the whole header line with its line break: "Content-Length: 1234" and CRLF are 22
        // bytes. This expects serializeReply() to spell the name exactly like this.
        bytes.remove(at, bytes.indexOf("\r\n", at) + 2 - at);
        socket->write(bytes);
        socket->disconnectFromHost();
        return true;
    }
    if (fault && fault->mode == QLatin1String("slow")) {
        // The real answer, its body in eight parts spread over holdMs: a transfer that lasts
        // long enough to watch its progress, or to be stopped. With noLength it has no
        // Content-Length and ends with the connection. A client that leaves early is logged
        // with the number of parts it was sent.
        QByteArray bytes = serializeReply(reply);
        if (fault->noLength) {
            const qsizetype at = bytes.indexOf("Content-Length: ");
            bytes.remove(at, bytes.indexOf("\r\n", at) + 2 - at);
        }
        const qsizetype headerEnd = bytes.indexOf("\r\n\r\n") + 4;
        const qsizetype body = bytes.size() - headerEnd;
        constexpr int kParts = 8;
        socket->write(bytes.left(headerEnd));
        QPointer<QTcpSocket> guard(socket);
        // Shared by all eight timers, so that an early departure is logged once and the remaining
        // parts are skipped.
        auto left = std::make_shared<bool>(false);
        const QByteArray path = req.path.toUtf8();
        const bool closeAtEnd = fault->noLength;
        for (int i = 0; i < kParts; ++i) {
            // Multiplying before dividing makes the parts meet without gaps: a body of 1001 bytes
            // gives seven parts of 125 and a last one of 126.
            const qsizetype from = headerEnd + body * i / kParts;
            const qsizetype to = headerEnd + body * (i + 1) / kParts;
            // With holdMs 4000 a part leaves every 500 ms, the first after 500 and the last after
            // 4000. Each timer holds its own piece, since `bytes` is gone by then.
            QTimer::singleShot(fault->holdMs * (i + 1) / kParts, this,
                               [guard, left, path, i, closeAtEnd, part = bytes.mid(from, to - from)] {
                if (*left)
                    return;
                // Part i could not be sent, so exactly the i parts before it were written; that is
                // the number logged.
                if (!guard || guard->state() != QAbstractSocket::ConnectedState) {
                    *left = true;
                    std::fprintf(stderr, "qel-devserver: slow answer to %s: the client left after %d of %d parts\n",
                                 path.constData(), i, kParts);
                    return;
                }
                guard->write(part);
                if (i + 1 == kParts) {
                    std::fprintf(stderr, "qel-devserver: slow answer to %s: all %d parts sent\n", path.constData(),
                                 kParts);
                    // Without a Content-Length the end of the connection is the only sign that the
                    // body is complete.
                    if (closeAtEnd)
                        guard->disconnectFromHost();
                }
            });
        }
        return true;
    }
    if (fault && fault->mode == QLatin1String("hang")) {
        // Processed, but the answer comes late: past the client's time limit.
        QPointer<QTcpSocket> guard(socket);
        // The reply is captured by value because the local one no longer exists when the timer
        // fires.
        QTimer::singleShot(fault->holdMs, this, [this, guard, reply] {
            if (guard)
                send(guard, reply);
        });
        return true;
    }
    // The normal way out, also taken when a fault has a mode that none of the branches above
    // knows.
    send(socket, reply);
    return true;
}

void DevServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    send(socket, HttpReply::badRequest(QStringLiteral("request not understood")));
}
