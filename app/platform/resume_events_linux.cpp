#include "resume_events.h"

namespace ResumeEvents {

std::unique_ptr<Listener> listen(std::function<void()>)
{
    // The wall clock and the monotonic one part over a sleep here, which the network watch reads.
    return nullptr;
}

} // namespace ResumeEvents
