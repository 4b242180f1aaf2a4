#pragma once

#include <QQmlNetworkAccessManagerFactory>

// Network access for QML (remote images such as node flags): every HTTPS request carries the
// app's trusted TLS settings, so a deployment's extra CA is honoured and peers stay verified.
class TrustedNetworkFactory : public QQmlNetworkAccessManagerFactory
{
public:
    // Called by the engine, possibly from its image-loading thread.
    QNetworkAccessManager *create(QObject *parent) override;
};
