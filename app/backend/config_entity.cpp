/*
 * Converts the backend's configuration map into a record of optional texts and back. Reading takes
 * the fields one by one through optionalText, which also gets the record's name; writing builds a
 * single map that toJson serialises. The key spellings stand in both fromMap and toMap and must
 * agree, or a record would not survive the round trip.
 */
#include "config_entity.h"

#include "record_reader.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
constexpr const char *kRecord = "ConfigEntity";
}

ConfigEntity ConfigEntity::fromMap(const QVariantMap &map)
{
    using qel::optionalText;
    ConfigEntity c;
    c.commonProblem = optionalText(map, QStringLiteral("commonProblem"), kRecord);
    c.popularUrl = optionalText(map, QStringLiteral("popularUrl"), kRecord);
    c.customerServiceUrl = optionalText(map, QStringLiteral("customerServiceUrl"), kRecord);
    c.antiLostLink = optionalText(map, QStringLiteral("antiLostLink"), kRecord);
    c.websiteUrl = optionalText(map, QStringLiteral("websiteUrl"), kRecord);
    c.telegramUrl = optionalText(map, QStringLiteral("telegramUrl"), kRecord);
    // Sent by the backend and checked like the others, but no screen uses them.
    for (const char *unused : {"termsOfService", "privacyPolicy", "trialPeriodEnds",
                               "connNodeIsNotLoginIn", "inviteUrl", "invitationPageUrl"})
        optionalText(map, QLatin1String(unused), kRecord);
    return c;
}

QVariantMap ConfigEntity::toMap() const
{
    // A null QString put straight into a QVariant would come out of the JSON conversion as "".
    // Wrapping nullptr gives JSON null instead, so a member the backend never sent stays distinct
    // from one sent empty.
    auto value = [](const QString &s) { return s.isNull() ? QVariant::fromValue(nullptr) : QVariant(s); };
    return {{QStringLiteral("commonProblem"), value(commonProblem)},
            {QStringLiteral("popularUrl"), value(popularUrl)},
            {QStringLiteral("customerServiceUrl"), value(customerServiceUrl)},
            {QStringLiteral("antiLostLink"), value(antiLostLink)},
            {QStringLiteral("websiteUrl"), value(websiteUrl)},
            {QStringLiteral("telegramUrl"), value(telegramUrl)}};
}

QString ConfigEntity::toJson() const
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(toMap())).toJson(QJsonDocument::Compact));
}
