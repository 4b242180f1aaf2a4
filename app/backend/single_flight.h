#pragma once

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
template <typename T>
class SingleFlight
{
    struct Flight
    {
        std::vector<std::coroutine_handle<>> waiters;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
    };
    struct State
    {
        std::shared_ptr<Flight> current;
    };

    struct Join
    {
        std::shared_ptr<Flight> flight;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { flight->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

public:
    bool running() const { return bool(m_state->current); }

    // Runs start() unless a run is in flight; start is only called when a new run begins.
    template <typename Start>
    QCoro::Task<T> run(Start start)
    {
        std::shared_ptr<State> state = m_state;
        if (std::shared_ptr<Flight> flight = state->current) {
            co_await Join{flight};
            if (flight->error)
                std::rethrow_exception(flight->error);
            if constexpr (!std::is_void_v<T>)
                co_return *flight->value;
            else
                co_return;
        }
        auto flight = std::make_shared<Flight>();
        state->current = flight;
        try {
            if constexpr (std::is_void_v<T>)
                co_await start();
            else
                flight->value = co_await start();
        } catch (...) {
            flight->error = std::current_exception();
        }
        state->current.reset();
        // The waiters read the outcome from the flight they hold, in the order they joined.
        for (std::coroutine_handle<> h : std::exchange(flight->waiters, {}))
            h.resume();
        if (flight->error)
            std::rethrow_exception(flight->error);
        if constexpr (!std::is_void_v<T>)
            co_return *flight->value;
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
