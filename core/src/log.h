// One log line per event on stderr, prefixed "fenwor[<id>]". Never pass secrets in.
#pragma once

#include "config.h"

#include <cstdint>
#include <string_view>

namespace fenwor {

// Filters messages by a threshold and tags them with the instance's id.
class Logger {
public:
    Logger(uint16_t id, LogLevel threshold) : m_id(id), m_threshold(threshold) {}
    // A threshold of None silences everything, as None itself is refused as a message level.
    // Callers can ask first to avoid building a costly text.
    bool enabled(LogLevel level) const { return level >= m_threshold && level != LogLevel::None; }
    void write(LogLevel level, std::string_view msg) const;
    void debug(std::string_view m) const { write(LogLevel::Debug, m); }
    void info(std::string_view m) const { write(LogLevel::Info, m); }
    void warning(std::string_view m) const { write(LogLevel::Warning, m); }
    void error(std::string_view m) const { write(LogLevel::Error, m); }
    void setThreshold(LogLevel l) { m_threshold = l; }

private:
    uint16_t m_id;
    LogLevel m_threshold;
};

} // namespace fenwor
