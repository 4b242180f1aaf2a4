#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// Any step of decrypting an encrypted answer that did not work out.
class DecryptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Decryption of the node-connect answer: the AES key text travels RSA-encrypted (PKCS#1 v1.5)
// in the "xxr" header, the payload is AES-CBC under that key text. Stateless: every call parses
// the key and builds its cipher anew. Every failure raises DecryptError.
class EncryptUtils
{
public:
    // The key text from the Base64 RSA ciphertext, decrypted with the private key of the
    // settings (rsaPrivateKeyPem). The decrypted bytes are read as UTF-8, malformed sequences
    // becoming U+FFFD.
    static QCoro::Task<QString> decryptRsa(QString base64);
    // Same, with an explicit PEM private key.
    static QString decryptRsaWithKey(const QString &base64, const QByteArray &privateKeyPem);

    // The Base64 AES-CBC ciphertext decrypted under the key text (16, 24 or 32 characters,
    // one byte each; the first 16 are also the IV). The padding is kept; the result must be
    // valid UTF-8.
    static QString decryptAesV2(const QString &base64, const QString &keyText);

    // Raw AES-CBC without padding removal: the key length picks AES-128/192/256, the IV is 16
    // bytes, the ciphertext a whole number of 16-byte blocks. Returns as many bytes as it got.
    static QByteArray aesCbcDecrypt(const QByteArray &key, const QByteArray &iv,
                                    const QByteArray &cipherText);

    // The decrypted node document up to and including its first "}" (drops the padding that
    // follows the flat JSON object); the empty text when there is no "}".
    static QString cutAtFirstBrace(const QString &text);

    // The node document out of the decrypted text: with valid PKCS#7 padding at its end (n
    // bytes of value n, 1 <= n <= 16) the whole text before the padding, so a "}" inside a
    // value stays in; otherwise cutAtFirstBrace.
    static QString nodeDocument(const QString &decrypted);
};
