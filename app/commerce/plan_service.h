#pragma once

#include "backend/http_util.h"
#include "commerce/my_device_entity.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// The backend answered, but with "success" other than true: its "code" and "msg" are what the
// caller shows.
class RefusedAnswer : public std::runtime_error
{
public:
    RefusedAnswer(int code, const QString &msg)
        : std::runtime_error(msg.toStdString()), m_code(code), m_msg(msg) {}
    int code() const { return m_code; }
    QString msg() const { return m_msg; }

private:
    int m_code;
    QString m_msg;
};

// The backend calls about plans, payments and devices. Stateless: one coroutine per endpoint,
// each on the current base address.
class PlanService
{
public:
    // GET "/device/list": the devices of "data"."deviceList". Raises HttpError when the call
    // failed (the "{}" of a failed GET), RefusedAnswer when "success" is not true, and
    // RecordError when the list or a device cannot be read.
    QCoro::Task<QList<MyDeviceEntity>> deviceList() const;

    // GET "/device/remove" with "deviceId": the decoded envelope, unjudged (the caller shows
    // "msg" unless "success" is true). Raises HttpError when no envelope came back.
    QCoro::Task<QVariantMap> unBound(HttpParams params) const;
};
