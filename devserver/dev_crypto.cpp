/*
 * Makes RSA keys, X.509 certificates and random text with OpenSSL, and encrypts documents for the
 * client. Keys and certificates cross the public functions as PEM bytes and become OpenSSL objects
 * only inside, through the small read and write helpers. Both certificate makers follow one order:
 * newCertificate() fills the basic fields, the issuer name and extensions follow, and the
 * signature comes last because it covers all of them. The functions share no mutable state, and
 * the failures they check for leave through fail() as std::runtime_error.
 */
#include "dev_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace DevCrypto {
namespace {

// The freeing function is a template argument, so the deleter holds no data of its own. Whatever
// these pointers own is also released when fail() throws halfway through a function.
template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T *p) const { Fn(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// Callers rely on this not returning: encryptForClient() uses it as the default of the switch that
// has to leave a cipher chosen.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(what);
}

Pkey newRsaKey(int bits)
{
    Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key)
        fail("RSA key generation failed");
    return key;
}

QByteArray bioToBytes(BIO *bio)
{
    char *data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied into the QByteArray
    // before the caller's Bio frees it.
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(len));
}

QByteArray keyToPem(EVP_PKEY *key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no password are passed, so the PEM is unencrypted; keeping it private is up to
    // whoever stores it.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write private key");
    return bioToBytes(bio.get());
}

QByteArray certToPem(X509 *cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert))
        fail("cannot write certificate");
    return bioToBytes(bio.get());
}

Pkey readKey(const QByteArray &pem)
{
    // The BIO reads straight from the array without copying it, so `pem` has to outlive the BIO.
    Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("cannot parse private key");
    return key;
}

X509Ptr readCert(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        fail("cannot parse certificate");
    return cert;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" and "keyid:always" are worked out from the certificates in this context: the first
    // from the subject's public key, the second from the issuer's key identifier. The public key
    // must therefore be set before extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        fail("cannot build certificate extension");
    // The certificate stores its own copy, so `ext` still has to be freed here; -1 appends it
    // after the existing extensions.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr newCertificate(EVP_PKEY *subjectKey, const QString &commonName, long validDays)
{
    X509Ptr cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial a positive integer that fits in 16 bytes; a first byte
    // of 0xF3 becomes 0x73.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Validity starts an hour in the past, so that a client whose clock runs a little behind still
    // accepts a fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Qel local stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    return cert;
}

} // namespace

QByteArray generateRsaKeyPem(int bits)
{
    Pkey key = newRsaKey(bits);
    // Three lines, the Base64 body unbroken: the form in which the client's key setting ships.
    QList<QByteArray> lines = keyToPem(key.get()).trimmed().split('\n');
    // trimmed() above removed the final newline; otherwise the last element would be empty and the
    // END line would be joined into the Base64 body.
    const QByteArray begin = lines.takeFirst(), end = lines.takeLast();
    return begin + '\n' + lines.join() + '\n' + end + '\n';
}

KeyAndCert makeCertificateAuthority(const QString &commonName)
{
    Pkey key = newRsaKey(2048);
    X509Ptr cert = newCertificate(key.get(), commonName, 3650);
    // Issuer and subject are the same name and the key signs its own certificate, which makes this
    // a root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        fail("cannot sign CA certificate");
    return {keyToPem(key.get()), certToPem(cert.get())};
}

KeyAndCert makeServerCertificate(const KeyAndCert &ca, const QString &commonName,
                                 const QStringList &dnsNames, const QStringList &ipAddresses)
{
    Pkey caKey = readKey(ca.keyPem);
    X509Ptr caCert = readCert(ca.certPem);
    Pkey key = newRsaKey(2048);
    X509Ptr cert = newCertificate(key.get(), commonName, 825);
    // Has to equal the CA's subject name, because a verifier looks up the issuer by that name.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    QStringList alt;
    for (const QString &dns : dnsNames)
        alt << QStringLiteral("DNS:") + dns;
    for (const QString &ip : ipAddresses)
        alt << QStringLiteral("IP:") + ip;
    if (!alt.isEmpty())
        addExtension(cert.get(), caCert.get(), NID_subject_alt_name, alt.join(u',').toUtf8());
    if (!X509_sign(cert.get(), caKey.get(), EVP_sha256()))
        fail("cannot sign server certificate");
    return {keyToPem(key.get()), certToPem(cert.get())};
}

QByteArray randomKeyText(int length)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray out(length, '\0');
    for (int i = 0; i < length; ++i) {
        unsigned char b = 0;
        // Rejection sampling keeps the choice uniform over 62 symbols.
        do {
            // 248 is 4 * 62, so each symbol has exactly four byte values: 247 gives index 61, the
            // '9'. Accepting 248 to 255 would favour the first eight letters.
            RAND_bytes(&b, 1);
        } while (b >= 248);
        out[i] = alphabet[b % 62];
    }
    return out;
}

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), bytes);
    return raw.toHex();
}

EncryptedAnswer encryptForClient(const QByteArray &document, const QByteArray &keyText,
                                 const QByteArray &privateKeyPem)
{
    const EVP_CIPHER *cipher = nullptr;
    switch (keyText.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: fail("key text must have 16, 24 or 32 characters");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(keyText.constData());
    // PKCS#7 padding: its bytes (0x01..0x10) are valid UTF-8, and a document that fills
    // whole blocks gets a whole block of padding after its closing brace.
    if (!EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, keyBytes, keyBytes))
        fail("AES init failed");
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. A document of 20 bytes gives 16
    // from the update and 16 from the final call, and truncate() cuts the buffer to 32.
    QByteArray out(document.size() + 32, '\0');
    int len1 = 0, len2 = 0;
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    if (!EVP_EncryptUpdate(ctx.get(), outBytes, &len1,
                           reinterpret_cast<const unsigned char *>(document.constData()),
                           static_cast<int>(document.size()))
        || !EVP_EncryptFinal_ex(ctx.get(), outBytes + len1, &len2))
        fail("AES encryption failed");
    out.truncate(len1 + len2);

    Pkey key = readKey(privateKeyPem);
    // Encryption uses only the modulus and public exponent, which the private key PEM also
    // contains.
    PkeyCtx pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0)
        fail("RSA init failed");
    size_t rsaLen = 0;
    const auto *kt = reinterpret_cast<const unsigned char *>(keyText.constData());
    // With a null output this call only reports the largest possible size; the second call
    // encrypts and sets the real length.
    if (EVP_PKEY_encrypt(pctx.get(), nullptr, &rsaLen, kt, keyText.size()) <= 0)
        fail("RSA size query failed");
    QByteArray rsaOut(static_cast<qsizetype>(rsaLen), '\0');
    if (EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char *>(rsaOut.data()), &rsaLen,
                         kt, keyText.size()) <= 0)
        fail("RSA encryption failed");
    rsaOut.truncate(static_cast<qsizetype>(rsaLen));
    return {out.toBase64(), rsaOut.toBase64()};
}

} // namespace DevCrypto
