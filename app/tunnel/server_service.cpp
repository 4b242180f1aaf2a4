/*
 * Fetches the remote configuration and the alternate base address, each with one GET on the base
 * address in force at the time of the call. Both take the answer's "data" member and check its
 * type before using it. config() does not look at the success flag, while alternateUrlGet() turns
 * a refusal into an empty text.
 */
#include "server_service.h"

#include "backend/http_util.h"
#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/url_policy.h"

#include <QUrl>

QCoro::Task<ConfigEntity> ServerService::config() const
{
    const QVariant answer = co_await HttpUtil::_getInstance().get(qel::baseUrl() + QLatin1String("/config/list"));
    const QVariant data = HttpUtil::asMap(answer).value(QStringLiteral("data"));
    // A missing "data" gives an invalid QVariant, so it fails this check just as a wrong type
    // does.
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("the configuration answer carries no \"data\" object");
    co_return ConfigEntity::fromMap(data.toMap());
}

QCoro::Task<QString> ServerService::alternateUrlGet() const
{
    const QVariant answer =
        co_await HttpUtil::_getInstance().get(qel::baseUrl() + QLatin1String("/config/alternateDomainName"));
    const QVariantMap envelope = HttpUtil::asMap(answer);
    if (!HttpUtil::isSuccess(envelope)) {
        qCDebug(lcBackend).noquote() << "失败";
        qCDebug(lcBackend).noquote() << envelope.value(QStringLiteral("msg")).toString();
        co_return QString();
    }
    const QVariant data = envelope.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QString)
        throw RecordError("the alternate address is not a text");
    // It becomes the base address and is stored in QEL_BEST_URL: an https origin only.
    const QString origin = UrlPolicy::httpsOrigin(data.toString());
    // The caller gets the same empty text as after a refusal; only the log tells the two apart.
    if (origin.isEmpty())
        qCDebug(lcBackend).noquote() << "alternate address is not an https origin, ignored:" << data.toString();
    co_return origin;
}
