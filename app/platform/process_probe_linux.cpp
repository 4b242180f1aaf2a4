#include "process_probe.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>

namespace ProcessProbe {

bool running(std::int64_t pid)
{
    // Signal 0 asks without sending; EPERM means it runs under another user.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace ProcessProbe
