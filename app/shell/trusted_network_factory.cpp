/*
 * Passes the QML engine's requests for a network manager to NetworkAccess.
 */
#include "trusted_network_factory.h"

#include "backend/network_access.h"

QNetworkAccessManager *TrustedNetworkFactory::create(QObject *parent)
{
    return NetworkAccess::createForQml(parent);
}
