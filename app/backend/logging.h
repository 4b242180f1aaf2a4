#pragma once

#include <QLoggingCategory>
#include <QString>

// One category per subsystem. Debug lines never carry a password, its digest, the session
// token, the auth data, the Authorization value or a trojan password: code that handles such a
// value logs a redacted form (see redactConfigText) or nothing at all.
Q_DECLARE_LOGGING_CATEGORY(lcBackend)
Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
Q_DECLARE_LOGGING_CATEGORY(lcTunnel)
Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcAccount)
Q_DECLARE_LOGGING_CATEGORY(lcCommerce)
Q_DECLARE_LOGGING_CATEGORY(lcShell)
Q_DECLARE_LOGGING_CATEGORY(lcScreens)

namespace qel {

// A configuration text with everything from "password = " to the end of its line replaced by
// "***", for log lines. Where the records are at hand, redactedText (tunnel) keeps the rest of
// the line.
QString redactConfigText(const QString &text);

} // namespace qel
