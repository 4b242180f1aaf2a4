#pragma once

#include "backend/http_util.h"
#include "backend/refused_answer.h"
#include "devices/my_device_entity.h"

#include <QList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

// The devices bound to the account. The sign-in screen counts them and the device screen lists
// and unbinds them, so the calls sit below both account/ and commerce/. Stateless: one coroutine
// per endpoint, each on the current base address.
class DeviceService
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
