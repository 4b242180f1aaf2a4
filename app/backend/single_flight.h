#pragma once

#include <QTimer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// One run at a time of a background operation: a call while a run is in flight starts nothing
// and waits for that run, getting its result (or its error). The state is shared with the
// running coroutine, so the owner may go away while a run is in flight.
//
// Callers that joined are resumed from the event loop after the run has ended, in the order
// they joined, never inside the frame of the call that ran it: a joined caller may go on to
// destroy the owner, start the next run or end the program without pulling anything out from
// under the first caller.
template <typename T>
class SingleFlight
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

    struct Flight
    {
        std::vector<std::coroutine_handle<>> waiters;
        bool ended = false;
        std::optional<Value> value;
        std::exception_ptr error;
    };
    struct State
    {
        std::shared_ptr<Flight> current;
    };

    // Holds no ownership: the joining frame keeps the flight alive through a named pointer of
    // its own, so nothing in the co_await expression needs destroying (g++ 12 has destroyed
    // such temporaries twice).
    class Join
    {
    public:
        explicit Join(Flight *flight) : m_flight(flight) {}
        bool await_ready() const noexcept { return m_flight->ended; }
        void await_suspend(std::coroutine_handle<> h) { m_flight->waiters.push_back(h); }
        void await_resume() const noexcept {}

    private:
        Flight *m_flight;
    };

public:
    bool running() const { return bool(m_state->current); }

    // Runs start() unless a run is in flight; start is only called when a new run begins.
    template <typename Start>
    QCoro::Task<T> run(Start start)
    {
        const std::shared_ptr<State> state = m_state;
        const std::shared_ptr<Flight> joined = state->current;
        if (joined) {
            Join join(joined.get());
            co_await join;
            if (joined->error)
                std::rethrow_exception(joined->error);
            if constexpr (!std::is_void_v<T>) {
                T value = *joined->value;
                co_return value;
            } else {
                co_return;
            }
        }

        const std::shared_ptr<Flight> flight = std::make_shared<Flight>();
        state->current = flight;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await start();
                flight->value.emplace(true);
            } else {
                T value = co_await start();
                flight->value.emplace(std::move(value));
            }
        } catch (...) {
            flight->error = std::current_exception();
        }
        state->current.reset();
        flight->ended = true;

        // This caller's outcome is copied before anyone else runs.
        const std::exception_ptr error = flight->error;
        std::optional<Value> value;
        if (!error)
            value = flight->value;
        std::vector<std::coroutine_handle<>> waiters = std::exchange(flight->waiters, {});
        if (!waiters.empty()) {
            // Each waiter holds the flight through its own pointer.
            QTimer::singleShot(0, [waiters = std::move(waiters)] {
                for (std::coroutine_handle<> h : waiters)
                    h.resume();
            });
        }
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
