/*
 * Converts a certificate error's chain to DER byte arrays that QML can hold, keeping the engine's
 * order.
 */
#include "web_certificates.h"

#include <QSslCertificate>

WebCertificates::WebCertificates(QObject *parent) : QObject(parent) {}

QVariantList WebCertificates::chainOf(const QWebEngineCertificateError &error) const
{
    QVariantList der;
    for (const QSslCertificate &certificate : error.certificateChain())
        der << certificate.toDer();
    return der;
}
