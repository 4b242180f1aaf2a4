#include "process_probe.h"

#include <windows.h>

namespace ProcessProbe {

bool running(std::int64_t pid)
{
    if (pid <= 0 || pid > std::int64_t(MAXDWORD))
        return false;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        // Another user's process cannot be opened, but it is there.
        return GetLastError() == ERROR_ACCESS_DENIED;
    // A handle to a process that ended stays valid while it is held: ask whether it is signalled.
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

} // namespace ProcessProbe
