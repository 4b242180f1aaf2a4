#include "system_proxy_switch.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "platform/system_proxy.h"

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

SystemProxySwitch::SystemProxySwitch(std::unique_ptr<SystemProxy> platform, QObject *parent)
    : QObject(parent), m_platform(std::move(platform))
{
}

SystemProxySwitch::~SystemProxySwitch()
{
    if (m_thread)
        m_thread->wait();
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
    if (!self || stored.isEmpty())
        co_return;
    m_saved = QJsonObject::fromVariantMap(stored);
    co_await restoreSaved("left by the last run");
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
    // Named values only across the waits below: the compiler mishandles temporaries that live
    // through a co_await.
    try {
        const std::optional<bool> wanted = co_await store.getBool(kPreferenceKey);
        if (!self || !wanted.value_or(true))
            co_return;
        // A setting saved earlier and not yet put back is what the user had: keep it, and do
        // not save the tunnel's own setting over it.
        QVariantMap stored;
        if (m_saved.isEmpty())
            stored = co_await store.getMap(kSavedKey);
        if (!self)
            co_return;
        if (m_saved.isEmpty() && !stored.isEmpty())
            m_saved = QJsonObject::fromVariantMap(stored);
        if (m_saved.isEmpty()) {
            auto box = std::make_shared<QJsonObject>();
            std::function<bool()> capture = [platform, box] {
                *box = platform->capture();
                return true;
            };
            co_await offThread(std::move(capture));
            if (!self)
                co_return;
            if (box->isEmpty()) {
                log(m_platform->manualHint(host, port));
                co_return;
            }
            // Saved before anything changes: a crash from here on is put right at the next start.
            QVariant toStore = box->toVariantMap();
            co_await store.setMap(kSavedKey, toStore);
            if (!self)
                co_return;
            m_saved = *box;
        }
        // Only where the setting before was saved: what was not saved could not be put back.
        const QJsonObject captured = m_saved;
        std::function<bool()> apply = [platform, host, port, captured] {
            return platform->apply(host, port, captured);
        };
        const bool ok = co_await offThread(std::move(apply));
        if (!self)
            co_return;
        log(ok ? QStringLiteral("system proxy: set to %1:%2").arg(host).arg(port)
               : QStringLiteral("system proxy: could not be set everywhere"));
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
    // First only what makes applications leave the port, so that it can close at once; the rest
    // follows while the turn is still held, so nothing else touches the setting meanwhile.
    SystemProxy *platform = m_platform.get();
    const QJsonObject saved = m_saved;
    auto rest = std::make_shared<std::optional<QJsonObject>>();
    std::function<bool()> first = [platform, saved, rest] {
        *rest = platform->restoreUse(saved);
        return rest->has_value();
    };
    co_await offThread(std::move(first));
    if (!self)
        co_return;
    if (!*rest) {
        co_await restoreSaved("after the tunnel");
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

QCoro::Task<> SystemProxySwitch::restoreSaved(const char *when)
{
    QPointer<SystemProxySwitch> self(this);
    SystemProxy *platform = m_platform.get();
    const QJsonObject saved = m_saved;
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
    if (m_thread)
        m_thread->wait();
    if (m_saved.isEmpty())
        return;
    if (m_platform->restore(m_saved)) {
        log(QStringLiteral("system proxy: restored the setting at exit"));
        forgetSaved();
    } else {
        log(QStringLiteral("system proxy: the previous setting could not be restored at exit"));
    }
}

void SystemProxySwitch::forgetSaved()
{
    m_saved = {};
    // The store keeps writes in the order they were started, even when nobody waits for them.
    QCoro::connect(SharedPreferencesUtil::getInstance().setMap(kSavedKey, QVariantMap()), this, [](bool) {});
}
