#pragma once

#include "support/local_stack.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// What the end-to-end suites share: the local stack up, the app's settings pointed at it, the
// core trusting the stack's CA, the store in a fresh profile, and the demo account signed in.
namespace stack_session {

// Starts the stack and prepares the process. False with *error set when anything failed.
bool begin(LocalStack &stack, bool mainland, QString *error);
// Signs the demo account in through the API client and stores the token.
bool signIn(QString *error);
// A port accepts connections on 127.0.0.1 within timeoutMs.
bool portOpen(quint16 port, int timeoutMs = 3000);
// Adds a fault to the stack's devserver (see its admin interface); an empty object clears them
// all. False when the server did not take it.
bool setFault(const LocalStack &stack, const QJsonObject &fault);
// The devserver's notice and home coupon offer on (one notice, the account's open coupons) or
// off (none of either). begin() turns them off.
bool setHomeDialogs(const LocalStack &stack, bool on);
// Overwrites members of one of the devserver's nodes (as its list and connect answer give them).
bool setNodeValues(const LocalStack &stack, const QString &nodeNo, const QJsonObject &values);

// One call to the devserver's admin interface (GET, POST with `body`, DELETE); its JSON answer,
// none when the call failed.
std::optional<QJsonObject> adminRequest(const LocalStack &stack, const QByteArray &method,
                                        const QString &path, const QJsonObject &body = {});
// The e-mail codes the devserver issued for an address, oldest first ("code", "type", "used").
QJsonArray issuedCodes(const LocalStack &stack, const QString &email);

// The stack's web page fetched by curl through the tunnel's SOCKS5 port (7890), at a host that is
// not the what-is-my-IP services' (those always go direct): the page, or "FAILED: " and curl's
// error. *url, when given, gets the address asked for.
QString curlThroughTunnel(const LocalStack &stack, QString *url = nullptr);

} // namespace stack_session
