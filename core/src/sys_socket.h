#pragma once

// What differs between POSIX and Windows sockets, behind one small interface. Each system's form
// is its own source file (sys_socket_posix.cpp, sys_socket_windows.cpp); the build picks one.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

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

// Keeps a socket out of the programs the host process starts: a copy inherited by a child
// (a browser, a settings tool) would keep our port accepting and our connections open after the
// core has closed them.
void noInheritRaw(std::uintptr_t raw);
template <typename Socket> void noInherit(Socket &socket)
{
    // TCP and UDP sockets have handle types of their own on Windows; both are a SOCKET.
    noInheritRaw(static_cast<std::uintptr_t>(socket.native_handle()));
}

// Whether a streaming download is read on a timer. Not on Windows: there every wait is the
// socket's.
#ifdef _WIN32
inline constexpr bool kPacedReads = false;
#else
inline constexpr bool kPacedReads = true;
#endif

// The reason of the last failed socket call on this thread; clearError() resets it to 0.
int lastError();
void clearError();
// The call only would have blocked, or was interrupted: try again when the socket is ready.
bool isTransient(int err);
boost::system::error_code toErrorCode(int err);

} // namespace fenwor::sys
