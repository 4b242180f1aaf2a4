// The controller's real ports: the lock file, the backend, the relay, core instance 666, the
// desktop's proxy setting and Qt's timers (see tunnel_ports.h).
#include "app_model.h"

#include "backend/logging.h"
#include "backend/shared_preferences_util.h"
#include "backend/sleep.h"
#include "core_ready.h"
#include "fenwor_ffi/config_builder.h"
#include "core_worker.h"
#include "network_watch.h"
#include "proxy_service.h"
#include "system_proxy_switch.h"
#include "traffic_meter.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

namespace {

// The longest wait for a core instance to listen after its start, or to end after its stop.
constexpr int kCorePauseMs = 1000;

QString tunnelHost()
{
    return QStringLiteral("127.0.0.1");
}

// The profile's tunnel lock: held by the process whose tunnel runs, as long as it runs; the lock
// of a process that is gone is taken over.
std::unique_ptr<QLockFile> tunnelLock()
{
    // The lock file lies beside the preferences file, so two programs that share one preferences
    // file compete for the same lock. The folder is made first because QLockFile cannot create its
    // file in a folder that does not exist.
    const QString dir = QFileInfo(SharedPreferencesUtil::getInstance().filePath()).path();
    QDir().mkpath(dir);
    auto lock = std::make_unique<QLockFile>(QDir(dir).filePath(QStringLiteral("tunnel.lock")));
    // With a stale time of zero a lock never expires by age, however long a tunnel runs. QLockFile
    // still takes it over when the process named in it has ended.
    lock->setStaleLockTime(0);
    return lock;
}

} // namespace

// Probes by taking the lock without waiting and giving it back at once. It also answers true when
// the lock file cannot be created, or when this process already holds the lock through
// m_tunnelLock, so ask only while this controller does not hold it.
bool AppModel::tunnelRunsElsewhere()
{
    const auto lock = tunnelLock();
    if (!lock->tryLock(0))
        return true;
    lock->unlock();
    return false;
}

// Maps the steps of the controller's queue onto the real services. It works on the private state
// of the model it is given and does not own it. Coroutines here that touch the model again after
// an await hold it in a QPointer, because it can be destroyed while they are suspended.
class AppModelPorts final : public TunnelPorts
{
public:
    explicit AppModelPorts(AppModel *model) : m(model) {}
    ~AppModelPorts() override
    {
        // The timers have no parent and their callbacks capture this object, so the pending ones
        // must die with it.
        for (QTimer *t : std::as_const(m_timers))
            delete t;
    }

    bool takeLock() override
    {
        // Taking the lock twice is harmless: a lock already held counts as success. The lock
        // object moves into the model, since destroying it here would release it on return.
        if (m->m_tunnelLock)
            return true;
        auto lock = tunnelLock();
        if (!lock->tryLock(0))
            return false;
        m->m_tunnelLock = std::move(lock);
        return true;
    }
    void dropLock() override { m->m_tunnelLock.reset(); }

    QCoro::Task<bool> autoReconnect() override
    {
        // A setting that was never stored counts as 1, so automatic reconnection is on by default;
        // only a stored 0 turns it off.
        co_return (co_await SharedPreferencesUtil::getInstance().getInt(AppModel::kAutoReconnectKey)).value_or(1) != 0;
    }
    QCoro::Task<std::optional<int>> prepare(bool firstConnect) override
    {
        return m->prepareConnect(firstConnect);
    }
    QCoro::Task<bool> nodeAnswers() override { return m->measureNode(); }
    QCoro::Task<bool> failOver() override { return m->failOverToFastest(); }

    QCoro::Task<> startRelay() override
    {
        // The relay can be destroyed while setProxy() is suspended, so it is checked again before
        // the wait. An exception goes on to the caller.
        QPointer<ProxyService> relay = m->m_relay;
        co_await relay->setProxy();
        if (relay)
            co_await relay->waitUntilListening(kCorePauseMs);
    }
    QCoro::Task<> stopRelay() override { co_await m->m_relay->stopProxy(); }
    void stopRelayNow() override { CoreBridge::stopCore(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID); }

