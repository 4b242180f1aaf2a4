#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

// Supplies the key that protects the credential values of the preference store, creating it on
// first use. Windows: the key sits in a file, sealed by the user's data protection (DPAPI).
// Elsewhere: the key lives in the desktop keyring when one answers; otherwise in a 0600 file in
// the profile directory. An empty result means no key could be had.
class StoreKeyProvider
{
public:
    static QCoro::Task<QByteArray> loadOrCreate(QString profileDir);
};
