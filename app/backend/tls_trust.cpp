#include "tls_trust.h"

#include "app_settings.h"
#include "logging.h"

#include <QSslCertificate>

namespace qel {

QSslConfiguration trustedSslConfiguration()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extraCa = AppSettings::instance().extraCaFile;
    if (!extraCa.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCa, QSsl::Pem);
        if (extra.isEmpty())
            qCWarning(lcBackend) << "the extra CA file holds no certificate:" << extraCa;
        else
            ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return ssl;
}

} // namespace qel
