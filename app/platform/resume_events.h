#pragma once

#include <functional>
#include <memory>

// The system's own word that the machine has resumed from sleep, where it gives one.
//
// Windows sends WM_POWERBROADCAST (PBT_APMRESUMEAUTOMATIC) to every top-level window, so a hidden
// one of ours listens: it works in qel-cli as in the window, and needs no Qt. Its messages come
// through the event loop of the thread that made it (Qt's dispatches them), so onResume runs on
// that thread. The clock comparison of the network watch misses a wake there: the monotonic clock
// keeps counting through sleep on Windows.
// Elsewhere listen() gives nothing and the clock comparison is what finds a wake.
namespace ResumeEvents {

class Listener
{
public:
    virtual ~Listener() = default;
};

// Listens until the result is destroyed; nullptr where the system gives no such word.
std::unique_ptr<Listener> listen(std::function<void()> onResume);

} // namespace ResumeEvents
