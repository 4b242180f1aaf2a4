#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

class QObject;

// The desktop keyring (Secret Service, KWallet) where one may answer. Windows has none here: the
// user's data protection seals the key file instead (secret_protection.h).
namespace Keyring {

struct Answer
{
    bool answered = false; // false: no answer within the limit, or no keyring on this platform
    bool ok = false;       // the call succeeded
    bool notFound = false; // a read found no such entry
    QByteArray data;
    QString error;         // what the keyring said when it refused
};

// A keyring may answer in this session (a session bus is there and tests did not turn it off).
bool mayAnswer();
// Each call waits at most a few seconds. A read that answers only after that hands its answer to
// `late` (on this thread) while `context` lives: a keyring that was slow to unlock still gives
// its key to the run that asked.
QCoro::Task<Answer> read(QString service, QString key, QObject *context = nullptr,
                         std::function<void(const Answer &)> late = {});
QCoro::Task<Answer> write(QString service, QString key, QByteArray data);

} // namespace Keyring
