#include "trusted_network_factory.h"

#include "backend/tls_trust.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

class TrustedAccessManager : public QNetworkAccessManager
{
public:
    TrustedAccessManager(const QSslConfiguration &ssl, QObject *parent)
        : QNetworkAccessManager(parent), m_ssl(ssl)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            return QNetworkAccessManager::createRequest(op, request, data);
        QNetworkRequest trusted(request);
        trusted.setSslConfiguration(m_ssl);
        return QNetworkAccessManager::createRequest(op, trusted, data);
    }

private:
    const QSslConfiguration m_ssl;
};

} // namespace

QNetworkAccessManager *TrustedNetworkFactory::create(QObject *parent)
{
    return new TrustedAccessManager(qel::trustedSslConfiguration(), parent);
}
