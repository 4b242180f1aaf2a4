#include "termination_requests.h"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace {

std::mutex g_lock;
TerminationRequests::Handler g_handler;

// How long a close, log-off or shut-down is held back for the exit sequence: a little under the
// five seconds Windows gives a closing console before it ends the process itself (qel-cli's own
// disconnect limit is shorter still).
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    TerminationRequests::Handler handler;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        handler = g_handler;
    }
    if (!handler)
        return FALSE;
    handler(closing ? SIGTERM : SIGINT);
    // Returning would end the process before the exit sequence ran; the program's own exit ends
    // this thread with it.
    if (closing)
        Sleep(kCloseGraceMs);
    return TRUE;
}

} // namespace

namespace TerminationRequests {

bool install(Handler handler)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_handler = std::move(handler);
    }
    static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
    return installed;
}

} // namespace TerminationRequests
