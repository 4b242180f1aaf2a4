#pragma once

#include "account/user_entity.h"
#include "backend/http_util.h"
#include "commerce/coupon_entity.h"

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

// The MD5 digest of the text's UTF-8 bytes in 32 lowercase hex digits: the only form in which a
// password ever leaves the client.
QString generateMD5(const QString &text);

// The account calls of the backend. Stateless: one coroutine per endpoint, each on the current
// base address. Each takes the caller's parameters, sends the table's keys first in their fixed
// order (a "password" as its digest), then any further keys of the caller, and hands back the
// decoded envelope unchanged; the caller judges "success". A failed POST raises HttpError.
class UserService
{
public:
    // POST "/auth/login": "username", "password", "userType" = "2".
    QCoro::Task<QVariant> login(HttpParams params) const;
    // POST "/auth/register": "email", "password", "verifyCode", "vdqDigitalId", "userType" = "2".
    QCoro::Task<QVariant> registerAccount(HttpParams params) const;
    // POST "/auth/sendCode": "username", "type", "codeBizType" (= "type"), "userType" = "2".
    // "code" 200 in the answer means the code was sent.
    QCoro::Task<QVariant> sendCode(HttpParams params) const;
    // POST "/auth/retrievePassword": "email", "password", "verifyCode", "userType" = "2".
    QCoro::Task<QVariant> resetPass(HttpParams params) const;
    // GET "/user/info": the record in "data". Raises when the call failed (the API client then
    // yields a text instead of a map) or "data" is not an object, and RecordError when a member
    // has the wrong type.
    QCoro::Task<UserEntity> getUserInfo() const;
    // GET "/user/syncDigitalId": "vdqDigitalId", "email". A failed call yields the text "{}".
    QCoro::Task<QVariant> syncDigitalId(HttpParams params) const;
    // GET "/member-coupon/list": the account's coupons of "data" (none when "data" is absent or
    // null). Raises HttpError when the call failed, RefusedAnswer on a refusal and RecordError
    // when a coupon cannot be read.
    QCoro::Task<QList<CouponEntity>> couponList() const;
    // GET "/member-coupon/list/home": the coupons offered on the home screen, read the same way.
    QCoro::Task<QList<CouponEntity>> couponHomeList() const;
};
