#include "sys_socket.h"

#include <cerrno>
#include <sys/socket.h>

namespace fenwor::sys {

long sendSome(Handle h, const char *data, size_t size)
{
    // A library must not raise SIGPIPE in its host process when a peer goes away.
    return static_cast<long>(::send(h, data, size, MSG_NOSIGNAL));
}

long recvSome(Handle h, char *data, size_t size)
{
    return static_cast<long>(::recv(h, data, size, 0));
}

int lastError()
{
    return errno;
}

void clearError()
{
    errno = 0;
}

bool isTransient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

boost::system::error_code toErrorCode(int err)
{
    return {err, boost::system::system_category()};
}


} // namespace fenwor::sys
