/*
 * Fetches the backend's update answer, checks it and keeps the result for QML and the offer
 * dialogs. getUpgradeInfo refuses an unsuccessful envelope and passes the rest to applyAnswer,
 * which parses into locals before it touches the members. The static helpers stand apart from that
 * state: they build the dialog text and turn a download link into a local file name.
 */
#include "upgrade_model.h"

#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/url_policy.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

namespace {
// A QPointer turns null when the model is destroyed, so shared() then returns null instead of a
// dangling pointer.
QPointer<UpgradeModel> s_shared;
} // namespace

UpgradeModel::UpgradeModel(QObject *parent) : QObject(parent) {}

UpgradeModel *UpgradeModel::shared()
{
    return s_shared;
}

void UpgradeModel::setShared(UpgradeModel *model)
{
    s_shared = model;
}

QCoro::Task<bool> UpgradeModel::getUpgradeInfo()
{
    HttpParams params;
    params.set(QStringLiteral("channelType"), QStringLiteral("1"));
    const QVariant answer =
        co_await HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/version/upgrade"), params);
    qCDebug(lcScreens) << "AppUrls.upgrade================================";
    qCDebug(lcScreens).noquote() << HttpUtil::logText(answer);
    const QVariantMap envelope = HttpUtil::asMap(answer);
    // applyAnswer does not look at the success status itself, so this check has to come first.
    if (!HttpUtil::isSuccess(answer))
        throw RecordError("update answer refused: " + envelope.value(QStringLiteral("msg")).toString().toStdString());
    applyAnswer(answer);
    co_return true;
}

void UpgradeModel::applyAnswer(const QVariant &answer)
{
    const QVariantMap envelope = HttpUtil::asMap(answer);
    const QVariant dataValue = envelope.value(QStringLiteral("data"));
    if (dataValue.typeId() != QMetaType::QVariantMap)
        throw RecordError("update answer: data is not an object");
    const QVariantMap data = dataValue.toMap();
    const QVariant mandatory = data.value(QStringLiteral("mandatoryUpgrade"));
    bool ok = false;
    const double number = mandatory.toDouble(&ok);
    // A string is refused by type because "2" would also convert with ok set. The cast drops
    // fractions: 2.0 equals 2 and passes, 2.5 differs from 2 and raises.
    if (qel::isAbsentOrNull(mandatory) || mandatory.typeId() == QMetaType::QString || !ok
        || number != static_cast<int>(number))
        throw RecordError("update answer: mandatoryUpgrade is not an integer");
    const int value = static_cast<int>(number);
    QString link, name, date, version;
    // Any value but UpToDate reads the offer, even one outside the enum. An inner data that is not
    // an object counts as an empty offer.
    if (value != UpToDate) {
        const QVariant inner = data.value(QStringLiteral("data"));
        const QVariantMap offer = inner.typeId() == QMetaType::QVariantMap ? inner.toMap() : QVariantMap();
        link = qel::optionalText(offer, QStringLiteral("downloadLink"), "UpgradeModel");
        name = qel::optionalText(offer, QStringLiteral("appName"), "UpgradeModel");
        date = qel::optionalText(offer, QStringLiteral("releaseDate"), "UpgradeModel");
        version = qel::optionalText(offer, QStringLiteral("versionNumber"), "UpgradeModel");
    }
    // Assigned after the last check that raises, so a refused answer leaves the former values.
    // UpToDate clears the four texts, and changed() fires once all five fields agree.
    m_mandatory = value;
    m_downloadLink = link;
    m_appName = name;
    m_releaseDate = date;
    m_versionNumber = version;
    emit changed();
}

QString UpgradeModel::offerText(const QString &appName, const QString &versionNumber,
                                const QString &fileName, const QString &releaseDate)
{
    // "2024-05-01 10:00:00" gives "2024-05-01"; a text without a space is kept whole.
    const qsizetype space = releaseDate.indexOf(u' ');
    const QString day = space < 0 ? releaseDate : releaseDate.left(space);
    return QStringLiteral("程序：") + appName + QStringLiteral("\n版本号：") + versionNumber
           + QStringLiteral("\n安装包：") + fileName + QStringLiteral("\n发布日期：") + day;
}

QString UpgradeModel::safeBaseName(QString name, const QString &extension)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\x00-\\x1f\\x7f<>:\"/\\\\|?*]"));
    name.replace(unsafe, QStringLiteral("_"));
    // Leading dots would hide the file or climb ("..", ".exe"); trailing dots and spaces are
    // dropped by Windows and would change the name.
    while (name.startsWith(u'.') || name.startsWith(u' '))
        name.remove(0, 1);
    while (name.endsWith(u'.') || name.endsWith(u' '))
        name.chop(1);
    // Tested before the extension is added: a name like "..." is empty by now and would otherwise
    // come out as a bare ".exe".
    if (name.isEmpty())
        return {};
    if (!name.endsWith(extension, Qt::CaseInsensitive))
        name += extension;
    // Device names stay devices on Windows whatever their extension ("CON.exe", "com1.tar.exe").
    static const QRegularExpression device(
        QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])$"), QRegularExpression::CaseInsensitiveOption);
    // Only the part before the first dot counts, so "com1.tar.exe" becomes "_com1.tar.exe";
    // trimming also catches "con .exe".
    if (device.match(name.section(u'.', 0, 0).trimmed()).hasMatch())
        name.prepend(u'_');
    // Comes last so that an added prefix or extension is counted. With ".exe", 196 characters are
    // kept and the ending survives the cut.
    if (name.size() > 200)
        name = name.left(200 - extension.size()) + extension;
    return name;
}

std::optional<QString> UpgradeModel::installerFileName(const QString &link)
{
    const QUrl url = UrlPolicy::fetchable(link);
    if (url.isEmpty())
        return std::nullopt;
    // Decoded before splitting, so an encoded slash separates segments too: "/dl/a%2Fb.exe" yields
    // "b.exe". A path ending in a slash has an empty last segment and gives no name.
    const QString path = url.path(QUrl::FullyDecoded);
    const QString last = path.section(u'/', -1);
    const QString safe = safeBaseName(last, installerExtension());
    if (safe.isEmpty())
        return std::nullopt;
    return safe;
}
