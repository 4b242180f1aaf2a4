#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

class QObject;

// The keys that protect the credential values of the preference store. Windows: the key sits in
// a file, sealed by the user's data protection (DPAPI). Elsewhere: the key lives in the desktop
// keyring when one answers; otherwise in a 0600 file in the profile directory.
//
// A key is made only where no older one can exist: never while the keyring may hold one that it
// did not hand over this time (it was slow, locked, or its unlock prompt was dismissed). A key
// file made while the keyring could not be asked is tried beside the keyring's key ever after,
// so nothing sealed under either is lost.
struct StoreKeys
{
    // Seals what is written now; empty when there is none yet this run.
    QByteArray sealing;
    // Every key that may open a stored value, `sealing` first when there is one.
    QList<QByteArray> opening;
    // The keyring may hold a key this run could not read.
    bool keyringUncertain = false;
};

class StoreKeyProvider
{
public:
    // The keys at hand now. When the keyring misses its time, its later answer, if it carries a
    // key, goes to `lateKey` (while `context` lives).
    static QCoro::Task<StoreKeys> load(QString profileDir, QObject *context = nullptr,
                                       std::function<void(QByteArray)> lateKey = {});
    // A key to seal with when load gave none: the keyring asked again; when it still cannot be
    // used, the key file (made now if there is none, never replacing one).
    static QCoro::Task<QByteArray> sealingKey(QString profileDir);
};
