/*
 * Fetches the account's devices and removes one of them, over the shared HTTP client. deviceList
 * judges the answer and returns typed records or raises, whereas unBound leaves the judging to its
 * caller.
 */
#include "device_service.h"

#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"

QCoro::Task<QList<MyDeviceEntity>> DeviceService::deviceList() const
{
    const QVariant answer =
        co_await HttpUtil::_getInstance().get(qel::baseUrl() + QLatin1String("/device/list"));
    const QVariantMap envelope = HttpUtil::asMap(answer);
    // The refusal test comes first, so the backend's own code and message are raised instead of a
    // complaint about missing "data".
    if (!HttpUtil::isSuccess(envelope)) {
        throw RefusedAnswer(envelope.value(QStringLiteral("code")).toInt(),
                            envelope.value(QStringLiteral("msg")).toString());
    }
    const QVariant data = envelope.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("the device answer carries no \"data\" object");
    const QVariant list = data.toMap().value(QStringLiteral("deviceList"));
    // An empty array is a valid answer and gives an empty list; an absent or null one raises.
    if (list.typeId() != QMetaType::QVariantList)
        throw RecordError("the device answer carries no \"deviceList\" array");
    co_return myDeviceEntityFromList(list.toList());
}

// Removal is a GET with its parameters, so a repeated call sends the removal again.
QCoro::Task<QVariantMap> DeviceService::unBound(HttpParams params) const
{
    qCDebug(lcCommerce).noquote() << "unBound:" << params.toLogText();
    const QVariant answer =
        co_await HttpUtil::_getInstance().get(qel::baseUrl() + QLatin1String("/device/remove"), params);
    qCDebug(lcCommerce).noquote() << "unBound answer:" << HttpUtil::logText(answer);
    co_return HttpUtil::asMap(answer);
}
