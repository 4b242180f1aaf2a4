#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

// One server node as the backend lists it. Readers throw RecordError on a missing id or
// name, or on a member of the wrong JSON type.
struct ServerEntity
{
    qint64 id = 0;
    QStringList groupId;
    std::optional<qint64> parentId;
    QStringList tags;
    QString name;
    std::optional<QString> rate;
    std::optional<QString> host;
    std::optional<QString> port;
    QString nodePwd;
    std::optional<qint64> show;
    std::optional<qint64> sort;
    QVariant ping; // never read from the backend
    std::optional<qint64> createdAt;
    std::optional<qint64> updatedAt;
    std::optional<QString> type;
    QString lastCheckAt = QStringLiteral("0");
    std::optional<QString> iconUrl;
    QString nodeNo;
    QString congestionStateLabel = QStringLiteral("空闲");
    QString sni;
    QString foreignHost;
    QString foreignPort;
    QString foreignSni;

    static ServerEntity fromMap(const QVariantMap &map);
    static ServerEntity fromJson(const QString &json);
    QVariantMap toMap() const;
    QString toJson() const;
    // The node as the screens show it: the stored map without the password, plus the plain
    // names the rows bind to ("name", "iconUrl").
    QVariantMap toViewMap() const;
    // One log line; the node password is never part of it.
    QString toString() const;

    // A failure answer of the node-connect call: the id carries the failure, the name the message.
    static ServerEntity failure(qint64 failureId, const QString &message);
};

// Reads a JSON array of node objects.
QList<ServerEntity> serverEntityFromList(const QVariantList &list);
