/*
 * Sends the plan, payment and order requests through the shared HTTP client and keeps the payment
 * methods in local storage. getLogged and postLogged do the common work: join the current base
 * address and the path, await the answer, log it and turn it into a map. plan and orderList go on
 * to build typed records and raise on a wrong shape, while the other endpoints return the map for
 * the caller to judge. The cached list is read and written apart from these calls, so a caller
 * that wants it fresh has to store the fetched methods itself.
 */
#include "plan_service.h"

#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"

#include <QJsonDocument>

namespace {

// Keeps "no list" apart from "wrong type": absent or null gives an empty list, while a text or an
// object in its place raises.
QVariantList listMember(const QVariantMap &data, const QString &key)
{
    const QVariant v = data.value(key);
    if (qel::isAbsentOrNull(v))
        return {};
    if (v.typeId() != QMetaType::QVariantList)
        throw RecordError("\"" + key.toStdString() + "\" is not an array");
    return v.toList();
}

// Braced parameter lists do not go into co_await expressions: g++ 12 miscompiles their
// backing arrays in coroutine frames.
HttpParams oneParam(const char *name, const char *value)
{
    HttpParams p;
    p.set(QString::fromLatin1(name), QString::fromLatin1(value));
    return p;
}

// `params` is taken by value so that the coroutine frame owns it across the suspension. `name` is
// only a pointer and is used again after the await, so it must outlive the call; the callers pass
// literals.
QCoro::Task<QVariantMap> postLogged(const char *name, const QString &path, HttpParams params)
{
    qCDebug(lcCommerce).noquote() << name << params.toLogText();
    // The base address is read on each call, so a changed one takes effect with the next request.
    const QVariant answer = co_await HttpUtil::_getInstance().post(qel::baseUrl() + path, params);
    qCDebug(lcCommerce).noquote() << name << "answer:" << HttpUtil::logText(answer);
    co_return HttpUtil::asMap(answer);
}

// Unlike postLogged, this logs only the answer, not the parameters.
QCoro::Task<QVariantMap> getLogged(const char *name, const QString &path, HttpParams params)
{
    const QVariant answer = co_await HttpUtil::_getInstance().get(qel::baseUrl() + path, params);
    qCDebug(lcCommerce).noquote() << name << "answer:" << HttpUtil::logText(answer);
    co_return HttpUtil::asMap(answer);
}

} // namespace

QCoro::Task<PlanCatalogue> PlanService::plan() const
{
    const QVariantMap envelope = co_await getLogged("plan", QStringLiteral("/setmeal/list"), {});
    PlanCatalogue out;
    // A refusal is reported through this flag instead of being raised, and "data" is still read,
    // so lists can be filled even when `success` is false.
    out.success = HttpUtil::isSuccess(envelope);
    const QVariant data = envelope.value(QStringLiteral("data"));
    if (data.typeId() == QMetaType::QVariantMap) {
        out.meal = planEntityFromList(listMember(data.toMap(), QStringLiteral("setMealList")));
        out.pay = payEntityFromList(listMember(data.toMap(), QStringLiteral("paySettingList")));
    } else if (!qel::isAbsentOrNull(data)) {
        // Absent or null "data" leaves both lists empty; any other type that is not an object
        // raises.
        throw RecordError("the plan answer's \"data\" is not an object");
    }
    co_return out;
}

QCoro::Task<QVariantMap> PlanService::couponList(HttpParams params) const
{
    co_return co_await getLogged("couponList", QStringLiteral("/member-coupon/list/setmeal"), params);
}

QCoro::Task<QVariantMap> PlanService::buy(HttpParams params) const
{
    co_return co_await postLogged("buy", QStringLiteral("/payin/order"), params);
}

QCoro::Task<QVariantMap> PlanService::setInviter(HttpParams params) const
{
    co_return co_await postLogged("setInviter", QStringLiteral("/user/setInviter"), params);
}

QCoro::Task<QVariantMap> PlanService::queryOrder(HttpParams params) const
{
    co_return co_await postLogged("queryOrder", QStringLiteral("/order/qrCode/orderInfo"), params);
}

QCoro::Task<QList<MyOrderEntity>> PlanService::orderList() const
{
    // One request and no paging loop: the result holds just the records of this single answer.
    const QVariantMap envelope =
        co_await getLogged("orderList", QStringLiteral("/order/page"), oneParam("size", "100"));
    // Judged before the shape of "data", so a refusal reaches the caller with its code and message
    // rather than as a RecordError. A missing code reads as 0.
    if (!HttpUtil::isSuccess(envelope)) {
        throw RefusedAnswer(envelope.value(QStringLiteral("code")).toInt(),
                            envelope.value(QStringLiteral("msg")).toString());
    }
    const QVariant data = envelope.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("the order answer carries no \"data\" object");
    const QVariant records = data.toMap().value(QStringLiteral("records"));
    // Stricter than listMember: an absent or null list raises here too, while an empty array gives
    // an empty list.
    if (records.typeId() != QMetaType::QVariantList)
        throw RecordError("the order answer carries no \"records\" array");
    co_return myOrderEntityFromList(records.toList());
}

QCoro::Task<QVariantMap> PlanService::cancelPay(HttpParams params) const
{
    co_return co_await postLogged("cancelPay", QStringLiteral("/order/cancel"), params);
}

QCoro::Task<QVariantMap> PlanService::banner() const
{
    co_return co_await getLogged("banner", QStringLiteral("/advert/list"), oneParam("advertType", "2"));
}

QCoro::Task<QVariantMap> PlanService::notice() const
{
    co_return co_await getLogged("notice", QStringLiteral("/notice/list"), oneParam("noticeType", "1"));
}

QCoro::Task<QList<PayEntity>> cachedPayList()
{
    const QVariantList stored = co_await SharedPreferencesUtil::getInstance().getList(QStringLiteral("QEL_PAY_LIST"));
    QVariantList maps;
    for (const QVariant &v : stored) {
        if (v.typeId() != QMetaType::QString)
            throw RecordError("QEL_PAY_LIST: an element is not a JSON text");
        // Text that does not parse gives a null document, so the object test below catches broken
        // JSON as well as arrays.
        const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
        if (!doc.isObject())
            throw RecordError("QEL_PAY_LIST: an element is not a JSON object");
        // An object converts to a QVariantMap, so cached methods pass through the same reader as
        // those from the backend.
        maps.append(doc.toVariant());
    }
    co_return payEntityFromList(maps);
}

QCoro::Task<bool> storePayList(QList<PayEntity> methods)
{
    // Must use the same key as cachedPayList, which expects each element to be one method's JSON
    // text.
    co_return co_await SharedPreferencesUtil::getInstance().setRecords(QStringLiteral("QEL_PAY_LIST"), methods);
}
