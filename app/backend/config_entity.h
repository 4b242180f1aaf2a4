#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

// The remote configuration record: links to help, customer service, the website and other pages
// that several screens show. Every member is an optional text; a null QString means the backend
// sent none.
class ConfigEntity
{
    Q_GADGET
    Q_PROPERTY(QString commonProblem MEMBER commonProblem)
    Q_PROPERTY(QString popularUrl MEMBER popularUrl)
    Q_PROPERTY(QString customerServiceUrl MEMBER customerServiceUrl)
    Q_PROPERTY(QString antiLostLink MEMBER antiLostLink)
    Q_PROPERTY(QString websiteUrl MEMBER websiteUrl)
    Q_PROPERTY(QString telegramUrl MEMBER telegramUrl)
public:
    QString commonProblem;
    QString popularUrl;
    QString customerServiceUrl;
    QString antiLostLink;
    QString websiteUrl;
    QString telegramUrl;

    // Reads the "data" object of the configuration answer. The kept members and the ones the
    // backend sends but the client does not keep must each be a text or null; anything else
    // throws RecordError.
    static ConfigEntity fromMap(const QVariantMap &map);
    // The kept members under the backend's names; null for a member the backend did not send.
    QVariantMap toMap() const;
    QString toJson() const;

    bool operator==(const ConfigEntity &) const = default;
};

Q_DECLARE_METATYPE(ConfigEntity)
