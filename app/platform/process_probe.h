#pragma once

#include <cstdint>

// Whether another process of this machine still runs, asked cheaply and without touching it.
namespace ProcessProbe {

// True while process `pid` runs (also when it belongs to another user); false for a process that
// ended or an id that no process has.
bool running(std::int64_t pid);

} // namespace ProcessProbe
