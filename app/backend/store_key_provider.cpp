#include "store_key_provider.h"

#include "logging.h"
#include "platform/keyring.h"
#include "platform/secret_protection.h"
#include "secret_box.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const QString kKeyFileName = QStringLiteral("store.key");

QByteArray readKeyFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeKeyFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(bytes);
    return f.commit();
}

const QString kKeyringService = QStringLiteral("Qel");
const QString kKeyringKey = QStringLiteral("preference-store-key");

QByteArray keyFromFile(const QString &path)
{
    const QByteArray stored = readKeyFile(path);
    if (stored.isEmpty())
        return {};
    const auto opened = SecretProtection::open(std::string_view(stored.constData(), size_t(stored.size())));
    if (opened && opened->size() == 32)
        return QByteArray(opened->data(), qsizetype(opened->size()));
    qCWarning(lcStore) << "the store key file could not be opened; credentials start empty";
    return {};
}

bool writeKeyToFile(const QString &path, const QByteArray &key)
{
    const auto sealed = SecretProtection::seal(std::string_view(key.constData(), size_t(key.size())));
    return sealed && writeKeyFile(path, QByteArray(sealed->data(), qsizetype(sealed->size())));
}

QCoro::Task<bool> storeInKeyring(const QByteArray &key)
{
    const Keyring::Answer answer = co_await Keyring::write(kKeyringService, kKeyringKey, key);
    if (!answer.answered)
        qCDebug(lcStore) << "the keyring did not answer in time when storing the key";
    else if (!answer.ok)
        qCDebug(lcStore) << "the keyring refused the key:" << answer.error;
    co_return answer.answered && answer.ok;
}

// The key from the keyring, or an empty one when the keyring cannot be used this run. A key
// file left from a run without a keyring moves into the keyring, so what it protects stays
// readable.
QCoro::Task<QByteArray> keyringKey(QString path)
{
    qCDebug(lcStore) << "asking the keyring for the store key";
    const Keyring::Answer answer = co_await Keyring::read(kKeyringService, kKeyringKey);
    if (!answer.answered) {
        qCDebug(lcStore) << "the keyring did not answer in time";
        co_return QByteArray();
    }
    if (answer.ok && answer.data.size() == 32) {
        qCDebug(lcStore) << "store key read from the keyring";
        co_return answer.data;
    }
    if (!answer.ok && !answer.notFound) {
        qCDebug(lcStore) << "the keyring cannot be used:" << answer.error;
        co_return QByteArray();
    }
    const QByteArray fromFile = keyFromFile(path);
    const QByteArray key = fromFile.isEmpty() ? SecretBox::randomKey() : fromFile;
    if (!co_await storeInKeyring(key))
        co_return QByteArray();
    if (!fromFile.isEmpty() && !QFile::remove(path))
        qCWarning(lcStore) << "the key file could not be removed after moving it to the keyring";
    qCDebug(lcStore) << (fromFile.isEmpty() ? "new store key kept in the keyring"
                                            : "store key moved from the key file to the keyring");
    co_return key;
}

// The keyring first where one may answer; else the key file, sealed as this platform seals it.
QCoro::Task<QByteArray> platformKey(QString path)
{
    if (Keyring::mayAnswer()) {
        const QByteArray key = co_await keyringKey(path);
        if (!key.isEmpty())
            co_return key;
        qCDebug(lcStore) << "no keyring answered; using the key file";
    }
    const QByteArray existing = keyFromFile(path);
    if (!existing.isEmpty())
        co_return existing;
    const QByteArray key = SecretBox::randomKey();
    if (!writeKeyToFile(path, key))
        co_return QByteArray();
    co_return key;
}

} // namespace

QCoro::Task<QByteArray> StoreKeyProvider::loadOrCreate(QString profileDir)
{
    QDir().mkpath(profileDir);
    co_return co_await platformKey(QDir(profileDir).filePath(kKeyFileName));
}
