#include "proxy_restore.h"

#include "backend/logging.h"
#include "platform/login_entries.h"
#include "platform/system_proxy.h"
#include "system_proxy_switch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

namespace {

// The store's own rules for a file written beside a running program: the profile's lock file,
// read again under it, only this key changed, replaced whole.
const QString kLockSuffix = QStringLiteral(".lock");
constexpr int kLockWaitMs = 10000;

struct Read
{
    bool ok = false;
    QString why;
    QJsonObject values;
};

Read readStore(const QString &path)
{
    QFile f(path);
    if (!f.exists())
        return {true, {}, {}};
    if (!f.open(QIODevice::ReadOnly))
        return {false, f.errorString(), {}};
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return {false, f.errorString(), {}};
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &pe);
    if (!doc.isObject())
        return {false, pe.error != QJsonParseError::NoError ? pe.errorString() : QStringLiteral("not a JSON object"), {}};
    return {true, {}, doc.object()};
}

bool dropSaved(const QString &path, QString *why)
{
    QLockFile lock(path + kLockSuffix);
    if (!lock.tryLock(kLockWaitMs)) {
        *why = QStringLiteral("its lock file stayed taken");
        return false;
    }
    const Read now = readStore(path);
    if (!now.ok) {
        *why = now.why;
        return false;
    }
    if (!now.values.contains(SystemProxySwitch::kSavedKey))
        return true;
    QJsonObject out = now.values;
    out.remove(SystemProxySwitch::kSavedKey);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *why = f.errorString();
        return false;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(out).toJson(QJsonDocument::Compact));
    if (!f.commit()) {
        *why = f.errorString();
        return false;
    }
    return true;
}

} // namespace

namespace ProxyRestore {

Outcome run(SystemProxy &platform, LoginEntries &entries, const QString &storeFile)
{
    const QString where = QDir::toNativeSeparators(storeFile);
    // Held for the whole put-back, so no connect of this profile starts meanwhile; a process
    // that holds it runs the tunnel, and the setting is its own.
    QLockFile tunnel(QFileInfo(storeFile).dir().filePath(QStringLiteral("tunnel.lock")));
    tunnel.setStaleLockTime(0);
    if (QFileInfo(storeFile).dir().exists() && !tunnel.tryLock(0)) {
        if (tunnel.error() == QLockFile::LockFailedError)
            return {0, QStringLiteral("Qel 正在连接中，系统代理由它负责，未做改动")};
        return {2, QStringLiteral("qel-cli: cannot take the tunnel lock beside %1; nothing was changed").arg(where)};
    }

    const Read store = readStore(storeFile);
    if (!store.ok)
        return {2, QStringLiteral("qel-cli: cannot read the preference store %1 (%2); nothing was changed").arg(where, store.why)};
    const QJsonValue text = store.values.value(SystemProxySwitch::kSavedKey);
    QJsonObject stored;
    if (!text.isUndefined()) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toString().toUtf8());
        if (!text.isString() || !doc.isObject())
            return {2, QStringLiteral("qel-cli: %1 in %2 is not a saved proxy setting; nothing was changed")
                           .arg(SystemProxySwitch::kSavedKey, where)};
        stored = doc.object();
    }
    QString why;
    if (stored.isEmpty()) {
        if (!entries.remove(LoginEntries::Entry::RestoreProxy, &why))
            return {1, QStringLiteral("没有需要恢复的系统代理；恢复项未能删除：") + why};
        return {0, QStringLiteral("没有需要恢复的系统代理")};
    }

    QString host;
    quint16 port = 0;
    const QJsonObject saved = SystemProxySwitch::captureOf(stored, &host, &port);
    const QJsonObject ours = platform.stillPointingAt(saved, host, port);
    QString line;
    if (ours.isEmpty()) {
        line = QStringLiteral("系统代理已被其他程序修改，保持不变");
    } else if (platform.restore(ours)) {
        line = QStringLiteral("系统代理已恢复");
    } else {
        // Kept, with the entry: the next login (or the next start of Qel) tries again.
        return {1, QStringLiteral("系统代理未能恢复，下次登录时将再试")};
    }
    if (!dropSaved(storeFile, &why))
        return {1, line + QStringLiteral("；偏好设置未能更新：") + why};
    if (!entries.remove(LoginEntries::Entry::RestoreProxy, &why))
        return {1, line + QStringLiteral("；恢复项未能删除：") + why};
    return {0, line};
}

} // namespace ProxyRestore
