// The controller's queue under random interleavings: fakes of everything it touches (core, relay,
// desktop proxy, backend, node health, clock) complete their steps after random delays on a
// simulated clock, while a seeded schedule fires clicks, node and mode changes, sign-out, plan
// end, exit, node and network failures and another process taking the tunnel. After every event
// and at every quiet point the invariants are checked:
//   I1 the desktop proxy points at our port only while our core listens there (while
//      reconnecting it stays on the port on purpose: traffic fails closed, never direct);
//   I2 once quiet, the state is what the user last asked for, or Disconnected (or Reconnecting)
//      with a reason;
//   I3 exit ends within its deadline with everything put back, and stays so;
//   I4 the tunnel lock is held while a core of ours runs, and (quiet) exactly while it is up;
//   I5 apiProxyPort is 7890 only while a connect runs or the tunnel is up, and (quiet) exactly
//      while Connected;
//   I6 the stored capture is there whenever the desktop proxy is ours, and (quiet) only then.
// A violation prints the seed and the events; `--seed S` replays one schedule with the
// controller's log. The last line reads "schedules N, violations V".
//
// Usage: tst_races [--schedules N] [--first-seed S] [--seed S] [--case K]
#include "tunnel/app_model.h"

#include "backend/runtime_values.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>

#include <coroutine>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_map>

namespace {

using State = AppModel::State;
using Request = AppModel::Request;

// ---- the simulated clock: items run in time order, ties in random order ----
class Sim
{
public:
    enum class Kind { Completion, Timer, Event };

    explicit Sim(quint64 seed) : rng(seed) {}

    quint64 post(qint64 delayMs, std::function<void()> fn, Kind kind)
    {
        const quint64 id = ++m_lastId;
        const Key key{m_now + std::max<qint64>(0, delayMs), rng()};
        m_items.emplace(key, Item{id, kind, std::move(fn)});
        m_keys.emplace(id, key);
        return id;
    }
    void cancel(quint64 id)
    {
        const auto it = m_keys.find(id);
        if (it == m_keys.end())
            return;
        m_items.erase(it->second);
        m_keys.erase(it);
    }
    // Runs the earliest item; false when none is left.
    bool step()
    {
        if (m_items.empty())
            return false;
        ++steps;
        auto it = m_items.begin();
        m_now = it->first.at;
        Item item = std::move(it->second);
        m_keys.erase(item.id);
        m_items.erase(it);
        item.fn();
        return true;
    }
    // Nothing is in flight: only timers (a reconnection's wait, the exit's deadline) and events
    // are left.
    bool quiet() const
    {
        for (const auto &[key, item] : m_items)
            if (item.kind == Kind::Completion)
                return false;
        return true;
    }
    bool empty() const { return m_items.empty(); }
    qint64 nextAt() const { return m_items.empty() ? -1 : m_items.begin()->first.at; }
    qint64 now() const { return m_now; }

    std::mt19937_64 rng;
    static inline quint64 steps = 0;

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

private:
    struct Key
    {
        qint64 at;
        quint64 tie;
        bool operator<(const Key &o) const { return at != o.at ? at < o.at : tie < o.tie; }
    };
    struct Item
    {
        quint64 id;
        Kind kind;
        std::function<void()> fn;
    };
    std::map<Key, Item> m_items;
    std::unordered_map<quint64, Key> m_keys;
    qint64 m_now = 0;
    quint64 m_lastId = 0;
};

// A fake step that takes `ms` of simulated time.
struct Delay
{
    Sim *sim;
    qint64 ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        sim->post(ms, [h] { h.resume(); }, Sim::Kind::Completion);
    }
    void await_resume() const noexcept {}
};

// What the fakes hold: the world the invariants look at.
struct World
{
    enum class Lock { Free, Us, Other };
    bool coreRunning = false;
    bool coreListening = false;
    bool relayUp = true;
    bool desktopOurs = false;
    bool captureStored = false;
    Lock lock = Lock::Free;
    bool nodeAlive = true;
    bool networkUp = true;
    bool planEnded = false;
    // One fake step of this schedule, chosen at random, hangs for a minute.
    int hangStep = -1;
    // Scripted cases: every step takes this long and nothing fails at random.
    int fixedDelay = -1;
    int stepCount = 0;
};

class FakePorts final : public TunnelPorts
{
public:
    FakePorts(Sim *sim, World *w) : s(sim), w(w) {}

