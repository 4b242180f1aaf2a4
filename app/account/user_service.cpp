/*
 * Turns account operations into HTTP calls and checks the answers that become typed records. The
 * POST calls and syncDigitalId order their parameters with endpointParams, send them through
 * postCall or getCall, and return the envelope unjudged. getUserInfo and the coupon calls go
 * further: they take "data" out of the envelope and raise an exception when it does not have the
 * expected shape.
 */
#include "user_service.h"

#include "backend/logging.h"
#include "backend/record_reader.h"
#include "backend/runtime_values.h"
#include "backend/refused_answer.h"

#include <QCryptographicHash>

namespace {

const QString kPassword = QStringLiteral("password");
const QString kUserType = QStringLiteral("userType");
const QString kAppUserType = QStringLiteral("2");

// The caller's parameters with the endpoint's keys first, in the endpoint's order (a key the
// caller left out stays out), then the caller's other keys in the caller's order. The password
// goes out as its digest.
HttpParams endpointParams(const HttpParams &caller, const QStringList &order)
{
    HttpParams out;
    for (const QString &name : order) {
        // Only keys named in the order reach the digest, so an endpoint that takes a password must
        // list it there. For an order of username, password, userType and a caller holding
        // password, x, username, the result is username, the digest, then x. The digest is applied
        // here, so callers pass the plain text; a value they had already digested would be
        // digested twice.
        if (caller.contains(name))
            out.set(name, name == kPassword ? generateMD5(caller.value(name)) : caller.value(name));
    }
    for (const auto &[name, value] : caller.items()) {
        if (!order.contains(name))
            out.set(name, value);
    }
    return out;
}


// Path and parameters are taken by value so that the coroutine frame owns them. Callers such as
// login are plain functions that return this task and end at once; a reference to their locals
// would dangle after the first suspension.
QCoro::Task<QVariant> postCall(const char *operation, QString path, HttpParams params)
{
    qCDebug(lcAccount).noquote() << operation << "parameters:" << params.toLogText();
    const QVariant answer = co_await HttpUtil::_getInstance().post(qel::baseUrl() + path, params);
    qCDebug(lcAccount).noquote() << operation << "answer:" << HttpUtil::logText(answer);
    co_return answer;
}

QCoro::Task<QVariant> getCall(const char *operation, QString path, HttpParams params)
{
    qCDebug(lcAccount).noquote() << operation << "parameters:" << params.toLogText();
    const QVariant answer = co_await HttpUtil::_getInstance().get(qel::baseUrl() + path, params);
    qCDebug(lcAccount).noquote() << operation << "answer:" << HttpUtil::logText(answer);
    co_return answer;
}

} // namespace

QString generateMD5(const QString &text)
{
    // MD5 yields 16 bytes and toHex writes two ASCII digits for each, so reading them as Latin-1
    // loses nothing.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QCoro::Task<QVariant> UserService::login(HttpParams params) const
{
    // Set before endpointParams runs, because that function sends only the keys it finds present.
    params.set(kUserType, kAppUserType);
    return postCall("login", QStringLiteral("/auth/login"),
                    endpointParams(params, {QStringLiteral("username"), kPassword, kUserType}));
}

QCoro::Task<QVariant> UserService::registerAccount(HttpParams params) const
{
    params.set(kUserType, kAppUserType);
    return postCall(
        "register", QStringLiteral("/auth/register"),
        endpointParams(params, {QStringLiteral("email"), kPassword, QStringLiteral("verifyCode"),
                                QStringLiteral("vdqDigitalId"), kUserType}));
}

QCoro::Task<QVariant> UserService::sendCode(HttpParams params) const
{
    // Copies the value under the second key; a caller that gives no type causes no codeBizType to
    // be added.
    if (params.contains(QStringLiteral("type")))
        params.set(QStringLiteral("codeBizType"), params.value(QStringLiteral("type")));
    params.set(kUserType, kAppUserType);
    return postCall("sendCode", QStringLiteral("/auth/sendCode"),
                    endpointParams(params, {QStringLiteral("username"), QStringLiteral("type"),
                                            QStringLiteral("codeBizType"), kUserType}));
}

QCoro::Task<QVariant> UserService::resetPass(HttpParams params) const
{
    params.set(kUserType, kAppUserType);
    return postCall("resetPass", QStringLiteral("/auth/retrievePassword"),
                    endpointParams(params, {QStringLiteral("email"), kPassword,
                                            QStringLiteral("verifyCode"), kUserType}));
}

QCoro::Task<UserEntity> UserService::getUserInfo() const
{
    const QVariant answer = co_await getCall("getUserInfo", QStringLiteral("/user/info"), {});
    const QVariant data = HttpUtil::asMap(answer).value(QStringLiteral("data"));
    // A missing "data" gives an invalid QVariant, which fails this test just as a null or a list
    // does. The envelope's code is not consulted; only the shape of "data" decides.
    if (data.typeId() != QMetaType::QVariantMap)
        throw RecordError("the user-record answer carries no \"data\" object");
    co_return UserEntity::fromMap(data.toMap());
}

QCoro::Task<QVariant> UserService::syncDigitalId(HttpParams params) const
{
    // Unlike the POST calls, this one adds no userType.
    return getCall(
        "syncDigitalId", QStringLiteral("/user/syncDigitalId"),
        endpointParams(params, {QStringLiteral("vdqDigitalId"), QStringLiteral("email")}));
}

namespace {

QList<CouponEntity> couponsOf(const QVariant &answer)
{
    const QVariantMap envelope = HttpUtil::asMap(answer);
    // The order of the checks matters. A refusal is raised before "data" is looked at, so it
    // cannot pass for an account without coupons, and null is accepted before the type test, which
    // would reject it. A refusal whose code is missing or not a number carries 0.
    if (!HttpUtil::isSuccess(envelope)) {
        throw RefusedAnswer(envelope.value(QStringLiteral("code")).toInt(),
                            envelope.value(QStringLiteral("msg")).toString());
    }
    const QVariant data = envelope.value(QStringLiteral("data"));
    if (qel::isAbsentOrNull(data))
        return {};
    if (data.typeId() != QMetaType::QVariantList)
        throw RecordError("the coupon answer's \"data\" is not an array");
    return couponEntityFromList(data.toList());
}

} // namespace

QCoro::Task<QList<CouponEntity>> UserService::couponList() const
{
    co_return couponsOf(co_await getCall("couponList", QStringLiteral("/member-coupon/list"), {}));
}

QCoro::Task<QList<CouponEntity>> UserService::couponHomeList() const
{
    // Differs from couponList only in its path; a refusal or a malformed list is raised to whoever
    // awaits the task.
    co_return couponsOf(co_await getCall("couponHomeList", QStringLiteral("/member-coupon/list/home"), {}));
}
