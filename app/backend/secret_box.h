#pragma once

#include <QByteArray>
#include <optional>

// AES-256-GCM under one 32-byte key. A sealed value is nonce (12) | ciphertext | tag (16).
class SecretBox
{
public:
    explicit SecretBox(QByteArray key);

    bool isValid() const { return m_key.size() == 32; }
    QByteArray seal(const QByteArray &plain) const;
    // Empty optional when the value was not sealed under this key or was altered.
    std::optional<QByteArray> open(const QByteArray &sealed) const;

    static QByteArray randomKey();

private:
    QByteArray m_key;
};
