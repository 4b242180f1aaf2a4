#pragma once

#include "http_message.h"
#include "server_options.h"
#include "state_store.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

#include <deque>
#include <functional>
#include <optional>

class QTcpSocket;

// The local stand-in of the service: backend API, download host, web site and a
// loopback-only admin interface for tests, over HTTPS on three listeners (the
// mainland, backup and overseas base addresses of the client profile).
class DevServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit DevServer(ServerOptions options, QObject *parent = nullptr);

    // Creates or loads the state directory and starts listening.
    // Returns an error text, empty on success.
    QString start();
    quint16 mainPort() const { return m_ports.value(QStringLiteral("main")); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Fault {
        int id = 0;
        QString path;    // exact path, or "*" for every backend path
        QString method;  // "" for any
        QString origin;  // "" for any of main, backup, overseas
        QString mode;    // status, hang, malformed, refuse, close, truncate, nolength, slow
        int status = 500;
        int code = 500;
        QString msg;
        QByteArray body;
        QByteArray contentType;
        QByteArray location;  // "status" mode: a Location header (for redirects)
        int holdMs = 20000;
        bool answerAfterHold = false;
        bool noLength = false;  // "slow" mode: no Content-Length, the end is the connection's end
        int remaining = -1;  // -1: until cleared
    };
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    QString prepareStateDir();
    void writeClientConfig();
    void loadNodes();
    QString origin(const QString &name) const;
    QString siteOrigin() const { return origin(QStringLiteral("main")); }
    // One of the four sample flags served under /static/flags/, chosen by the node's id.
    QString flagUrl(qint64 nodeId) const;

    void route(const QString &method, const QString &path, Handler handler);
    void registerApi();
    void registerContent();
    void registerAdmin();
    HttpReply dispatch(const HttpRequest &request);
    void send(QTcpSocket *socket, const HttpReply &reply);
    void record(const HttpRequest &request);
    std::optional<Fault> matchFault(const HttpRequest &request);
    void persist();

    // API helpers
    struct Caller {
        Session *session = nullptr;
        User *user = nullptr;
    };
    Caller authenticate(const HttpRequest &request);
    // Request fields (form body, then query) and the caller; `fail` is the answer when the
    // body cannot be read or, for signedIn, when nobody is signed in.
    struct Begun {
        QList<QPair<QString, QString>> p;
        Caller c;
        std::optional<HttpReply> fail;
    };
    Begun begin(const HttpRequest &request, bool signedIn);
    static QString bearerToken(const HttpRequest &request);
    QList<QPair<QString, QString>> params(const HttpRequest &request, bool *ok) const;
    static QString param(const QList<QPair<QString, QString>> &fields, const QString &name);
    QJsonObject userJson(const User &user) const;
    QJsonObject couponJson(const Coupon &coupon, int usable) const;
    QJsonObject orderJson(const Order &order) const;
    QJsonObject deviceJson(const Device &device) const;
    QJsonArray planCatalogue() const;
    QJsonArray payMethods() const;
    QJsonObject findPlan(const QString &setMealNo) const;
    static int compareVersions(const QString &a, const QString &b);
    // Marks an order paid once; returns an error text, "" on success or when already paid.
    QString payOrder(Order &order);
    QString mainlandList() const;
    QByteArray installerBytes() const;
    QByteArray antiLostPng() const;

    ServerOptions m_options;
    StateStore m_state;
    QHash<QString, quint16> m_ports;        // origin name -> port
    QHash<QString, Handler> m_routes;       // "METHOD path" -> handler
    QHash<QString, Handler> m_prefixRoutes; // "METHOD prefix" -> handler (paths under prefix)
    QByteArray m_devKeyPem;
    QString m_relayPassword;
    QString m_relayTlsName;
    QString m_wsPath;
    QJsonArray m_nodes;
    QSslCertificate m_cert;
    QSslKey m_key;

    QList<Fault> m_faults;
    int m_nextFaultId = 1;
    std::deque<QJsonObject> m_requests;
    qint64 m_nextRequestSeq = 1;
};
