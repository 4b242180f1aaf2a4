#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// One device bound to the account. Every member is required: the reader throws RecordError on a
// missing member or one of the wrong type instead of returning half a record.
struct MyDeviceEntity
{
    qint64 id = 0;
    QString deviceId;    // as the API client sends it for this machine
    QString deviceName;
    QString deviceModel; // not shown
    QString createTime;  // first sign-in, as the backend formats it
    QString updateTime;  // last sign-in, as the backend formats it

    static MyDeviceEntity fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
    QString toJson() const;
    bool operator==(const MyDeviceEntity &) const = default;
};

// The devices of a "deviceList" array; one element that is not a readable device fails the whole
// list with RecordError.
QList<MyDeviceEntity> myDeviceEntityFromList(const QVariantList &list);
