/*
 * Builds one TLS configuration from Qt's defaults and an optional extra CA file, keeps it in a
 * static cache keyed by that file's path, and verifies certificate chains with OpenSSL against the
 * CA certificates it lists. The background warm-up and the chain check both go through
 * trustedSslConfiguration(), so they share its mutex and its cached result.
 */
#include "tls_trust.h"
#include "tls_chain.h"

#include "app_settings.h"
#include "logging.h"

#include <QHostAddress>
#include <QMutex>
#include <QSslCertificate>
#include <QThreadPool>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace qel {

QSslConfiguration trustedSslConfiguration()
{
    // Reading the system store costs a noticeable moment per call; the result is kept for as
    // long as the setting names the same extra CA file. Clients may be made on other threads
    // (the QML engine's picture loader).
    static QMutex mutex;
    static std::optional<QSslConfiguration> cached;
    static QString cachedFor;
    const QString extraCa = AppSettings::instance().extraCaFile;
    // Held through the load as well: a thread that arrives during a slow first load waits, then
    // takes the cached copy instead of loading again.
    const QMutexLocker lock(&mutex);
    if (cached && cachedFor == extraCa)
        return *cached;

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCa.isEmpty()) {
        // With no certificate in the file the default CA list stays, and that result is cached
        // too; the file is read again only after the setting has named another path.
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCa, QSsl::Pem);
        if (extra.isEmpty())
            qCWarning(lcBackend) << "the extra CA file holds no certificate:" << extraCa;
        else
            ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    cached = ssl;
    cachedFor = extraCa;
    return ssl;
}

void prepareTrustInBackground()
{
    // Only an extra CA file makes the whole system store load; without one there is nothing
    // slow to prepare.
    if (AppSettings::instance().extraCaFile.isEmpty())
        return;
    QThreadPool::globalInstance()->start([] { trustedSslConfiguration(); });
}

namespace {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr toX509(const QSslCertificate &cert)
{
    const QByteArray der = cert.toDer();
    // d2i_X509 advances the pointer it is given, hence a variable of its own. DER that cannot be
    // parsed gives a null result, which the callers test.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, der.size()));
}

} // namespace

bool chainIsTrusted(const QList<QSslCertificate> &chain, const QString &host)
{
    if (chain.isEmpty() || host.isEmpty())
        return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); });
    if (!store || !untrusted)
        return false;
    // The store takes its own reference to each certificate, so x may be freed at the end of the
    // round.
    for (const QSslCertificate &ca : trustedSslConfiguration().caCertificates()) {
        if (X509Ptr x = toX509(ca))
            X509_STORE_add_cert(store.get(), x.get());
    }
    X509Ptr leaf = toX509(chain.first());
    if (!leaf)
        return false;
    // Certificates after the leaf only help to build a path; they are never trust anchors.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        if (X509Ptr x = toX509(chain.at(i)))
            sk_X509_push(untrusted.get(), x.release());
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    // A literal IP address is matched against the leaf's IP entries, any other host against its
    // names.
    if (QHostAddress(host).isNull()) {
        if (X509_VERIFY_PARAM_set1_host(param, name.constData(), name.size()) != 1)
            return false;
    } else if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1) {
        return false;
    }
    return X509_verify_cert(ctx.get()) == 1;
}

} // namespace qel
