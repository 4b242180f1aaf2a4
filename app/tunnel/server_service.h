#pragma once

#include "backend/config_entity.h"
#include "backend/http_util.h"
#include "tunnel/server_entity.h"

#include <QList>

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

    // GET "/node/list": the nodes of "data"."nodeList" when "success" is true, otherwise (after
    // the lines "失败" and the answer's "msg") an empty list. Raises when the call failed, and
    // RecordError when a node cannot be read.
    QCoro::Task<QList<ServerEntity>> server() const;

    // GET "/node/connect" with "nodeNo": the node's connection data (decrypted by the API
    // client). A refusal comes back as a failure record whose id carries the reason (-4 for
    // code 403, -3 for 10502, -2 for 10504, -1 otherwise) and whose name carries "msg". Raises
    // when the call failed or the answer is not an envelope.
    QCoro::Task<ServerEntity> serverConnect(HttpParams params) const;
};
