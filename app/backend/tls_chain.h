#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace qel {

// True when `chain` (leaf first) verifies against the app's trust (the system's CAs plus the
// extra CA file, as trustedSslConfiguration has them) and the leaf is valid for `host`. For
// components that verify on their own (the embedded web view) and must still trust exactly
// what the rest of the app trusts.
bool chainIsTrusted(const QList<QSslCertificate> &chain, const QString &host);

} // namespace qel
