#pragma once

#include "backend/config_entity.h"

#include <QString>

#include <qcoro/qcorotask.h>

// The backend calls about servers and the remote configuration. Stateless: one coroutine per
// endpoint, each on the current base address.
class ServerService
{
public:
    // GET "/config/list": the configuration record from "data". Raises when the call failed or
    // "data" is not an object, and RecordError when a member has the wrong type.
    QCoro::Task<ConfigEntity> config() const;

    // GET "/config/alternateDomainName": on success the alternate base address from "data",
    // otherwise (after the lines "失败" and the answer's "msg") the empty text. Raises when the
    // call failed. An address that is not an https origin counts as none.
    QCoro::Task<QString> alternateUrlGet() const;
};
