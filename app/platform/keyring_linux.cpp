#include "keyring.h"

#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <memory>

namespace {

// How long one keyring call may take. A keyring that does not answer by then (a silent
// service, one waiting on an unlock prompt nobody sees) leaves this run on the key file.
constexpr std::chrono::milliseconds kKeyringDeadline{3000};

Keyring::Answer answerOf(QKeychain::Job *job)
{
    Keyring::Answer answer;
    answer.answered = true;
    answer.ok = job->error() == QKeychain::NoError;
    answer.notFound = job->error() == QKeychain::EntryNotFound;
    if (!answer.ok)
        answer.error = QStringLiteral("%1 (%2)").arg(job->errorString()).arg(int(job->error()));
    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
        answer.data = read->binaryData();
    return answer;
}

// Runs one keyring job and waits for its answer, at most kKeyringDeadline. The job cannot be
// cancelled (the keyring library keeps a pointer to it until it answers), so one that is still
// running then is left to finish on its own and delete itself; its answer then goes to `late`.
QCoro::Task<Keyring::Answer> runJob(QKeychain::Job *job, QObject *context = nullptr,
                                    std::function<void(const Keyring::Answer &)> late = {})
{
    job->setAutoDelete(true);
    auto answer = std::make_shared<Keyring::Answer>();
    auto waited = std::make_shared<bool>(true);
    QTimer wake;
    wake.setSingleShot(true);
    QObject::connect(job, &QKeychain::Job::finished, &wake, [answer, job, &wake] {
        *answer = answerOf(job);
        wake.start(0);
    });
    if (context && late)
        QObject::connect(job, &QKeychain::Job::finished, context, [waited, job, late = std::move(late)] {
            if (!*waited)
                late(answerOf(job));
        });
    wake.start(kKeyringDeadline);
    job->start();
    co_await qCoro(wake).waitForTimeout();
    *waited = answer->answered;
    co_return *answer;
}

} // namespace

namespace Keyring {

bool mayAnswer()
{
    if (qEnvironmentVariableIsSet("QEL_NO_KEYRING"))
        return false;
    return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

QCoro::Task<Answer> read(QString service, QString key, QObject *context,
                         std::function<void(const Answer &)> late)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    co_return co_await runJob(job, context, std::move(late));
}

QCoro::Task<Answer> write(QString service, QString key, QByteArray data)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setBinaryData(data);
    co_return co_await runJob(job);
}

} // namespace Keyring
