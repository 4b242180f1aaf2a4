#pragma once

#include <functional>

// Requests from the user or the system that the process end:
//   Linux:   SIGINT and SIGTERM (handed over as those numbers).
//   Windows: the console's Ctrl+C and Ctrl+Break (SIGINT), closing the console window, log-off and
//            shut-down (SIGTERM). For the last three the system ends the process as soon as the
//            handler returns, so the console's thread is held back (at most a few seconds) while
//            the program runs its exit sequence and ends itself.
// The handler runs on a thread of its own, never in a signal context, and may post to the program's
// event loop; it is called once per request.
namespace TerminationRequests {

using Handler = std::function<void(int signal)>;

// Installs `handler` for the whole process, replacing an earlier one. False when the system
// refused.
bool install(Handler handler);

} // namespace TerminationRequests
