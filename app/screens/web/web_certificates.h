#pragma once

#include <QObject>
#include <QVariant>
#include <QWebEngineCertificateError>
#include <QtQml/qqmlregistration.h>

// The one thing the web screens need from the engine's C++ side: the certificate chain of a
// certificate error, which the engine does not give to QML. Lives in the module QelWeb, which
// only the web screens import, so the engine's libraries load with the first web screen.
class WebCertificates : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit WebCertificates(QObject *parent = nullptr);

    // The error's chain, leaf first, each certificate in DER.
    Q_INVOKABLE QVariantList chainOf(const QWebEngineCertificateError &error) const;
};
