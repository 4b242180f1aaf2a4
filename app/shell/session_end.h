#pragma once

#include <chrono>

// Windows ends a program right after telling it that the session ends (log-off, shut-down,
// restart), so the exit sequence (cores stopped, the desktop proxy put back) has to run while
// the system waits for that message to be answered, within `limit`. Elsewhere the end of a
// session arrives as a termination signal, and this does nothing.
namespace SessionEnd {

void install(std::chrono::milliseconds limit);

} // namespace SessionEnd
