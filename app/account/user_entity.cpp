/*
 * Converts the signed-in user's record between a QVariantMap and UserEntity. fromMap fills absent
 * members with fallbacks, while toMap and toJson both write from orderedMembers, so their keys
 * cannot drift apart.
 */
#include "user_entity.h"

#include "backend/json_record.h"

namespace {

// A key renamed here must change in fromMap too, or stored records stop reading back.
OrderedMembers orderedMembers(const UserEntity &u)
{
    return {
        {QStringLiteral("email"), u.email},
        {QStringLiteral("level"), u.level},
        {QStringLiteral("inviteCode"), u.inviteCode},
        {QStringLiteral("invitationPageLink"), u.invitationPageLink},
        {QStringLiteral("inviteNum"), u.inviteNum},
        {QStringLiteral("setMealExpiredTime"), u.setMealExpiredTime},
    };
}

} // namespace

UserEntity UserEntity::fromMap(const QVariantMap &map)
{
    const RecordReader r(map, "user");
    UserEntity u;
    u.email = r.text(QStringLiteral("email"), QString());
    u.inviteCode = r.text(QStringLiteral("inviteCode"), QString());
    u.invitationPageLink = r.text(QStringLiteral("invitationPageLink"), QString());
    u.inviteNum = r.integer(QStringLiteral("inviteNum"), 0);
    // The fallback equals the struct's initial value, so an empty map yields a record equal to a
    // default UserEntity.
    u.level = r.integer(QStringLiteral("level"), 2);
    u.setMealExpiredTime = r.text(QStringLiteral("setMealExpiredTime"), QString());
    return u;
}

QVariantMap UserEntity::toMap() const
{
    return mapOf(orderedMembers(*this));
}

QString UserEntity::toJson() const
{
    return jsonText(orderedMembers(*this));
}
