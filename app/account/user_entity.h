#pragma once

#include <QString>
#include <QVariantMap>

// The signed-in user's record. The reader throws RecordError on a member of the wrong type.
struct UserEntity
{
    QString email;
    QString inviteCode;
    QString invitationPageLink;
    qint64 inviteNum = 0;
    qint64 level = 2; // 0: no membership; anything else: a membership with an end time
    QString setMealExpiredTime;

    static UserEntity fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
    QString toJson() const;
    bool operator==(const UserEntity &) const = default;
};
