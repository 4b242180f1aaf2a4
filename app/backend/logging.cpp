#include "logging.h"

#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcBackend, "qel.backend")
Q_LOGGING_CATEGORY(lcStore, "qel.store")
Q_LOGGING_CATEGORY(lcHttp, "qel.http")
Q_LOGGING_CATEGORY(lcTunnel, "qel.tunnel")
Q_LOGGING_CATEGORY(lcCore, "qel.core")
Q_LOGGING_CATEGORY(lcAccount, "qel.account")
Q_LOGGING_CATEGORY(lcCommerce, "qel.commerce")
Q_LOGGING_CATEGORY(lcShell, "qel.shell")
Q_LOGGING_CATEGORY(lcScreens, "qel.screens")

namespace qel {

QString redactConfigText(const QString &text)
{
    // A text cannot tell where a password that holds ", " ends: everything after the key up to
    // the end of its line goes.
    static const QRegularExpression re(QStringLiteral("(password = )[^\\n]*"));
    QString out = text;
    out.replace(re, QStringLiteral("\\1***"));
    return out;
}

} // namespace qel
