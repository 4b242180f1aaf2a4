#pragma once

// What differs between POSIX and Windows sockets, behind one small interface. Each system's form
// is its own source file (sys_socket_posix.cpp, sys_socket_windows.cpp); the build picks one.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace fenwor::sys {

using Handle = boost::asio::ip::tcp::socket::native_handle_type;

// One non-blocking send or receive on a socket; never raises SIGPIPE. -1 on failure, with the
// reason in lastError().
long sendSome(Handle h, const char *data, size_t size);
long recvSome(Handle h, char *data, size_t size);
// Sends the pieces in order as one call (gather); same results as sendSome.
struct Piece {
    const char *data;
    size_t size;
};
long sendPieces(Handle h, const Piece *pieces, size_t count);

// Wakes a reader only once `bytes` are waiting (1: at the first byte). False where the system
// cannot (Windows), and then readiness stays at the first byte.
#ifdef _WIN32
inline constexpr bool kHasReceiveLowWater = false;
#else
inline constexpr bool kHasReceiveLowWater = true;
#endif
bool setReceiveLowWater(Handle h, int bytes);
// The socket's receive buffer in bytes, 0 when unknown.
int receiveBuffer(Handle h);

// The reason of the last failed socket call on this thread; clearError() resets it to 0.
int lastError();
void clearError();
// The call only would have blocked, or was interrupted: try again when the socket is ready.
bool isTransient(int err);
boost::system::error_code toErrorCode(int err);

} // namespace fenwor::sys
