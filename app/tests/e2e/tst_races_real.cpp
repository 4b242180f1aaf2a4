// The controller's queue with the real core, the relay, the devserver and the trojan peers:
// seeded schedules of clicks, node and mode changes, sign-out and plan end at random moments,
// then exit. After every state change the desktop proxy must not be ours without the tunnel's
// port open (I1); at every quiet point the state is the user's last wish or down with a reason
// (I2), apiProxyPort is 7890 exactly while connected (I5), the desktop's mode and the stored
// capture follow the tunnel (I1, I6); the exit ends within its deadline with the port closed,
// the desktop put back and no capture left (I3). The last line reads
// "schedules N, violations V". QEL_RACES_SCHEDULES sets N (default 200).
#include "backend/runtime_values.h"
#include "backend/shared_preferences_util.h"
#include "tunnel/app_model.h"
#include "tunnel/core_worker.h"
#include "tunnel/proxy_service.h"
#include "tunnel/server_model.h"
#include "tunnel/system_proxy_switch.h"

#include "e2e/stack_session.h"
#include "support/await_task.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

namespace {

// Asks a separate gsettings process, so the answer is the stored setting and not a value cached
// here. The result keeps gsettings' own quotes, which is why callers compare with 'none' and
// 'manual' quotes included. If the command cannot start, the result is empty and matches neither.
QString desktopMode()
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class TestRacesReal : public QObject
{
    Q_OBJECT

    LocalStack m_stack;
    // Holds the keyfile settings for the run; it has to outlive every gsettings call.
    QTemporaryDir m_desktop;
    ProxyService *m_relay = nullptr;
    ServerModel *m_servers = nullptr;
    SharedPreferencesUtil *m_store = nullptr;

private slots:
    void initTestCase()
    {
        // A throw-away GNOME setting that keeps its value between commands.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        // Both variables must be set before the first gsettings process starts, because child
        // processes inherit the environment at that moment.
        qputenv("XDG_CONFIG_HOME", m_desktop.path().toUtf8());
        QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                                        QStringLiteral("mode"), QStringLiteral("none")});
        // Read back through a second process: this proves the value survives between commands,
        // which the later desktop checks rely on.
        QCOMPARE(desktopMode(), QStringLiteral("'none'"));
        QString error;
        QVERIFY2(stack_session::begin(m_stack, false, &error), qPrintable(error));
        QVERIFY2(stack_session::signIn(&error), qPrintable(error));
        m_store = &SharedPreferencesUtil::getInstance();
        m_relay = new ProxyService(this);
        m_servers = new ServerModel(this);
        awaitTask(m_relay->setProxy());
        QVERIFY(awaitTask(m_servers->getServerList()));
        // The node change event switches between indexes 0 and 1, so it needs exactly these two
        // nodes.
        QCOMPARE(m_servers->serverEntityList()->size(), 2);
        m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(0));
        awaitTask(m_store->setBool(QStringLiteral("QEL_IS_CNIP"), false));
        QLoggingCategory::setFilterRules(QStringLiteral("qel.*.debug=false\nqel.*.info=false"));
    }

    void randomSchedules()
    {
        // Unset, non-numeric, zero and negative values all fall back to 200.
        const int schedules = qEnvironmentVariableIntValue("QEL_RACES_SCHEDULES") > 0
                                  ? qEnvironmentVariableIntValue("QEL_RACES_SCHEDULES")
                                  : 200;
        int violations = 0;
        QElapsedTimer total;
        total.start();
        for (int i = 0; i < schedules; ++i) {
            // Seeds run from 1 to N, so a reported seed names its schedule. It fixes the random
            // draws but not the timing of the core and the servers.
            const quint64 seed = 1 + quint64(i);
            QString what;
            QStringList events;
            runOne(seed, &what, &events);
            // Counts schedules, not failed checks: a schedule that breaks three rules adds one.
            if (!what.isEmpty()) {
                ++violations;
                std::printf("violation, seed %llu: %s\n", (unsigned long long)seed, qPrintable(what));
                for (const QString &e : events)
                    std::printf("    %s\n", qPrintable(e));
            }
        }
        std::printf("time %.1f s\n", total.elapsed() / 1000.0);
        std::printf("schedules %d, violations %d\n", schedules, violations);
        std::fflush(stdout);
        // Compared after printing, so the summary line appears on failure too.
        QCOMPARE(violations, 0);
    }

    void cleanupTestCase()
    {
        if (m_relay)
            awaitTask(m_relay->stopProxy());
        if (m_relay && m_relay->coreWorker())
            m_relay->coreWorker()->wait(5000);
    }

