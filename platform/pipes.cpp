#include "platform/pipes.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = UniqueFd(fds[0]);
    writeEnd = UniqueFd(fds[1]);
    return true;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setPipeBufferSize(int fd, int bytes) { return ::fcntl(fd, F_SETPIPE_SZ, bytes) >= 0; }

WriteResult writeSome(int fd, const char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0) return {WriteStatus::Written, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {WriteStatus::WouldBlock, 0};
        return {WriteStatus::Failed, 0};
    }
}

PeekStatus bytesWaiting(int fd, size_t& count) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return PeekStatus::Failed;
    count = static_cast<size_t>(waiting);
    if (count > 0) return PeekStatus::Ok;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return PeekStatus::Failed;
    if (r > 0 && (p.revents & POLLHUP) != 0) {
        // The writer may have written its last bytes just before closing.
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return PeekStatus::Failed;
        count = static_cast<size_t>(waiting);
        return count > 0 ? PeekStatus::Ok : PeekStatus::Broken;
    }
    return PeekStatus::Ok;
}

long readSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

}  // namespace platform
