/*
 * Seals and opens byte strings through OpenSSL's EVP calls, with a new cipher context each time,
 * so the key is the only state kept. Both directions use the same offsets: 5 bytes of text seal to
 * 33, with the ciphertext at 12 and the tag at 17.
 */
#include "secret_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {
constexpr int kNonce = 12;
constexpr int kTag = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
} // namespace

SecretBox::SecretBox(QByteArray key) : m_key(std::move(key)) {}

QByteArray SecretBox::randomKey()
{
    QByteArray key(32, Qt::Uninitialized);
    // On failure the empty key makes isValid() false, so seal() and open() refuse it.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), key.size()) != 1)
        return {};
    return key;
}

QByteArray SecretBox::seal(const QByteArray &plain) const
{
    if (!isValid())
        return {};
    // Even empty text seals to 28 bytes, so an empty result can only mean failure.
    QByteArray out(kNonce + plain.size() + kTag, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    // Drawn anew for each call, because GCM loses its protection when a nonce repeats under one
    // key.
    if (RAND_bytes(o, kNonce) != 1)
        return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag can be fetched only after the final step.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char *>(m_key.constData()), o) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o + kNonce, &len,
                          reinterpret_cast<const unsigned char *>(plain.constData()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                            o + kNonce + plain.size()) != 1)
        return {};
    return out;
}

std::optional<QByteArray> SecretBox::open(const QByteArray &sealed) const
{
    // Below 28 bytes ctLen would be negative; exactly 28 can open to an empty array, which is not
    // a failure.
    if (!isValid() || sealed.size() < kNonce + kTag)
        return std::nullopt;
    const auto *in = reinterpret_cast<const unsigned char *>(sealed.constData());
    const int ctLen = int(sealed.size()) - kNonce - kTag;
    QByteArray plain(ctLen, Qt::Uninitialized);
    auto *p = reinterpret_cast<unsigned char *>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // The update step writes plaintext before the tag is checked; the final step checks it, so
    // nothing is returned until that succeeds.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char *>(m_key.constData()), in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), p, &len, in + kNonce, ctLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                            const_cast<unsigned char *>(in + kNonce + ctLen)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), p + len, &len) != 1)
        return std::nullopt;
    return plain;
}
