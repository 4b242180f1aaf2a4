#include "termination_requests.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::mutex g_lock;
TerminationRequests::Handler g_handler;
int g_pipe[2] = {-1, -1};

// Signal context: only the write of one byte to the pipe.
void onSignal(int signal)
{
    const int saved = errno;
    const char c = char(signal);
    [[maybe_unused]] auto n = ::write(g_pipe[1], &c, 1);
    errno = saved;
}

// Reads the pipe and calls the handler outside the signal context, for the life of the process.
void deliver()
{
    for (;;) {
        char c = 0;
        const auto n = ::read(g_pipe[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return;
        TerminationRequests::Handler handler;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            handler = g_handler;
        }
        if (handler)
            handler(int(c));
    }
}

bool setUp()
{
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
        return false;
    std::thread(deliver).detach();
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

} // namespace

namespace TerminationRequests {

bool install(Handler handler)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_handler = std::move(handler);
    }
    static const bool ready = setUp();
    return ready;
}

} // namespace TerminationRequests
