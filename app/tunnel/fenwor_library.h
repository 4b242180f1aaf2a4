#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>

// The native proxy core, opened by name on first use with its four entry points looked up.
class CoreLibraryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class FenworLibrary
{
public:
    using StartFn = int64_t (*)(uint16_t, const char *);
    using StopFn = bool (*)(uint16_t);

    StartFn proxyStart = nullptr;
    StopFn proxyStop = nullptr;
    StartFn fenworRunWithConfigString = nullptr;
    StopFn fenworShutdown = nullptr;

    // Loads the library once per process: QEL_FENWOR_LIBRARY when set, else "fenwor" beside the
    // executable, else wherever the system finds it. Throws CoreLibraryError when the library or
    // one of the entry points is missing; the next call tries again.
    static const FenworLibrary &get();
};
