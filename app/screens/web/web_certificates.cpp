#include "web_certificates.h"

#include <QSslCertificate>

WebCertificates::WebCertificates(QObject *parent) : QObject(parent) {}

QVariant WebCertificates::chainOf(const QWebEngineCertificateError &error) const
{
    return QVariant::fromValue(error.certificateChain());
}
