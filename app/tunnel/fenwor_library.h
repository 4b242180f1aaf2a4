#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// The native proxy core, opened by name on first use with its four entry points looked up.
class CoreLibraryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the core reports for one running instance (the layout of its fenwor_traffic_t).
struct CoreTraffic
{
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    uint32_t connections = 0;
};
static_assert(sizeof(CoreTraffic) == 24, "CoreTraffic must match the core's fenwor_traffic_t");

// How dials through the node went, for one running instance (the layout of fenwor_health_t).
struct CoreHealth
{
    uint64_t dialsOk = 0;
    uint64_t dialsFailed = 0;
    uint32_t failedSinceOk = 0;
    uint32_t reserved = 0;
    int64_t msSinceOk = -1; // -1: no successful dial yet
    int64_t msSinceStart = 0;
};
static_assert(sizeof(CoreHealth) == 40, "CoreHealth must match the core's fenwor_health_t");

class FenworLibrary
{
public:
    using StartFn = int64_t (*)(uint16_t, const char *);
    using StopFn = bool (*)(uint16_t);
    using TrafficFn = bool (*)(uint16_t, CoreTraffic *);
    using HealthFn = bool (*)(uint16_t, CoreHealth *);
    using ConnectionsFn = int64_t (*)(uint16_t, char *, size_t);

    StartFn proxyStart = nullptr;
    StopFn proxyStop = nullptr;
    StartFn fenworRunWithConfigString = nullptr;
    StopFn fenworShutdown = nullptr;
    // Optional: a core without the traffic figures still runs tunnels, only without figures.
    TrafficFn fenworTraffic = nullptr;
    // Optional: without it a connection is watched by the idle checks alone.
    HealthFn fenworHealth = nullptr;
    // Optional: without it no connection list is shown.
    ConnectionsFn fenworConnections = nullptr;

    // Loads the library once per process: "fenwor" beside the executable, else (Linux only)
    // wherever the dynamic loader finds it; in a build with test hooks QEL_FENWOR_LIBRARY, when
    // set, names it instead. Throws CoreLibraryError when the library or
    // one of the entry points is missing; the next call tries again.
    static const FenworLibrary &get();
};
