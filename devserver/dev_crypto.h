#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Key material and the node-answer encryption of the stand-in, all on OpenSSL EVP.
namespace DevCrypto {

struct KeyAndCert {
    QByteArray keyPem;   // PKCS#8 PEM
    QByteArray certPem;  // X.509 PEM
};

// A fresh RSA key as PKCS#8 PEM ("BEGIN PRIVATE KEY") in three lines: begin, Base64, end.
QByteArray generateRsaKeyPem(int bits);

// A self-signed certificate authority valid for ten years.
KeyAndCert makeCertificateAuthority(const QString &commonName);

// A server certificate signed by the CA, for the given DNS names and IP addresses.
// Throws std::runtime_error when the CA files cannot be read.
KeyAndCert makeServerCertificate(const KeyAndCert &ca, const QString &commonName,
                                 const QStringList &dnsNames, const QStringList &ipAddresses);

// Random text of `length` characters from [A-Za-z0-9].
QByteArray randomKeyText(int length);
// Random lower-case hexadecimal text of 2 * bytes characters.
QByteArray randomHex(int bytes);

struct EncryptedAnswer {
    QByteArray dataBase64;  // AES-CBC ciphertext of the document
    QByteArray xxrBase64;   // RSA PKCS#1 v1.5 ciphertext of the key text
};

// Encrypts a document the way the node-connect answer carries it: AES-CBC under
// the key text (IV = its first 16 characters), PKCS#7 padding, and the key text
// encrypted with the public half of `privateKeyPem`. Throws std::runtime_error.
EncryptedAnswer encryptForClient(const QByteArray &document, const QByteArray &keyText,
                                 const QByteArray &privateKeyPem);

} // namespace DevCrypto