    QCoro::Task<bool> startCore() override
    {
        QPointer<AppModel> self(m);
        // A stop is asynchronous in the core's thread; at most five seconds, then the start tells.
        for (int i = 0; i < 100 && self && self->m_worker && !self->m_worker->result().has_value(); ++i)
            co_await qel::sleepMs(50);
        if (!self)
            co_return false;
        // Sampled before the start: if something already listens on the port, finding it open
        // later does not prove that the new core opened it.
        const bool portHeld = co_await portListening(tunnelHost(), quint16(kTunnelSocksPort));
        if (!self)
            co_return false;
        QPointer<CoreWorker> worker = co_await CoreBridge::startCoreWorker(
            CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID, self->m_config.toString().toUtf8());
        if (!self)
            co_return false;
        // Stored before the core is known to listen, so that a later start can wait for this
        // worker's end even if this start fails.
        self->m_worker = worker;
        co_await waitForCoreListening(worker, tunnelHost(), quint16(kTunnelSocksPort), portHeld, kCorePauseMs);
        // A running core blocks in its start call: one that has returned refused its text or
        // its port, and nothing listens.
        co_return self && worker && !worker->result().has_value();
    }
    QCoro::Task<> stopCore() override
    {
        QPointer<AppModel> self(m);
        // Taken before the stop is awaited, so the wait below concerns the core being stopped even
        // if m_worker changes meanwhile.
        const QPointer<CoreWorker> worker = m->m_worker;
        co_await CoreBridge::stopCoreAsync(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
        if (self)
            co_await waitForCoreEnded(worker, kCorePauseMs);
    }
    void stopCoreNow() override
    {
        // The failure is logged and goes no further, so that putBackNow() still reaches the relay
        // and the state after it.
        try {
            CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID);
        } catch (const std::exception &e) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("stop tunnel error:") + QString::fromUtf8(e.what());
        }
    }

    QCoro::Task<> engageDesktop() override
    {
        return m->m_systemProxy->engage(tunnelHost(), quint16(kTunnelSocksPort));
    }
    QCoro::Task<> releaseDesktop() override { return m->m_systemProxy->release(); }
    void releaseDesktopNow() override { m->m_systemProxy->releaseNow(); }

    QCoro::Task<int> netTest() override
    {
        QPointer<AppModel> self(m);
        try {
            const auto netTest = co_await SharedPreferencesUtil::getInstance().getInt(QStringLiteral("QEL_NET_TEST"));
            qCDebug(lcTunnel).noquote() << QStringLiteral("====netTest:") +
                                               (netTest ? QString::number(*netTest) : QStringLiteral("null"));
            // An empty optional never equals 1, so an unset value skips the test.
            if (netTest == 1 && self) {
                co_await waitForCoreListening(self->m_worker, tunnelHost(), quint16(kTunnelSocksPort), false,
                                              kCorePauseMs);
                // The tunnel can go down during the wait, so its status is asked again before
                // testing. Skipped tests and exceptions end in Ok below, which keeps a finished
                // connect a success.
                if (self && self->status())
                    co_return co_await self->testNodeForDesk();
            }
        } catch (const std::exception &e) {
            qCDebug(lcTunnel).noquote() << QStringLiteral("testNodeForDesk error:") + QString::fromUtf8(e.what());
        }
        co_return ConnectResult::Ok;
    }

    void tunnelUp(bool up) override
    {
        if (up) {
            // The running() checks make repeated calls with the same value harmless to the traffic
            // meter. The network is watched only when automatic reconnection is on, but watching
            // is stopped in either case.
            if (!m->m_traffic->running())
                m->m_traffic->start();
            if (m->m_autoReconnect)
                m->startWatching();
        } else {
            if (m->m_traffic->running())
                m->m_traffic->stop();
            m->stopWatching();
        }
    }
    QCoro::Task<> resumeTimer(qint64 pausedAt) override
    {
        auto &store = SharedPreferencesUtil::getInstance();
        const QString key = QStringLiteral("QEL_VPN_START_TIME");
        const std::optional<qint64> start = co_await store.getInt(key);
        // Moves the start forward by the length of the pause, so the pause does not count as
        // running time. With a start of 1000, a pause at 1600 and now 1660, the start becomes 1060
        // and the elapsed time is still 600. The lower bound of 0 covers a clock that was set
        // back.
        if (start && *start > 0 && pausedAt > 0)
            co_await store.setInt(key, *start + std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - pausedAt));
    }

    quint64 startTimer(int ms, std::function<void()> fire) override
    {
        // Numbers begin at 1, which leaves 0 free to mean "no timer" in m_sleepTimer and
        // m_exitTimer.
        const quint64 id = ++m_lastId;
        auto *t = new QTimer;
        t->setSingleShot(true);
        t->setInterval(ms);
        // The model is the context object, so nothing fires after it is destroyed. The timer
        // leaves the table before fire() runs, so cancelling the same number from inside the
        // callback finds nothing. It is deleted later because its own signal is still being
        // delivered.
        QObject::connect(t, &QTimer::timeout, m, [this, id, fire = std::move(fire)] {
            if (QTimer *done = m_timers.take(id))
                done->deleteLater();
            fire();
        });
        m_timers.insert(id, t);
        t->start();
        return id;
    }
    void cancelTimer(quint64 id) override
    {
        // A number that has already fired or been cancelled is no longer in the table, so
        // cancelling it again does nothing.
        if (QTimer *t = m_timers.take(id)) {
            t->stop();
            t->deleteLater();
        }
    }
    qint64 nowSecs() override { return QDateTime::currentSecsSinceEpoch(); }

private:
    AppModel *m;
    QHash<quint64, QTimer *> m_timers;
    quint64 m_lastId = 0;
};

std::unique_ptr<TunnelPorts> AppModel::makeRealPorts(AppModel *model)
{
    return std::make_unique<AppModelPorts>(model);
}