    // The delay of the next fake step: mostly short, sometimes zero, the chosen one a hang.
    qint64 delay(int maxMs = 400)
    {
        const int n = w->stepCount++;
        if (n == w->hangStep)
            return 60000;
        if (w->fixedDelay >= 0)
            return w->fixedDelay;
        return s->chance(0.2) ? 0 : s->uniform(1, maxMs);
    }

    bool takeLock() override
    {
        if (w->lock == World::Lock::Other)
            return false;
        w->lock = World::Lock::Us;
        return true;
    }
    void dropLock() override
    {
        if (w->lock == World::Lock::Us)
            w->lock = World::Lock::Free;
    }
    QCoro::Task<bool> autoReconnect() override
    {
        co_await Delay{s, delay(50)};
        co_return true;
    }
    QCoro::Task<std::optional<int>> prepare(bool) override
    {
        co_await Delay{s, delay(600)};
        if (!w->networkUp)
            co_return ConnectResult::ConnectFailed;
        if (w->planEnded)
            co_return ConnectResult::NodeRefused10504;
        if (w->fixedDelay < 0 && s->chance(0.03))
            co_return ConnectResult::NodeRefused;
        co_return std::nullopt;
    }
    QCoro::Task<bool> nodeAnswers() override
    {
        co_await Delay{s, delay(300)};
        co_return w->nodeAlive && w->networkUp;
    }
    QCoro::Task<bool> failOver() override
    {
        co_await Delay{s, delay(300)};
        co_return false;
    }
    QCoro::Task<> startRelay() override
    {
        co_await Delay{s, delay(200)};
        if (w->fixedDelay < 0 && s->chance(0.02))
            throw std::runtime_error("relay did not start");
        w->relayUp = true;
    }
    QCoro::Task<> stopRelay() override
    {
        co_await Delay{s, delay(200)};
        w->relayUp = false;
    }
    void stopRelayNow() override { w->relayUp = false; }
    QCoro::Task<bool> startCore() override
    {
        co_await Delay{s, delay(200)};
        if (w->fixedDelay < 0 && s->chance(0.05))
            co_return false; // refused its text or its port: nothing of it runs
        w->coreRunning = true;
        co_await Delay{s, delay(300)};
        if (!w->coreRunning)
            co_return false; // stopped meanwhile
        w->coreListening = true;
        co_return true;
    }
    QCoro::Task<> stopCore() override
    {
        // A stop that raises has stopped nothing: the core still listens.
        if (w->fixedDelay < 0 && w->coreRunning && s->chance(0.02)) {
            co_await Delay{s, delay(100)};
            throw std::runtime_error("the core could not be stopped");
        }
        w->coreListening = false; // the port closes first
        co_await Delay{s, delay(300)};
        w->coreRunning = false;
    }
    void stopCoreNow() override
    {
        w->coreListening = false;
        w->coreRunning = false;
    }
    QCoro::Task<> engageDesktop() override
    {
        co_await Delay{s, delay(300)};
        w->captureStored = true; // saved before anything changes
        co_await Delay{s, delay(300)};
        w->desktopOurs = true;
    }
    QCoro::Task<> releaseDesktop() override
    {
        w->desktopOurs = false; // the part that decides whether applications use a proxy
        co_await Delay{s, delay(300)};
        w->captureStored = false;
    }
    void releaseDesktopNow() override
    {
        w->desktopOurs = false;
        w->captureStored = false;
    }
    QCoro::Task<int> netTest() override { co_return ConnectResult::Ok; }
    void tunnelUp(bool) override {}
    QCoro::Task<> resumeTimer(qint64) override { co_await Delay{s, delay(50)}; }
    quint64 startTimer(int ms, std::function<void()> fire) override
    {
        // A post of zero is a completion (a ticket handed back); a wait is a timer.
        return s->post(ms, std::move(fire), ms == 0 ? Sim::Kind::Completion : Sim::Kind::Timer);
    }
    void cancelTimer(quint64 id) override { s->cancel(id); }
    qint64 nowSecs() override { return 1'700'000'000 + s->now() / 1000; }

private:
    Sim *s;
    World *w;
};

struct Schedule
{
    quint64 seed;
    // A scripted case: (time, event kind) instead of random events, fixed delays.
    std::vector<std::pair<qint64, int>> script;
    bool verbose = false;
    QStringList events;
    QString violation;
    qint64 exitAt = -1;

