#include "platform/pipes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "platform/clock.h"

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

namespace {

// One poll of the descriptors for at most timeoutMs; true when one of them is
// ready or nothing is left to wait on. A read end that reports only its hang-up
// has nothing left to read and leaves the list.
bool pollOnce(std::vector<pollfd>& fds, std::vector<WaitFor>& kinds, int timeoutMs) {
    if (fds.empty()) return true;
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll looks again; any other failure ends the wait, and the
    // caller's own reads see what is wrong.
    if (r < 0) return errno != EINTR;
    if (r == 0) return false;
    bool ready = false;
    for (size_t i = fds.size(); i-- > 0;) {
        const short events = fds[i].revents;
        if (events == 0) continue;
        if (kinds[i] == WaitFor::Input && (events & POLLIN) == 0 && (events & POLLHUP) != 0) {
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            kinds.erase(kinds.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ready = true;
    }
    return ready || fds.empty();
}

}  // namespace

void waitForAny(std::span<const WaitItem> items, int64_t ms) {
    std::vector<pollfd> fds;
    std::vector<WaitFor> kinds;
    for (const WaitItem& item : items) {
        if (item.fd < 0) continue;
        fds.push_back(pollfd{item.fd, static_cast<short>(item.what == WaitFor::Output ? POLLOUT : POLLIN), 0});
        kinds.push_back(item.what);
    }
    const int64_t end = monotonicMs() + std::max<int64_t>(ms, 0);
    const bool fake = clockIsFake();
    for (;;) {
        const int64_t left = end - monotonicMs();
        if (fake) {
            // Fake time moves only by the seam: look without waiting, then let
            // the seam's sleep move (or wait for) 1 ms of it.
            if (pollOnce(fds, kinds, 0) || left <= 0) return;
            sleepMs(1);
        } else {
            if (left <= 0 || pollOnce(fds, kinds, static_cast<int>(std::min<int64_t>(left, INT32_MAX)))) return;
        }
    }
}

long readSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

}  // namespace platform
