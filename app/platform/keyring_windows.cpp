/*
 * Completes each call at once with a default Answer, whose `answered` is false; `late` is never
 * called.
 */
#include "keyring.h"

namespace Keyring {

bool mayAnswer()
{
    return false;
}

QCoro::Task<Answer> read(QString, QString, QObject *, std::function<void(const Answer &)>)
{
    co_return Answer{};
}

QCoro::Task<Answer> write(QString, QString, QByteArray)
{
    co_return Answer{};
}

} // namespace Keyring
