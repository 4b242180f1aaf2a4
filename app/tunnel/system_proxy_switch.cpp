#include "system_proxy_switch.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "platform/login_entries.h"
#include "platform/system_proxy.h"

#include <QFileInfo>
#include <QJsonDocument>


const QString SystemProxySwitch::kPreferenceKey = QStringLiteral("QEL_SYSTEM_PROXY");
const QString SystemProxySwitch::kSavedKey = QStringLiteral("QEL_SYSTEM_PROXY_SAVED");

namespace {

void log(const QString &line)
{
    qCDebug(lcTunnel).noquote() << line;
}

// Holds the switch's turn for one operation; gives it back only while the switch exists.
class Turn
{
public:
    Turn(QObject *owner, bool &busy) : m_owner(owner), m_busy(busy) { m_busy = true; }
    ~Turn()
    {
        if (m_owner)
            m_busy = false;
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    QPointer<QObject> m_owner;
    bool &m_busy;
};

} // namespace

SystemProxySwitch::SystemProxySwitch(std::unique_ptr<SystemProxy> platform, QObject *parent,
                                     std::unique_ptr<LoginEntries> entries)
    : QObject(parent), m_platform(std::move(platform)),
      m_entries(entries ? std::move(entries) : LoginEntries::create())
{
}

SystemProxySwitch::~SystemProxySwitch()
{
    stopWatch();
    if (m_thread)
        m_thread->wait();
}

QJsonObject SystemProxySwitch::storedForm(const QJsonObject &capture, const QString &host, quint16 port)
{
    QJsonObject stored = capture;
    stored.insert(QStringLiteral("tunnel"), host + u':' + QString::number(port));
    return stored;
}

QJsonObject SystemProxySwitch::captureOf(const QJsonObject &stored, QString *host, quint16 *port)
{
    QJsonObject capture = stored;
    const QString tunnel = capture.take(QStringLiteral("tunnel")).toString();
    const qsizetype colon = tunnel.lastIndexOf(u':');
    bool ok = false;
    const uint p = colon > 0 ? tunnel.mid(colon + 1).toUInt(&ok) : 0;
    if (host)
        *host = ok && p > 0 && p < 65536 ? tunnel.left(colon) : QStringLiteral("127.0.0.1");
    if (port)
        *port = ok && p > 0 && p < 65536 ? quint16(p) : quint16(7890);
    return capture;
}

bool SystemProxySwitch::writeRestoreEntry(QString *why)
{
    const QString program = LoginEntries::sibling(QStringLiteral("qel-cli"));
    // An entry naming a program that is not there would put nothing back.
    if (!QFileInfo(program).isExecutable()) {
        *why = program + QStringLiteral(" is missing");
        return false;
    }
    return m_entries->write(LoginEntries::Entry::RestoreProxy, program, QStringLiteral("restore-proxy"), why);
}

void SystemProxySwitch::removeRestoreEntry()
{
    QString why;
    if (!m_entries->remove(LoginEntries::Entry::RestoreProxy, &why))
        log(QStringLiteral("system proxy: the restore entry could not be removed: ") + why);
}

QCoro::Task<QJsonObject> SystemProxySwitch::stillOurs(QJsonObject saved)
{
    SystemProxy *platform = m_platform.get();
    auto box = std::make_shared<QJsonObject>();
    const QString host = m_host;
    const quint16 port = m_port;
    std::function<bool()> read = [platform, saved, host, port, box] {
        *box = platform->stillPointingAt(saved, host, port);
        return true;
    };
    co_await offThread(std::move(read));
    co_return *box;
}

void SystemProxySwitch::startWatch(QJsonObject watched)
{
    stopWatch();
    if (watched.isEmpty())
        return;
    m_waiter = std::shared_ptr<SystemProxy::ChangeWaiter>(m_platform->changeWaiter());
    const quint64 generation = ++m_watchGeneration;
    QPointer<SystemProxySwitch> self(this);
    m_watch = std::thread([platform = m_platform.get(), waiter = m_waiter, watched, host = m_host, port = m_port,
                           self, generation] {
        while (!waiter->cancelled()) {
            waiter->arm();
            const QJsonObject now = platform->stillPointingAt(watched, host, port);
            if (now.size() < watched.size()) {
                if (waiter->cancelled())
                    return;
                QMetaObject::invokeMethod(self.data(), [self, generation] {
                    if (!self || generation != self->m_watchGeneration || self->m_saved.isEmpty())
                        return;
                    self->m_changedElsewhere = true;
                    log(QStringLiteral("system proxy: another program changed the desktop's proxy setting; "
                                       "it is left as it is, also at disconnect"));
                    emit self->changedElsewhere();
                }, Qt::QueuedConnection);
                return;
            }
            waiter->wait(kWatchIntervalMs);
        }
    });
}

void SystemProxySwitch::stopWatch()
{
    ++m_watchGeneration;
    if (m_waiter)
        m_waiter->cancel();
    if (m_watch.joinable())
        m_watch.join();
    m_waiter.reset();
}

QCoro::Task<> SystemProxySwitch::waitTurn()
{
    QPointer<SystemProxySwitch> self(this);
    while (self && m_busy)
        co_await qel::sleepMs(20);
}

QCoro::Task<bool> SystemProxySwitch::offThread(std::function<bool()> work)
{
    auto result = std::make_shared<bool>(false);
    QThread *thread = QThread::create([work = std::move(work), result] { *result = work(); });
    m_thread = thread;
    thread->start();
    // Polled rather than awaited as a signal: the coroutine must go on on this thread.
    while (!thread->isFinished())
        co_await qel::sleepMs(10);
    thread->wait();
    delete thread;
    co_return *result;
}

QCoro::Task<> SystemProxySwitch::restoreLeftover()
{
    QPointer<SystemProxySwitch> self(this);
    co_await waitTurn();
    if (!self)
        co_return;
    Turn turn(this, m_busy);
    QVariantMap stored;
    try {
        stored = co_await SharedPreferencesUtil::getInstance().getMap(kSavedKey);
    } catch (const std::exception &e) {
        log(QStringLiteral("system proxy: saved setting unreadable: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    if (!self)
        co_return;
    if (stored.isEmpty()) {
        // Nothing to put back: a restore entry left behind has nothing to do either.
        removeRestoreEntry();
        co_return;
    }
    m_saved = captureOf(QJsonObject::fromVariantMap(stored), &m_host, &m_port);
    co_await restoreSaved("left by the last run", std::nullopt);
}

QCoro::Task<> SystemProxySwitch::engage(QString host, quint16 port)
{
    QPointer<SystemProxySwitch> self(this);
    co_await waitTurn();
    if (!self)
        co_return;
    Turn turn(this, m_busy);
    auto &store = SharedPreferencesUtil::getInstance();
    SystemProxy *platform = m_platform.get();
    // The exit path (releaseNow) does not wait for this: once it has run, nothing more is set, and
    // a setting saved meanwhile is dropped again.
    const quint64 epoch = m_exitEpoch;
    auto exitedMeanwhile = [this, epoch] { return m_exitEpoch != epoch; };
    // Named values only across the waits below: the compiler mishandles temporaries that live
    // through a co_await.
    try {
        const std::optional<bool> wanted = co_await store.getBool(kPreferenceKey);
        if (!self || exitedMeanwhile() || !wanted.value_or(true))
            co_return;
        // A setting saved earlier and not yet put back is what the user had: keep it, and do
        // not save the tunnel's own setting over it.
        QVariantMap stored;
        if (m_saved.isEmpty())
            stored = co_await store.getMap(kSavedKey);
        if (!self || exitedMeanwhile())
            co_return;
        if (m_saved.isEmpty() && !stored.isEmpty())
            m_saved = captureOf(QJsonObject::fromVariantMap(stored), nullptr, nullptr);
        m_host = host;
        m_port = port;
        bool freshCapture = false;
        if (m_saved.isEmpty()) {
            auto box = std::make_shared<QJsonObject>();
            std::function<bool()> capture = [platform, box] {
                *box = platform->capture();
                return true;
            };
            co_await offThread(std::move(capture));
            if (!self || exitedMeanwhile())
                co_return;
            if (box->isEmpty()) {
                log(m_platform->manualHint(host, port));
                co_return;
            }
            // Saved before anything changes: a crash from here on is put right at the next start.
            QVariant toStore = storedForm(*box, host, port).toVariantMap();
            co_await store.setMap(kSavedKey, toStore);
            if (!self)
                co_return;
            if (exitedMeanwhile()) {
                forgetSaved();
                co_return;
            }
            // On disk before anything changes, not only in the store's memory: after a power cut
            // the restore entry finds it there.
            SharedPreferencesUtil *prefs = &store;
            std::function<bool()> flush = [prefs] { return prefs->flush(); };
            const bool onDisk = co_await offThread(std::move(flush));
            if (!self)
                co_return;
            if (exitedMeanwhile()) {
                forgetSaved();
                co_return;
            }
            if (!onDisk) {
                log(QStringLiteral("system proxy: not set, the setting before could not be saved to disk; the tunnel "
                                   "works on %1:%2 for applications pointed at it by hand")
                        .arg(host)
                        .arg(port));
                forgetSaved();
                co_return;
            }
            m_saved = *box;
            freshCapture = true;
        }
        // Set again by a reconnection: not over what another program set meanwhile.
        if (m_changedElsewhere) {
            log(QStringLiteral("system proxy: left as another program set it"));
            co_return;
        }
        // The entry that puts the setting back at the next login comes before the change: a
        // desktop whose setting nothing would put back after a power cut is not changed at all.
        QString why;
        if (!writeRestoreEntry(&why)) {
            log(QStringLiteral("system proxy: not set, the restore entry could not be written (%1); the tunnel "
                               "works on %2:%3 for applications pointed at it by hand")
                    .arg(why, host)
                    .arg(port));
            if (freshCapture)
                forgetSaved();
            co_return;
        }
        // Only where the setting before was saved: what was not saved could not be put back.
        const QJsonObject captured = m_saved;
        std::function<bool()> apply = [platform, host, port, captured] {
            return platform->apply(host, port, captured);
        };
        const bool ok = co_await offThread(std::move(apply));
        // An exit meanwhile waited for this change and put the setting back already.
        if (!self || exitedMeanwhile())
            co_return;
        log(ok ? QStringLiteral("system proxy: set to %1:%2").arg(host).arg(port)
               : QStringLiteral("system proxy: could not be set everywhere"));
        // Watched from here on: only what reads back as pointing at the tunnel can be changed
        // by someone else (a settings backend that keeps nothing shows no change to watch).
        const QJsonObject holding = co_await stillOurs(captured);
        if (!self || exitedMeanwhile())
            co_return;
        if (holding.isEmpty())
            log(QStringLiteral("system proxy: the desktop does not read back the new setting; changes to it are not watched"));
        startWatch(holding);
    } catch (const std::exception &e) {
        log(QStringLiteral("system proxy: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> SystemProxySwitch::release()
{
    QPointer<SystemProxySwitch> self(this);
    co_await waitTurn();
    if (!self || m_saved.isEmpty())
        co_return;
    auto turn = std::make_shared<Turn>(this, m_busy);
    stopWatch();
    // Only a desktop that still points at the tunnel is put back: what another program set
    // meanwhile stays, and the setting saved for it is dropped.
    const QJsonObject saved = co_await stillOurs(m_saved);
    if (!self)
        co_return;
    if (saved.isEmpty()) {
        log(QStringLiteral("system proxy: set by another program since the connect; left as it is"));
        forgetSaved();
        co_return;
    }
    // First only what makes applications leave the port, so that it can close at once; the rest
    // follows while the turn is still held, so nothing else touches the setting meanwhile.
    SystemProxy *platform = m_platform.get();
    auto rest = std::make_shared<std::optional<QJsonObject>>();
    std::function<bool()> first = [platform, saved, rest] {
        *rest = platform->restoreUse(saved);
        return rest->has_value();
    };
    co_await offThread(std::move(first));
    if (!self)
        co_return;
    if (!*rest) {
        co_await restoreSaved("after the tunnel", saved);
        co_return;
    }
    log(QStringLiteral("system proxy: no longer pointing at the tunnel"));
    QCoro::connect(restoreRest(**rest, turn), this, [] {});
}

QCoro::Task<> SystemProxySwitch::restoreRest(QJsonObject rest, std::shared_ptr<void> turn)
{
    QPointer<SystemProxySwitch> self(this);
    SystemProxy *platform = m_platform.get();
    std::function<bool()> work = [platform, rest] { return platform->restore(rest); };
    const bool ok = co_await offThread(std::move(work));
    if (!self)
        co_return;
    if (ok) {
        log(QStringLiteral("system proxy: restored the setting after the tunnel"));
        forgetSaved();
    } else {
        // The whole saved setting is kept: the next disconnect or start tries again.
        log(QStringLiteral("system proxy: the previous setting could not be restored after the tunnel"));
    }
}

QCoro::Task<> SystemProxySwitch::restoreSaved(const char *when, std::optional<QJsonObject> ours)
{
    QPointer<SystemProxySwitch> self(this);
    SystemProxy *platform = m_platform.get();
    stopWatch();
    if (!ours) {
        ours = co_await stillOurs(m_saved);
        if (!self)
            co_return;
    }
    const QJsonObject saved = *ours;
    if (saved.isEmpty()) {
        log(QStringLiteral("system proxy: set by another program since; left as it is (") + QLatin1String(when)
            + u')');
        forgetSaved();
        co_return;
    }
    std::function<bool()> restore = [platform, saved] { return platform->restore(saved); };
    const bool ok = co_await offThread(std::move(restore));
    if (!self)
        co_return;
    if (ok) {
        log(QStringLiteral("system proxy: restored the setting ") + QLatin1String(when));
        forgetSaved();
    } else {
        // Kept: the next disconnect or start tries again.
        log(QStringLiteral("system proxy: the previous setting could not be restored ") + QLatin1String(when));
    }
}

void SystemProxySwitch::releaseNow()
{
    ++m_exitEpoch;
    if (m_thread)
        m_thread->wait();
    stopWatch();
    if (m_saved.isEmpty())
        return;
    const QJsonObject ours = m_platform->stillPointingAt(m_saved, m_host, m_port);
    if (ours.isEmpty()) {
        log(QStringLiteral("system proxy: set by another program since the connect; left as it is at exit"));
        forgetSaved();
        return;
    }
    if (m_platform->restore(ours)) {
        log(QStringLiteral("system proxy: restored the setting at exit"));
        forgetSaved();
    } else {
        log(QStringLiteral("system proxy: the previous setting could not be restored at exit"));
    }
}

void SystemProxySwitch::forgetSaved()
{
    m_saved = {};
    m_changedElsewhere = false;
    // Nothing is left to put back at the next login either.
    removeRestoreEntry();
    // The store keeps writes in the order they were started, even when nobody waits for them.
    QCoro::connect(SharedPreferencesUtil::getInstance().setMap(kSavedKey, QVariantMap()), this, [](bool) {});
}
