/*
 * Wraps the POSIX socket calls so that each transfer gives a byte count or -1; the reason then
 * sits in errno, to be read through lastError() before another call on the thread overwrites it.
 */
#include "sys_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace fenwor::sys {

long sendSome(Handle h, const char *data, size_t size)
{
    // A library must not raise SIGPIPE in its host process when a peer goes away.
    return static_cast<long>(::send(h, data, size, MSG_NOSIGNAL));
}

long sendPieces(Handle h, const Piece *pieces, size_t count)
{
    iovec iov[16];
    // The fixed array limits one call to 16 pieces: of 20, the last four are not offered, and the
    // returned count covers only bytes actually taken.
    count = std::min<size_t>(count, 16);
    for (size_t i = 0; i < count; ++i)
        iov[i] = {const_cast<char *>(pieces[i].data), pieces[i].size};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return static_cast<long>(::sendmsg(h, &msg, MSG_NOSIGNAL));
}

long recvSome(Handle h, char *data, size_t size)
{
    return static_cast<long>(::recv(h, data, size, 0));
}

void noInheritRaw(std::uintptr_t raw)
{
    const int fd = static_cast<int>(raw);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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