private:
    // Plays one schedule on a fresh AppModel: sets timers for the events, waits for quiet, checks
    // the state, exits, checks again and restarts the shared relay. An empty violation on return
    // means it passed.
    void runOne(quint64 seed, QString *violation, QStringList *events)
    {
        std::mt19937_64 rng(seed);
        auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        QElapsedTimer clock;
        clock.start();
        // Keeps the first failure, since later ones may just follow from it.
        auto fail = [&](const QString &w) {
            if (violation->isEmpty())
                *violation = QStringLiteral("%1 ms: %2").arg(clock.elapsed()).arg(w);
        };
        qel::setApiProxyPort(qel::kRelayProxyPort);
        // Has no parent and is deleted by hand below. It is also the context object of the timers
        // and connections, whose lambdas hold references to this function's locals; deleting it
        // before the return keeps them from running afterwards.
        auto *app = new AppModel(m_relay);
        enum class Wish { Down, Up } wish = Wish::Down;
        // I1 after every change: ours only while the tunnel's port accepts connections.
        connect(app, &AppModel::stateChanged, app, [&, app](AppModel::State, AppModel::State to) {
            // Reconnecting is exempt because the tunnel still counts as up there and the desktop
            // proxy stays on it. The port is probed only if the mode is manual.
            if (to != AppModel::State::Reconnecting && desktopMode() == QLatin1String("'manual'") &&
                !stack_session::portOpen(7890, 500))
                fail(QStringLiteral("I1: the desktop proxy is ours and 7890 is closed (state %1)").arg(AppModel::stateName(to)));
        });

        const int n = uniform(1, 5);
        int pending = 0;
        qint64 at = 0;
        for (int k = 0; k < n; ++k) {
            // Delays add up: gaps of 300, 0 and 700 fire at 300, 300 and 1000 ms. A gap of 0 makes
            // two events collide, and with five events the last is due by 3500 ms.
            at += uniform(0, 700);
            const int kind = uniform(0, 7);
            ++pending;
            QTimer::singleShot(int(at), app, [&, app, kind] {
                --pending;
                // Starts the task without waiting for it, so the next event can land while this
                // one is still running. The result is dropped; the checks go by the final state.
                auto fire = [app](QCoro::Task<int> t) { QCoro::connect(std::move(t), app, [](int) {}); };
                switch (kind) {
                case 0:
                case 1:
                    events->append(QStringLiteral("%1 ms connect").arg(clock.elapsed()));
                    wish = Wish::Up;
                    fire(app->request(AppModel::Request::Connect));
                    break;
                case 2:
                    events->append(QStringLiteral("%1 ms disconnect").arg(clock.elapsed()));
                    wish = Wish::Down;
                    fire(app->request(AppModel::Request::Disconnect));
                    break;
                case 3:
                    events->append(QStringLiteral("%1 ms power button (%2)").arg(clock.elapsed()).arg(AppModel::stateName(app->state())));
                    // Evaluated before the toggle, which may change the status. A click while
                    // collecting leaves the wish alone; otherwise it flips, so a status of true
                    // means the user now wants down.
                    if (!app->isCollecting())
                        wish = app->status() ? Wish::Down : Wish::Up;
                    fire(app->togglePowerButton());
                    break;
                case 4: {
                    events->append(QStringLiteral("%1 ms node change").arg(clock.elapsed()));
                    wish = Wish::Up;
                    // Picks the node that is not stored: index 1 if the first is selected, else 0,
                    // also when nothing is stored.
                    const int index = m_servers->serverEntityList()->at(0).nodeNo == selectedNodeNo() ? 1 : 0;
                    m_servers->setSelectServerEntity(m_servers->serverEntityList()->at(index));
                    fire(app->reconnect());
                    break;
                }
                case 5:
                    events->append(QStringLiteral("%1 ms mode change").arg(clock.elapsed()));
                    wish = Wish::Up;
                    // The draw may repeat the current mode, so reconfiguring without a real change
                    // is covered as well.
                    m_store->setInt(QStringLiteral("QEL_GLOBAL_MODE"), uniform(0, 1));
                    fire(app->reconfigure(QStringLiteral("mode changed")));
                    break;
                case 6:
                    events->append(QStringLiteral("%1 ms sign-out").arg(clock.elapsed()));
                    wish = Wish::Down;
                    // This task yields a bool, so it cannot go through fire, which takes an int
                    // task.
                    QCoro::connect(app->bringDown(), app, [](bool) {});
                    break;
                case 7:
                    events->append(QStringLiteral("%1 ms plan ends").arg(clock.elapsed()));
                    wish = Wish::Down;
                    fire(app->request(AppModel::Request::PlanEnd));
                    break;
                }
            });
        }
        // Quiet: every event fired and the queue idle.
        QElapsedTimer waited;
        waited.start();
        // Both conditions are needed: the queue can be idle between two events, and the last event
        // can have fired with its work unfinished. qWait keeps the event loop running meanwhile.
        while ((pending > 0 || app->busy()) && waited.elapsed() < 60000)
            QTest::qWait(20);
        if (pending > 0 || app->busy())
            fail(QStringLiteral("the queue did not become idle"));
        const AppModel::State st = app->state();
        const bool up = st == AppModel::State::Connected;
        if (wish == Wish::Down && st != AppModel::State::Disconnected)
            fail(QStringLiteral("I2: asked for down, state %1").arg(AppModel::stateName(st)));
        // Ok and Busy do not explain a tunnel that is down; any other code counts as the reason.
        if (wish == Wish::Up && !up &&
            (app->lastCode() == ConnectResult::Ok || app->lastCode() == ConnectResult::Busy))
            fail(QStringLiteral("I2: asked for up, state %1 with no reason").arg(AppModel::stateName(st)));
        // Fails both ways: connected without the tunnel's port, or the tunnel's port in any other
        // state.
        if ((qel::apiProxyPort() == qel::kTunnelProxyPort) != up)
            fail(QStringLiteral("I5: apiProxyPort %1 in %2").arg(qel::apiProxyPort()).arg(AppModel::stateName(st)));
        // The desktop setting may be restored after the port closes, so reading it earlier could
        // catch it halfway.
        awaitTask(app->systemProxy()->settled());
        const QString mode = desktopMode();
        if (up != (mode == QLatin1String("'manual'")) || up != stack_session::portOpen(7890, 500))
            fail(QStringLiteral("I1: quiet in %1 with the desktop %2 and 7890 %3")
                     .arg(AppModel::stateName(st), mode, stack_session::portOpen(7890, 500) ? "open" : "closed"));
        const bool captured = !awaitTask(m_store->getMap(SystemProxySwitch::kSavedKey)).isEmpty();
        if (captured != up)
            fail(QStringLiteral("I6: quiet in %1 with the capture %2").arg(AppModel::stateName(st)).arg(captured));

        // Exit: within its deadline, everything put back.
        QElapsedTimer exitClock;
        exitClock.start();
        awaitTask(app->exit(), 10000);
        if (exitClock.elapsed() > AppModel::kExitDeadlineMs + 500)
            fail(QStringLiteral("I3: the exit took %1 ms").arg(exitClock.elapsed()));
        // Let the core's thread finish before its ports are probed.
        if (app->coreWorker())
            app->coreWorker()->wait(3000);
        awaitTask(app->systemProxy()->settled());
        // The relay's port 9717 must be closed too: the exit ends the whole program, not just the
        // tunnel.
        if (stack_session::portOpen(7890, 300) || desktopMode() != QLatin1String("'none'") ||
            !awaitTask(m_store->getMap(SystemProxySwitch::kSavedKey)).isEmpty() || stack_session::portOpen(9717, 300))
            fail(QStringLiteral("I3: after the exit something is left (7890, the desktop, the capture or the relay)"));
        delete app;
        // The next schedule starts as the program does: the relay up.
        if (m_relay->coreWorker())
            m_relay->coreWorker()->wait(3000);
        awaitTask(m_relay->setProxy());
        // The next schedule's first event may fire at 0 ms, so the relay should be listening by
        // then.
        awaitTask(m_relay->waitUntilListening(1000));
    }

    // Reads the stored selection, not the model's; an empty string means none is stored.
    QString selectedNodeNo()
    {
        return awaitTask(m_store->getMap(QStringLiteral("QEL_SELECT_SERVER"))).value(QStringLiteral("nodeNo")).toString();
    }
};

QTEST_GUILESS_MAIN(TestRacesReal)
#include "tst_races_real.moc"
