/*
 * Writes each enabled message to stderr as one complete line.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace fenwor {

void Logger::write(LogLevel level, std::string_view msg) const
{
    if (!enabled(level))
        return;
    // Indexed by the numeric level, so the order must follow LogLevel.
    static const char *names[] = {"debug", "info", "warning", "error", "none"};
    std::string line = "fenwor[" + std::to_string(m_id) + "] " + names[static_cast<int>(level)] +
                       ": " + std::string(msg) + "\n";
    // Shared by all loggers, which keeps lines from different instances whole.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace fenwor