    void fail(Sim &sim, const QString &what)
    {
        if (violation.isEmpty())
            violation = QStringLiteral("t=%1 ms: %2").arg(sim.now()).arg(what);
    }
};

QString stateName(State s)
{
    return AppModel::stateName(s);
}

// The checks that hold after every event.
void checkAlways(Schedule &sc, Sim &sim, const World &w, const AppModel &m)
{
    const State st = m.state();
    if (w.desktopOurs && !w.coreListening && st != State::Reconnecting)
        sc.fail(sim, QStringLiteral("I1: the desktop proxy points at 7890 and no core listens (state %1)").arg(stateName(st)));
    if (w.coreRunning && w.lock != World::Lock::Us && !m.exited())
        sc.fail(sim, QStringLiteral("I4: a core of ours runs without the tunnel lock"));
    if (qel::apiProxyPort() == qel::kTunnelProxyPort && st == State::Disconnected)
        sc.fail(sim, QStringLiteral("I5: apiProxyPort is 7890 while disconnected"));
    if (w.desktopOurs && !w.captureStored)
        sc.fail(sim, QStringLiteral("I6: the desktop proxy is ours and no capture is stored"));
    // An abandoned step that lands after the exit may hold something for as long as it is in
    // flight; once it has returned (nothing in flight), nothing may be left.
    if (m.exited() && sim.quiet() && (w.desktopOurs || w.captureStored || w.coreRunning || w.relayUp || w.lock == World::Lock::Us))
        sc.fail(sim, QStringLiteral("I3: after the exit something is left: desktop %1, capture %2, core %3, relay %4, lock %5")
                         .arg(w.desktopOurs).arg(w.captureStored).arg(w.coreRunning).arg(w.relayUp)
                         .arg(w.lock == World::Lock::Us));
}

// The wish the user last expressed, and the checks that hold once nothing is in flight.
enum class Wish { Down, Up };

void checkQuiet(Schedule &sc, Sim &sim, const World &w, const AppModel &m, Wish wish)
{
    const State st = m.state();
    if (st == State::Connecting || st == State::Disconnecting)
        sc.fail(sim, QStringLiteral("I2: quiet in a transition state %1").arg(stateName(st)));
    if (m.exited())
        return;
    const bool up = st == State::Connected;
    // A stop that failed leaves the tunnel up, and says so.
    if (wish == Wish::Down && st != State::Disconnected && !(st == State::Connected && m.lastCode() == ConnectResult::CoreFailed))
        sc.fail(sim, QStringLiteral("I2: the user asked for down, the state is %1").arg(stateName(st)));
    if (wish == Wish::Up && st == State::Disconnected) {
        const int code = m.lastCode();
        if (code == ConnectResult::Ok || code == ConnectResult::Busy)
            sc.fail(sim, QStringLiteral("I2: the user asked for up, the state is disconnected with no reason"));
    }
    if (wish == Wish::Up && st == State::Reconnecting && !m.busy())
        sc.fail(sim, QStringLiteral("I2: reconnecting with nothing running"));
    if (w.desktopOurs != w.captureStored)
        sc.fail(sim, QStringLiteral("I6: quiet with desktop %1 and capture %2").arg(w.desktopOurs).arg(w.captureStored));
    if (up && !(w.coreListening && w.desktopOurs && w.lock == World::Lock::Us))
        sc.fail(sim, QStringLiteral("I1/I4: connected, and core %1, desktop %2, lock %3")
                         .arg(w.coreListening).arg(w.desktopOurs).arg(w.lock == World::Lock::Us));
    if (st == State::Disconnected && (w.coreRunning || w.desktopOurs || w.lock == World::Lock::Us))
        sc.fail(sim, QStringLiteral("I1/I4: disconnected, and core %1, desktop %2, lock %3")
                         .arg(w.coreRunning).arg(w.desktopOurs).arg(w.lock == World::Lock::Us));
    if ((qel::apiProxyPort() == qel::kTunnelProxyPort) != up)
        sc.fail(sim, QStringLiteral("I5: quiet in %1 with apiProxyPort %2").arg(stateName(st)).arg(qel::apiProxyPort()));
    if (st == State::Disconnected && !w.relayUp && !sc.violation.isEmpty())
        return;
}

bool runSchedule(Schedule &sc)
{
    Sim sim(sc.seed);
    World w;
    qel::setApiProxyPort(qel::kRelayProxyPort);
    auto *ports = new FakePorts(&sim, &w);
    auto model = std::make_unique<AppModel>(nullptr, std::unique_ptr<TunnelPorts>(ports));
    AppModel *m = model.get();
    Wish wish = Wish::Down;

    auto note = [&](const QString &e) {
        sc.events << QStringLiteral("%1 ms %2").arg(sim.now()).arg(e);
        if (sc.verbose)
            std::fprintf(stderr, "--- event at %lld ms: %s\n", qlonglong(sim.now()), qPrintable(e));
    };
    auto fire = [&](QCoro::Task<int> t) { QCoro::connect(std::move(t), m, [](int) {}); };

    const bool scripted = !sc.script.empty();
    if (scripted)
        w.fixedDelay = 100;
    else if (sim.chance(0.15))
        w.hangStep = sim.uniform(0, 40);
    auto fireEvent = [&](int kind) {
            switch (kind) {
        case 0:
        case 1:
            note(QStringLiteral("connect click"));
            wish = Wish::Up;
            fire(m->request(Request::Connect));
            break;
        case 2:
        case 3:
            note(QStringLiteral("disconnect click"));
            wish = Wish::Down;
            fire(m->request(Request::Disconnect));
            break;
        case 4:
        case 5: {
            // The power button: what it does follows what it shows.
            const bool busy = m->isCollecting();
            note(QStringLiteral("power button (state %1)").arg(stateName(m->state())));
            if (!busy)
                wish = m->status() ? Wish::Down : Wish::Up;
            fire(m->togglePowerButton());
            break;
        }
        case 6:
            note(QStringLiteral("node change"));
            wish = Wish::Up;
            fire(m->reconnect());
            break;
        case 7:
            note(QStringLiteral("mode change"));
            wish = Wish::Up;
            fire(m->reconfigure(QStringLiteral("mode changed")));
            break;
        case 8:
            note(QStringLiteral("sign-out"));
            wish = Wish::Down;
            QCoro::connect(m->bringDown(), m, [](bool) {});
            break;
        case 9:
            note(QStringLiteral("node dies"));
            w.nodeAlive = false;
            // The health watch notices within a second or two.
            sim.post(scripted ? 0 : sim.uniform(0, 2000), [m] { m->reportTunnelFailing(QStringLiteral("node dead")); },
                     Sim::Kind::Event);
            break;
        case 10:
            note(QStringLiteral("node comes back"));
            w.nodeAlive = true;
            break;
        case 11:
            note(QStringLiteral("network down"));
            w.networkUp = false;
            m->networkChanged(true, QStringLiteral("test"));
            break;
        case 12:
            note(QStringLiteral("network up"));
            w.networkUp = true;
            m->networkChanged(false, QStringLiteral("test"));
            break;
        case 13:
            note(QStringLiteral("plan ends"));
            w.planEnded = true;
            wish = Wish::Down;
            fire(m->request(Request::PlanEnd));
            break;
        case 14:
            // Another process asks for the tunnel: it gets it only while ours is free.
            note(QStringLiteral("second process connects"));
            if (w.lock == World::Lock::Free) {
                w.lock = World::Lock::Other;
                sim.post(sim.uniform(100, 3000), [&w] {
                    if (w.lock == World::Lock::Other)
                        w.lock = World::Lock::Free;
                }, Sim::Kind::Event);
            }
            break;
        case 16:
            // The backend starts refusing (plan used up) without the app knowing yet.
            note(QStringLiteral("backend refuses the node"));
            w.planEnded = true;
            break;
        case 15:
            note(QStringLiteral("exit"));
            sc.exitAt = sim.now();
            wish = Wish::Down;
            QCoro::connect(m->exit(), m, [] {});
            break;
        }
    };
    qint64 at = 0;
    if (scripted) {
        for (const auto &[when, kind] : sc.script) {
            at = std::max(at, when);
            sim.post(when, [&fireEvent, kind = kind] { fireEvent(kind); }, Sim::Kind::Event);
        }
    } else {
        const int nEvents = sim.uniform(3, 14);
        for (int i = 0; i < nEvents; ++i) {
            at += sim.uniform(0, 1500);
            const int kind = sim.uniform(0, 15);
            sim.post(at, [&fireEvent, kind] { fireEvent(kind); }, Sim::Kind::Event);
            if (kind == 15)
                break;
        }
    }

    // A controller that spins (steps that take no simulated time, forever) is a fault too.
    quint64 budget = 200000;
    auto runUntil = [&](qint64 limit) {
        while (!sim.empty() && sim.nextAt() <= limit && sc.violation.isEmpty()) {
            if (budget-- == 0) {
                sc.fail(sim, QStringLiteral("no end: the controller keeps running without time passing"));
                break;
            }
            sim.step();
            checkAlways(sc, sim, w, *m);
            if (sim.quiet() && sc.exitAt < 0)
                checkQuiet(sc, sim, w, *m, wish);
            if (sc.exitAt >= 0 && !m->exited() && sim.now() > sc.exitAt + AppModel::kExitDeadlineMs)
                sc.fail(sim, QStringLiteral("I3: the exit did not end within %1 ms").arg(AppModel::kExitDeadlineMs));
        }
    };
    // The events, then long enough for any reconnection to settle into its waits.
    runUntil(at + 90000);
    if (sc.exitAt < 0 && sc.violation.isEmpty()) {
        sim.post(0, [&] {
            note(QStringLiteral("exit"));
            sc.exitAt = sim.now();
            QCoro::connect(m->exit(), m, [] {});
        }, Sim::Kind::Event);
        runUntil(sim.now() + AppModel::kExitDeadlineMs + 1);
    }
    if (sc.violation.isEmpty() && !m->exited())
        sc.fail(sim, QStringLiteral("I3: the exit did not end within %1 ms").arg(AppModel::kExitDeadlineMs));
    // What was abandoned comes back late, and must leave everything as the exit left it.
    runUntil(sim.now() + 120000);
    if (sc.violation.isEmpty())
        checkAlways(sc, sim, w, *m);
    model.reset();
    return sc.violation.isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int schedules = 20000;
    quint64 firstSeed = 1;
    std::optional<quint64> only;
    int onlyCase = -1; // replays one scripted case with the log
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--schedules"))
            schedules = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--first-seed"))
            firstSeed = args[i + 1].toULongLong();
        else if (args[i] == QLatin1String("--seed"))
            only = args[i + 1].toULongLong();
        else if (args[i] == QLatin1String("--case"))
            onlyCase = args[i + 1].toInt();
    }
    if (!only && onlyCase < 0)
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));

    QElapsedTimer clock;
    clock.start();
    int run = 0;
    int violations = 0;

    // The faults seen before, as scripted schedules (every fake step takes 100 ms): a connect is
    // Connected at 500 ms with the desktop proxy engaged at 700 ms.
    struct Case
    {
        const char *name;
        std::vector<std::pair<qint64, int>> script;
    };
    const std::vector<Case> cases = {
        // Exit while the connect's last step (the desktop proxy) is in flight.
        {"exit during the connect's last step", {{0, 0}, {650, 15}}},
        // The node dies, comes back, a reconnection attempt gets Connected at 2900 ms and the
        // user disconnects during its last step: down it stays.
        {"disconnect during the last step of a reconnection", {{0, 0}, {1000, 9}, {1500, 10}, {2950, 2}}},
        // The backend refuses the node during a reconnection; the power button is pressed while
        // the give-up runs: it stays down, it does not connect.
        {"power button during a give-up", {{0, 0}, {900, 16}, {1000, 9}, {1250, 4}}},
        // A node change while the connect is still asking the backend, then sign-out.
        {"node change during a connect, then sign-out", {{0, 0}, {150, 6}, {450, 8}}},
    };
    if (onlyCase >= 0) {
        Schedule sc{0, cases.at(size_t(onlyCase)).script};
        sc.verbose = true;
        const bool ok = runSchedule(sc);
        std::printf("case \"%s\": %s\n", cases.at(size_t(onlyCase)).name, ok ? "ok" : qPrintable(sc.violation));
        return ok ? 0 : 1;
    }
    if (!only) {
        for (const Case &c : cases) {
            Schedule sc{0, c.script};
            ++run;
            const bool ok = runSchedule(sc);
            std::printf("case \"%s\": %s\n", c.name, ok ? "ok" : qPrintable(sc.violation));
            if (!ok) {
                ++violations;
                for (const QString &e : sc.events)
                    std::printf("    %s\n", qPrintable(e));
            }
        }
    }
    const quint64 from = only.value_or(firstSeed);
    const int count = only ? 1 : schedules;
    for (int i = 0; i < count; ++i) {
        Schedule sc{from + quint64(i), {}};
        sc.verbose = only.has_value();
        ++run;
        if (!runSchedule(sc)) {
            ++violations;
            if (violations <= 5) {
                std::printf("violation, seed %llu: %s\n  events:\n", (unsigned long long)sc.seed, qPrintable(sc.violation));
                for (const QString &e : sc.events)
                    std::printf("    %s\n", qPrintable(e));
                std::printf("  replay: %s --seed %llu\n", argv[0], (unsigned long long)sc.seed);
            }
        }
    }
    std::printf("time %.1f s, %llu simulated steps\n", clock.elapsed() / 1000.0, (unsigned long long)Sim::steps);
    std::printf("schedules %d, violations %d\n", run, violations);
    std::fflush(stdout);
    return violations == 0 ? 0 : 1;
}
