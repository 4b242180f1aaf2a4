#pragma once

#include <qcoro/qcorotask.h>

namespace qel {

// Waits at least `ms` milliseconds on the calling thread's event loop (a precise timer: a coarse
// one may end up to 5 % early). The one pause every flow uses.
QCoro::Task<> sleepMs(int ms);

} // namespace qel
