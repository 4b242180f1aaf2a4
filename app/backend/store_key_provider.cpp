#include "store_key_provider.h"

#include "logging.h"
#include "secret_box.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#else
#include <qt6keychain/keychain.h>
#endif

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

#ifdef Q_OS_WIN

QByteArray dpapi(const QByteArray &in, bool protect)
{
    DATA_BLOB src{DWORD(in.size()), reinterpret_cast<BYTE *>(const_cast<char *>(in.data()))};
    DATA_BLOB dst{};
    const BOOL ok = protect ? CryptProtectData(&src, L"Qel", nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &dst)
                            : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &dst);
    if (!ok)
        return {};
    QByteArray out(reinterpret_cast<const char *>(dst.pbData), int(dst.cbData));
    LocalFree(dst.pbData);
    return out;
}

QCoro::Task<QByteArray> platformKey(QString path)
{
    const QByteArray wrapped = readKeyFile(path);
    if (!wrapped.isEmpty()) {
        const QByteArray key = dpapi(wrapped, false);
        if (key.size() == 32)
            co_return key;
        qCWarning(lcStore) << "the store key could not be unwrapped; credentials start empty";
    }
    const QByteArray key = SecretBox::randomKey();
    if (!writeKeyFile(path, dpapi(key, true)))
        co_return QByteArray();
    co_return key;
}

#else

const QString kKeyringService = QStringLiteral("Qel");
const QString kKeyringKey = QStringLiteral("preference-store-key");

// How long one keyring call may take. A keyring that does not answer by then (a silent
// service, one waiting on an unlock prompt nobody sees) leaves this run on the key file.
constexpr std::chrono::milliseconds kKeyringDeadline{3000};

struct KeyringAnswer
{
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Runs one keyring job and waits for its answer, at most kKeyringDeadline. The job cannot be
// cancelled (the keyring library keeps a pointer to it until it answers), so one that is still
// running then is left to finish on its own and delete itself.
QCoro::Task<KeyringAnswer> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(true);
    auto answer = std::make_shared<KeyringAnswer>();
    QTimer wake;
    wake.setSingleShot(true);
    QObject::connect(job, &QKeychain::Job::finished, &wake, [answer, job, &wake] {
        answer->answered = true;
        answer->error = job->error();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            answer->data = read->binaryData();
        wake.start(0);
    });
    wake.start(kKeyringDeadline);
    job->start();
    co_await qCoro(wake).waitForTimeout();
    co_return *answer;
}

bool keyringMayAnswer()
{
    if (qEnvironmentVariableIsSet("QEL_NO_KEYRING"))
        return false;
    return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

QCoro::Task<bool> storeInKeyring(const QByteArray &key)
{
    auto *write = new QKeychain::WritePasswordJob(kKeyringService);
    write->setKey(kKeyringKey);
    write->setBinaryData(key);
    const KeyringAnswer answer = co_await runJob(write);
    if (!answer.answered)
        qCDebug(lcStore) << "the keyring did not answer in time when storing the key";
    else if (answer.error != QKeychain::NoError)
        qCDebug(lcStore) << "the keyring refused the key:" << answer.error;
    co_return answer.answered && answer.error == QKeychain::NoError;
}

QByteArray readKeyFileKey(const QString &path)
{
    const QByteArray key = QByteArray::fromBase64(readKeyFile(path).trimmed());
    return key.size() == 32 ? key : QByteArray();
}

// The key from the keyring, or an empty one when the keyring cannot be used this run. A key
// file left from a run without a keyring moves into the keyring, so what it protects stays
// readable.
QCoro::Task<QByteArray> keyringKey(QString path)
{
    qCDebug(lcStore) << "asking the keyring for the store key";
    auto *read = new QKeychain::ReadPasswordJob(kKeyringService);
    read->setKey(kKeyringKey);
    const KeyringAnswer answer = co_await runJob(read);
    if (!answer.answered) {
        qCDebug(lcStore) << "the keyring did not answer in time";
        co_return QByteArray();
    }
    if (answer.error == QKeychain::NoError && answer.data.size() == 32) {
        qCDebug(lcStore) << "store key read from the keyring";
        co_return answer.data;
    }
    if (answer.error != QKeychain::NoError && answer.error != QKeychain::EntryNotFound) {
        qCDebug(lcStore) << "the keyring cannot be used:" << answer.error;
        co_return QByteArray();
    }
    const QByteArray fromFile = readKeyFileKey(path);
    const QByteArray key = fromFile.isEmpty() ? SecretBox::randomKey() : fromFile;
    if (!co_await storeInKeyring(key))
        co_return QByteArray();
    if (!fromFile.isEmpty() && !QFile::remove(path))
        qCWarning(lcStore) << "the key file could not be removed after moving it to the keyring";
    qCDebug(lcStore) << (fromFile.isEmpty() ? "new store key kept in the keyring"
                                            : "store key moved from the key file to the keyring");
    co_return key;
}

QCoro::Task<QByteArray> platformKey(QString path)
{
    if (keyringMayAnswer()) {
        const QByteArray key = co_await keyringKey(path);
        if (!key.isEmpty())
            co_return key;
        qCDebug(lcStore) << "no keyring answered; using the key file";
    }
    const QByteArray existing = readKeyFileKey(path);
    if (!existing.isEmpty())
        co_return existing;
    const QByteArray key = SecretBox::randomKey();
    if (!writeKeyFile(path, key.toBase64()))
        co_return QByteArray();
    co_return key;
}

#endif

} // namespace

QCoro::Task<QByteArray> StoreKeyProvider::loadOrCreate(QString profileDir)
{
    QDir().mkpath(profileDir);
    co_return co_await platformKey(QDir(profileDir).filePath(kKeyFileName));
}
