#include "store_key_provider.h"

#include "logging.h"
#include "secret_box.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <qcoro/qcorosignal.h>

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

// Runs one keyring job, giving up after a few seconds so a silent keyring cannot hang start-up.
QCoro::Task<bool> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(false);
    QTimer guard;
    guard.setSingleShot(true);
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, &guard, [&] { done = true; guard.stop(); });
    guard.start(3000);
    job->start();
    if (!done)
        co_await qCoro(&guard, &QTimer::timeout);
    co_return done && job->error() == QKeychain::NoError;
}

bool keyringMayAnswer()
{
    if (qEnvironmentVariableIsSet("QEL_NO_KEYRING"))
        return false;
    return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

QCoro::Task<QByteArray> keyringKey()
{
    std::unique_ptr<QKeychain::ReadPasswordJob> read(new QKeychain::ReadPasswordJob(kKeyringService));
    read->setKey(kKeyringKey);
    if (co_await runJob(read.get())) {
        const QByteArray key = read->binaryData();
        if (key.size() == 32)
            co_return key;
    } else if (read->error() != QKeychain::EntryNotFound) {
        co_return QByteArray();
    }
    const QByteArray key = SecretBox::randomKey();
    std::unique_ptr<QKeychain::WritePasswordJob> write(new QKeychain::WritePasswordJob(kKeyringService));
    write->setKey(kKeyringKey);
    write->setBinaryData(key);
    if (co_await runJob(write.get()))
        co_return key;
    co_return QByteArray();
}

QCoro::Task<QByteArray> platformKey(QString path)
{
    if (keyringMayAnswer()) {
        const QByteArray key = co_await keyringKey();
        if (!key.isEmpty())
            co_return key;
        qCDebug(lcStore) << "no keyring answered; using the key file";
    }
    const QByteArray existing = QByteArray::fromBase64(readKeyFile(path).trimmed());
    if (existing.size() == 32)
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
