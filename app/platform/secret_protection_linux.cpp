#include "secret_protection.h"

#include <QByteArray>

namespace SecretProtection {

std::optional<std::string> seal(std::string_view secret)
{
    return QByteArray(secret.data(), qsizetype(secret.size())).toBase64().toStdString();
}

std::optional<std::string> open(std::string_view stored)
{
    const QByteArray text = QByteArray(stored.data(), qsizetype(stored.size())).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Lenient, as key files have always been read; the caller checks the key's length.
    return QByteArray::fromBase64(text).toStdString();
}

} // namespace SecretProtection
