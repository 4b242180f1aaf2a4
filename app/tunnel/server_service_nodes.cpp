// The node calls of ServerService.
#include "server_service.h"

#include "backend/json_record.h"
#include "backend/logging.h"
#include "backend/runtime_values.h"

namespace {

void logRefusal(const QVariantMap &envelope)
{
    qCDebug(lcTunnel).noquote() << QStringLiteral("失败");
    qCDebug(lcTunnel).noquote() << envelope.value(QStringLiteral("msg")).toString();
}

} // namespace

// A refusal gives an empty list, which fetchServerList() takes as "nothing changed"; a success
// with malformed contents raises instead.
QCoro::Task<QList<ServerEntity>> ServerService::server() const
{
    const QVariant answer = co_await HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/node/list"));
    const QVariantMap envelope = HttpUtil::asMap(answer);
    if (!HttpUtil::isSuccess(answer)) {
        logRefusal(envelope);
        co_return QList<ServerEntity>();
    }
    const QVariant data = envelope.value(QStringLiteral("data"));
    // Without this check toMap() would turn a text or a number into an empty map, and the error
    // would blame "nodeList".
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("node list answer: \"data\" is not an object");
    const QVariant list = data.toMap().value(QStringLiteral("nodeList"));
    if (list.typeId() != QMetaType::QVariantList)
        throw RecordError("node list answer: \"nodeList\" is not a list");
    co_return serverEntityFromList(list.toList());
}

// A refusal is returned, not raised, so callers must look at the id before using the record as
// connection data.
QCoro::Task<ServerEntity> ServerService::serverConnect(HttpParams params) const
{
    const QVariant answer =
        co_await HttpUtil::instance().get(qel::baseUrl() + QStringLiteral("/node/connect"), params);
    const QVariantMap envelope = HttpUtil::asMap(answer);
    if (HttpUtil::isSuccess(answer)) {
        const QVariant data = envelope.value(QStringLiteral("data"));
        if (data.typeId() != QMetaType::QString)
            throw RecordError("node connect answer: \"data\" is not a text");
        // On success "data" is a text that itself holds JSON, hence fromJson() and not fromMap().
        co_return ServerEntity::fromJson(data.toString());
    }
    const QVariant msg = envelope.value(QStringLiteral("msg"));
    // A missing or null "msg" is accepted and becomes an empty name; a number or an object raises.
    if (msg.isValid() && msg.typeId() != QMetaType::QString && msg.typeId() != QMetaType::Nullptr)
        throw RecordError("node connect answer: \"msg\" is not a text");
    // A missing or non-numeric code reads as 0 and so ends as -1, like any code not listed below.
    const int code = envelope.value(QStringLiteral("code")).toInt();
    const qint64 id = code == 403 ? -4 : code == 10502 ? -3 : code == 10504 ? -2 : -1;
    co_return ServerEntity::failure(id, msg.toString());
}
