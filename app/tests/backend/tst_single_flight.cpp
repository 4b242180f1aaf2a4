#include "backend/single_flight.h"

#include "support/await_task.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// A step that ends when the test says so, like a network answer. The awaiter holds a pointer:
// g++ 12 copies an awaitable that is co_awaited by reference.
class Gate
{
public:
    struct Awaiter
    {
        Gate *gate;
        bool await_ready() const noexcept { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> h) { gate->m_waiting = h; }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    void open()
    {
        m_open = true;
        if (std::coroutine_handle<> h = std::exchange(m_waiting, {}))
            h.resume();
    }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiting;
};

} // namespace

// The joins of SingleFlight, with the caller's bookkeeping on the heap, so that a run whose
// state is freed too early shows under AddressSanitizer.
class TestSingleFlight : public QObject
{
    Q_OBJECT

private slots:
    void joinedCallersGetTheRunsValue()
    {
        auto flight = std::make_unique<SingleFlight<QString>>();
        Gate gate;
        int starts = 0;
        auto start = [&]() -> QCoro::Task<QString> {
            ++starts;
            co_await gate.wait();
            co_return QStringLiteral("answer from the one run");
        };
        QStringList order;
        auto call = [&](QString name) -> QCoro::Task<QString> {
            QString value = co_await flight->run(start);
            order << name;
            co_return value;
        };
        auto first = call(QStringLiteral("first"));
        auto second = call(QStringLiteral("second"));
        auto third = call(QStringLiteral("third"));
        QVERIFY(flight->running());
        QCOMPARE(starts, 1);

        gate.open();
        // The caller that ran it goes on at once; the ones that joined come from the event loop.
        QCOMPARE(order, QStringList({"first"}));
        QVERIFY(!flight->running());
        QCOMPARE(awaitTask(std::move(third)), QStringLiteral("answer from the one run"));
        QCOMPARE(awaitTask(std::move(second)), QStringLiteral("answer from the one run"));
        QCOMPARE(awaitTask(std::move(first)), QStringLiteral("answer from the one run"));
        QCOMPARE(order, QStringList({"first", "second", "third"}));

        // Once it has ended, a call runs again (the gate stays open).
        QCOMPARE(awaitTask(flight->run(start)), QStringLiteral("answer from the one run"));
        QCOMPARE(starts, 2);
    }

    void joinedCallersGetTheRunsError()
    {
        SingleFlight<void> flight;
        Gate gate;
        auto start = [&]() -> QCoro::Task<> {
            co_await gate.wait();
            throw std::runtime_error("the run failed");
        };
        int raised = 0;
        auto call = [&]() -> QCoro::Task<> {
            try {
                co_await flight.run(start);
            } catch (const std::runtime_error &e) {
                if (QByteArray(e.what()) == "the run failed")
                    ++raised;
            }
        };
        auto first = call();
        auto second = call();
        auto third = call();
        gate.open();
        awaitTask(std::move(first));
        awaitTask(std::move(second));
        awaitTask(std::move(third));
        QCOMPARE(raised, 3);
        QVERIFY(!flight.running());
    }

    // The first joined caller tears everything down (the owner, the caller that ran it); the
    // next one still gets its value.
    void aJoinedCallerMayEndTheOwner()
    {
        auto flight = std::make_unique<SingleFlight<std::shared_ptr<QString>>>();
        Gate gate;
        auto start = [&]() -> QCoro::Task<std::shared_ptr<QString>> {
            co_await gate.wait();
            co_return std::make_shared<QString>(QStringLiteral("kept"));
        };
        // Named, so that their captures outlive the coroutines.
        QString seenByLeader;
        auto leading = [&]() -> QCoro::Task<> {
            const std::shared_ptr<QString> value = co_await flight->run(start);
            seenByLeader = *value;
        };
        auto destroying = [&]() -> QCoro::Task<> {
            co_await flight->run(start);
            flight.reset();
        };
        QString seenByLast;
        auto reading = [&]() -> QCoro::Task<> {
            const std::shared_ptr<QString> value = co_await flight->run(start);
            seenByLast = *value;
        };
        auto leader = leading();
        auto destroyer = destroying();
        auto last = reading();
        gate.open();
        QCOMPARE(seenByLeader, QStringLiteral("kept"));
        awaitTask(std::move(destroyer));
        awaitTask(std::move(last));
        QVERIFY(!flight);
        QCOMPARE(seenByLast, QStringLiteral("kept"));
    }

    // The owner goes while the run is in flight: both callers end normally.
    void theOwnerMayGoMidRun()
    {
        auto flight = std::make_unique<SingleFlight<int>>();
        Gate gate;
        auto start = [&]() -> QCoro::Task<int> {
            co_await gate.wait();
            co_return 7;
        };
        auto first = flight->run(start);
        auto second = flight->run(start);
        flight.reset();
        gate.open();
        QCOMPARE(awaitTask(std::move(first)), 7);
        QCOMPARE(awaitTask(std::move(second)), 7);
    }

    // A caller that joins after the run ended but before the joined callers were resumed starts
    // a run of its own.
    void aCallAfterTheEndRunsAgain()
    {
        SingleFlight<int> flight;
        Gate firstGate;
        Gate secondGate;
        int starts = 0;
        auto start = [&]() -> QCoro::Task<int> {
            const int n = ++starts;
            co_await (n == 1 ? firstGate : secondGate).wait();
            co_return n;
        };
        auto first = flight.run(start);
        auto joined = flight.run(start);
        firstGate.open();
        auto next = flight.run(start);
        QCOMPARE(starts, 2);
        secondGate.open();
        QCOMPARE(awaitTask(std::move(first)), 1);
        QCOMPARE(awaitTask(std::move(joined)), 1);
        QCOMPARE(awaitTask(std::move(next)), 2);
    }
};

QTEST_GUILESS_MAIN(TestSingleFlight)
#include "tst_single_flight.moc"
