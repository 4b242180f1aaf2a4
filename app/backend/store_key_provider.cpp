#include "store_key_provider.h"

#include "logging.h"
#include "platform/keyring.h"
#include "platform/secret_protection.h"
#include "secret_box.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace {

const QString kKeyFileName = QStringLiteral("store.key");

QByteArray readKeyFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Makes the key file only where there is none: two programs on one profile (the window and
// qel-cli) that both need a key end up with the same one.
bool createKeyFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const bool written = f.write(bytes) == bytes.size() && f.flush();
    f.close();
    if (!written)
        f.remove();
    return written;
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

QByteArray sealedForFile(const QByteArray &key)
{
    const auto sealed = SecretProtection::seal(std::string_view(key.constData(), size_t(key.size())));
    return sealed ? QByteArray(sealed->data(), qsizetype(sealed->size())) : QByteArray();
}

// The key file's key; a new one when there is no key file yet. Empty when neither works.
QByteArray keyFileOrNew(const QString &path)
{
    if (const QByteArray existing = keyFromFile(path); !existing.isEmpty())
        return existing;
    if (QFile::exists(path)) {
        // There, but not a key (cut short, damaged): kept aside for inspection, never overwritten.
        const QString aside = path + QStringLiteral(".damaged-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
        if (!QFile::rename(path, aside))
            return {};
        qCWarning(lcStore).noquote() << "the store key file is not a key; moved aside to" << aside;
    }
    const QByteArray key = SecretBox::randomKey();
    const QByteArray sealed = sealedForFile(key);
    if (!sealed.isEmpty() && createKeyFile(path, sealed))
        return key;
    // Another program on this profile made it first.
    return keyFromFile(path);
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

enum class KeyringOutcome { Key, Absent, Unusable };

struct KeyringResult
{
    KeyringOutcome outcome = KeyringOutcome::Unusable;
    QByteArray key;
};

KeyringResult fromAnswer(const Keyring::Answer &answer)
{
    if (!answer.answered) {
        qCDebug(lcStore) << "the keyring did not answer in time";
        return {};
    }
    if (answer.ok && answer.data.size() == 32) {
        qCDebug(lcStore) << "store key read from the keyring";
        return {KeyringOutcome::Key, answer.data};
    }
    if (!answer.ok && !answer.notFound) {
        // Locked and its unlock prompt dismissed, or no keyring on the bus: it may still hold a
        // key, so none is made in its place.
        qCDebug(lcStore) << "the keyring cannot be used:" << answer.error;
        return {};
    }
    if (answer.ok)
        qCWarning(lcStore) << "the keyring's store key is not a key; it is left as it is";
    return {answer.ok ? KeyringOutcome::Unusable : KeyringOutcome::Absent, {}};
}

// The keyring holds no key: the key file's key moves there (what it protects stays readable), or
// a new key is made there. Empty when the keyring did not take it.
QCoro::Task<QByteArray> placeInKeyring(QString path)
{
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

StoreKeys fromKeyFile(const QString &path, bool keyringUncertain, bool mayCreate)
{
    StoreKeys keys;
    keys.keyringUncertain = keyringUncertain;
    keys.sealing = mayCreate ? keyFileOrNew(path) : keyFromFile(path);
    if (!keys.sealing.isEmpty())
        keys.opening << keys.sealing;
    return keys;
}

} // namespace

QCoro::Task<StoreKeys> StoreKeyProvider::load(QString profileDir, QObject *context,
                                              std::function<void(QByteArray)> lateKey)
{
    QDir().mkpath(profileDir);
    const QString path = QDir(profileDir).filePath(kKeyFileName);
    if (!Keyring::mayAnswer())
        co_return fromKeyFile(path, false, true);

    qCDebug(lcStore) << "asking the keyring for the store key";
    std::function<void(const Keyring::Answer &)> late;
    if (context && lateKey)
        late = [lateKey](const Keyring::Answer &answer) {
            if (answer.ok && answer.data.size() == 32) {
                qCDebug(lcStore) << "the keyring answered late with the store key";
                lateKey(answer.data);
            }
        };
    const Keyring::Answer answer = co_await Keyring::read(kKeyringService, kKeyringKey, context, std::move(late));
    const KeyringResult result = fromAnswer(answer);
    if (result.outcome == KeyringOutcome::Key) {
        StoreKeys keys;
        keys.sealing = result.key;
        keys.opening << result.key;
        // A key file made while the keyring could not be asked still opens what it sealed.
        if (const QByteArray fileKey = keyFromFile(path); !fileKey.isEmpty() && fileKey != result.key)
            keys.opening << fileKey;
        co_return keys;
    }
    if (result.outcome == KeyringOutcome::Absent) {
        const QByteArray key = co_await placeInKeyring(path);
        if (!key.isEmpty())
            co_return StoreKeys{key, {key}, false};
        qCDebug(lcStore) << "no keyring answered; using the key file";
        co_return fromKeyFile(path, false, true);
    }
    // The keyring may hold a key it did not give: an existing key file is used, no key is made.
    StoreKeys keys = fromKeyFile(path, true, false);
    if (!keys.sealing.isEmpty())
        qCDebug(lcStore) << "no keyring answered; using the key file";
    co_return keys;
}

QCoro::Task<QByteArray> StoreKeyProvider::sealingKey(QString profileDir)
{
    QDir().mkpath(profileDir);
    const QString path = QDir(profileDir).filePath(kKeyFileName);
    if (Keyring::mayAnswer()) {
        qCDebug(lcStore) << "asking the keyring again for the store key";
        const KeyringResult result = fromAnswer(co_await Keyring::read(kKeyringService, kKeyringKey));
        if (result.outcome == KeyringOutcome::Key)
            co_return result.key;
        if (result.outcome == KeyringOutcome::Absent) {
            if (const QByteArray key = co_await placeInKeyring(path); !key.isEmpty())
                co_return key;
        }
        qCDebug(lcStore) << "no keyring answered; using the key file";
    }
    // A key file beside a keyring that may hold another key: both are tried when opening.
    co_return keyFileOrNew(path);
}
