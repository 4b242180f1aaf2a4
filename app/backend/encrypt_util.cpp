/*
 * Recovers an encrypted node answer in two stages: RSA yields a short key text, and AES-CBC under
 * that text yields the payload, from which nodeDocument takes the document. The methods that take
 * text decode strict Base64 first and then work on raw bytes. OpenSSL objects are held by
 * unique_ptr, so an exception halfway through still releases them. Failed OpenSSL calls end in
 * fail(), while malformed input found by the code itself throws directly.
 */
#include "encrypt_util.h"

#include "app_settings.h"

#include <QStringDecoder>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

struct EvpPkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };

// Takes the oldest entry of OpenSSL's error queue as the reason, then empties the queue so that
// leftovers are not reported as the cause of a later, unrelated failure. With an empty queue the
// message is `what` alone.
[[noreturn]] void fail(const char *what)
{
    // The OpenSSL queue says why; it never holds key material.
    QByteArray detail;
    if (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        detail = QByteArray(": ") + buf;
    }
    ERR_clear_error();
    throw DecryptError(std::string(what) + detail.toStdString());
}

QByteArray strictBase64(const QString &text, const char *what)
{
    // Without the abort flag Qt skips characters outside the alphabet and returns whatever the
    // rest decodes to, so a damaged text would surface only later, as a puzzling decryption
    // failure.
    auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 would map other characters to '?', which Base64 rejects anyway; say so plainly.
    bool latin = true;
    for (QChar c : text)
        latin = latin && c.unicode() < 0x80;
    if (!latin || result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw DecryptError(std::string(what) + " is not valid Base64");
    return std::move(result.decoded);
}

// Each character is one byte: its low eight bits.
QByteArray oneBytePerChar(QStringView text)
{
    // The result has exactly as many bytes as the text has UTF-16 units, which lets decryptAesV2
    // check the key length on the text. Encoding as UTF-8 would break that: U+00E9 alone would
    // become two bytes.
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text)
        out.append(static_cast<char>(c.unicode() & 0xff));
    return out;
}

} // namespace

QCoro::Task<QString> EncryptUtils::decryptRsa(QString base64)
{
    co_return decryptRsaWithKey(base64, AppSettings::instance().rsaPrivateKeyPem.toLatin1());
}

QString EncryptUtils::decryptRsaWithKey(const QString &base64, const QByteArray &privateKeyPem)
{
    const QByteArray cipher = strictBase64(base64, "the \"xxr\" header");

    // The memory BIO refers to the caller's bytes instead of copying them, so privateKeyPem must
    // stay alive and unchanged until the key is parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privateKeyPem.constData(),
                                                      static_cast<int>(privateKeyPem.size())));
    if (!bio)
        fail("cannot read the private key");
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The type check also refuses a well-formed PEM key of another kind, such as an EC key, before
    // RSA padding is set on it.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        fail("the RSA private key does not parse");

    std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        fail("cannot set up RSA decryption");
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // Newer OpenSSL hands back a random message for a bad block instead of failing; a bad
    // block must fail here.
    unsigned int implicitRejection = 0;
    // The parameter array holds a pointer to implicitRejection, not its value, so the variable
    // must live until the array has been applied.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
        fail("cannot set up RSA decryption");
#endif
    size_t outLen = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(cipher.constData());
    // Called without an output buffer, this only asks how much room the plaintext may need. The
    // second call writes the text and sets outLen to its real length: with a 2048-bit key the
    // buffer has 256 bytes, and a 32-character ASCII key text cuts it to 32.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, static_cast<size_t>(cipher.size())) <= 0)
        fail("RSA decryption failed");
    QByteArray out(static_cast<qsizetype>(outLen), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &outLen, in,
                         static_cast<size_t>(cipher.size()))
        <= 0)
        fail("the RSA block is not a valid PKCS#1 v1.5 encryption block for this key");
    out.truncate(static_cast<qsizetype>(outLen));
    return QString::fromUtf8(out); // lenient: malformed sequences become U+FFFD
}

QString EncryptUtils::decryptAesV2(const QString &base64, const QString &keyText)
{
    if (keyText.size() != 16 && keyText.size() != 24 && keyText.size() != 32)
        throw DecryptError("the key text has " + std::to_string(keyText.size())
                           + " characters, not 16, 24 or 32");
    const QByteArray cipher = strictBase64(base64, "the encrypted \"data\"");
    const QByteArray plain =
        aesCbcDecrypt(oneBytePerChar(keyText), oneBytePerChar(QStringView(keyText).left(16)), cipher);
    // Stateless makes a multi-byte sequence cut off at the end an error at once, where a stateful
    // decoder would wait for more input. The padding is decoded with the text and passes, since
    // the byte values 1 to 16 are valid ASCII.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(plain);
    if (decoder.hasError())
        throw DecryptError("the decrypted payload is not valid UTF-8");
    return text;
}

QByteArray EncryptUtils::aesCbcDecrypt(const QByteArray &key, const QByteArray &iv,
                                       const QByteArray &cipherText)
{
    const EVP_CIPHER *cipher = nullptr;
    switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: throw DecryptError("an AES key has 16, 24 or 32 bytes");
    }
    if (iv.size() != 16)
        throw DecryptError("the AES-CBC initialisation vector has 16 bytes");
    if (cipherText.size() % 16 != 0)
        throw DecryptError("the ciphertext is not a whole number of 16-byte blocks");

    // Padding is switched off because OpenSSL would otherwise check and strip PKCS#7 itself and
    // fail on a payload that ends differently; nodeDocument deals with both endings later.
    std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(iv.constData()))
            <= 0
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0)
        fail("cannot set up AES decryption");
    QByteArray out(cipherText.size() + 16, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    // An empty ciphertext passes the block check, 0 being a multiple of 16. It skips the update,
    // len stays 0 and the result is empty.
    if (!cipherText.isEmpty()
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                             reinterpret_cast<const unsigned char *>(cipherText.constData()),
                             static_cast<int>(cipherText.size()))
            <= 0)
        fail("AES decryption failed");
    total = len;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) <= 0)
        fail("AES decryption failed");
    total += len;
    out.truncate(total);
    return out;
}

QString EncryptUtils::cutAtFirstBrace(const QString &text)
{
    const qsizetype end = text.indexOf(u'}');
    return end < 0 ? QString() : text.left(end + 1);
}

QString EncryptUtils::nodeDocument(const QString &decrypted)
{
    // Padding bytes are below 0x80, so each is one character of the decoded text.
    const qsizetype size = decrypted.size();
    // The last character gives the supposed padding length. For {"a":"}"}, 9 bytes long, PKCS#7
    // adds seven bytes of value 7: n is 7, the total of 16 fits, the last seven characters match
    // and left(9) returns the whole object. An unpadded text ending in "}" gives n = 125, and an
    // empty one gives 0; both fall back to the cut. The block check measures UTF-8 bytes, because
    // one decoded character may stand for several.
    const int n = size > 0 ? decrypted.back().unicode() : 0;
    bool padded = n >= 1 && n <= 16 && n <= size && decrypted.toUtf8().size() % 16 == 0;
    for (qsizetype i = size - n; padded && i < size; ++i)
        padded = decrypted.at(i).unicode() == n;
    return padded ? decrypted.left(size - n) : cutAtFirstBrace(decrypted);
}
