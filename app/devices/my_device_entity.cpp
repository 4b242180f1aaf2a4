/*
 * Converts a device between the backend's map and a typed record, and writes it back as a map or
 * as JSON text. Both outputs draw on one member table, so a new member has to be added there and
 * in fromMap to survive a round trip.
 */
#include "my_device_entity.h"

#include "backend/json_record.h"

namespace {

// The sequence matters for ordered output; a QVariantMap sorts by key and loses it.
OrderedMembers orderedMembers(const MyDeviceEntity &d)
{
    return {
        {QStringLiteral("id"), d.id},
        {QStringLiteral("deviceId"), d.deviceId},
        {QStringLiteral("deviceName"), d.deviceName},
        {QStringLiteral("deviceModel"), d.deviceModel},
        {QStringLiteral("createTime"), d.createTime},
        {QStringLiteral("updateTime"), d.updateTime},
    };
}

} // namespace

MyDeviceEntity MyDeviceEntity::fromMap(const QVariantMap &map)
{
    // Each read raises on failure, so a partly filled `d` never gets out.
    const RecordReader r(map, "device");
    MyDeviceEntity d;
    d.id = r.requiredInt(QStringLiteral("id"));
    d.deviceId = r.requiredText(QStringLiteral("deviceId"));
    d.deviceName = r.requiredText(QStringLiteral("deviceName"));
    d.deviceModel = r.requiredText(QStringLiteral("deviceModel"));
    d.createTime = r.requiredText(QStringLiteral("createTime"));
    d.updateTime = r.requiredText(QStringLiteral("updateTime"));
    return d;
}

QVariantMap MyDeviceEntity::toMap() const
{
    return mapOf(orderedMembers(*this));
}

QString MyDeviceEntity::toJson() const
{
    return jsonText(orderedMembers(*this));
}

QList<MyDeviceEntity> myDeviceEntityFromList(const QVariantList &list)
{
    QList<MyDeviceEntity> out;
    out.reserve(list.size());
    for (const QVariant &v : list) {
        // Checked before toMap(), which would turn any other type into an empty map and blame a
        // missing member instead.
        if (v.typeId() != QMetaType::QVariantMap)
            throw RecordError("device list: an element is not an object");
        out.append(MyDeviceEntity::fromMap(v.toMap()));
    }
    return out;
}
