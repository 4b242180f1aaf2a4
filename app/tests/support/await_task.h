#pragma once

#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// Runs a task to completion in a local event loop and hands back its result, rethrowing what it
// raised. (QCoro::waitFor of this QCoro version never returns when the task throws.) A task
// that is still running after timeoutMs fails the caller with a runtime_error.
template <typename T>
T awaitTask(QCoro::Task<T> &&task, int timeoutMs = 60000)
{
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto runner = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                result.emplace(true);
            } else {
                result.emplace(co_await t);
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto wrapper = runner(std::move(task));
    if (!finished) {
        QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
        loop.exec();
    }
    if (!finished)
        throw std::runtime_error("task did not finish in time");
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}
