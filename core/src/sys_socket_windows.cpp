/*
 * Wraps the Winsock calls so that each transfer gives a byte count or -1; the reason is Winsock's
 * own per-thread error, read through lastError() before another call replaces it.
 */
#include "sys_socket.h"

#include <winsock2.h>

namespace fenwor::sys {

long sendSome(Handle h, const char *data, size_t size)
{
    // Windows raises no signal for a closed peer; the send just fails.
    const int n = ::send(h, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    // Winsock takes lengths as int, so a larger size is capped above and simply gives a short
    // count.
    return n == SOCKET_ERROR ? -1 : n;
}

long sendPieces(Handle h, const Piece *pieces, size_t count)
{
    WSABUF bufs[16];
    count = count < 16 ? count : 16;
    for (size_t i = 0; i < count; ++i) {
        bufs[i].buf = const_cast<char *>(pieces[i].data);
        bufs[i].len = static_cast<ULONG>(pieces[i].size);
    }
    DWORD sent = 0;
    // With no overlapped structure the call finishes before it returns, so sent is already valid
    // and the arrays on the stack may go.
    if (::WSASend(h, bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
        return -1;
    return static_cast<long>(sent);
}

long recvSome(Handle h, char *data, size_t size)
{
    const int n = ::recv(h, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void noInheritRaw(std::uintptr_t raw)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
}

int lastError()
{
    return ::WSAGetLastError();
}

void clearError()
{
    ::WSASetLastError(0);
}

bool isTransient(int err)
{
    return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

boost::system::error_code toErrorCode(int err)
{
    return {err, boost::system::system_category()};
}


} // namespace fenwor::sys
