#include "sys_socket.h"

#include <winsock2.h>

namespace fenwor::sys {

long sendSome(Handle h, const char *data, size_t size)
{
    // Windows raises no signal for a closed peer; the send just fails.
    const int n = ::send(h, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long recvSome(Handle h, char *data, size_t size)
{
    const int n = ::recv(h, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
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
