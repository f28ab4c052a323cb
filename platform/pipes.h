#pragma once
// Descriptors and anonymous pipes: the byte transport between the host and a
// plugin. Every descriptor made here is close-on-exec.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/localfile.h"  // UniqueFd

namespace platform {

// A new pipe, both ends close-on-exec and blocking.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);
bool setNonBlocking(int fd);
// Sets the kernel buffer of a pipe (rounded up by the kernel to whole pages).
bool setPipeBufferSize(int fd, int bytes);

enum class WriteStatus { Written, WouldBlock, Failed };
struct WriteResult {
    WriteStatus status;
    size_t bytes;  // bytes moved when Written
};
// One write on a non-blocking descriptor: bytes moved, nothing moved yet
// (the pipe is full), or failed (the reader is gone, or another error).
WriteResult writeSome(int fd, const char* data, size_t size);

enum class PeekStatus { Ok, Broken, Failed };
// Bytes waiting in a pipe, without reading them. Broken: nothing is waiting and
// the writer has closed its end, so nothing more will come.
PeekStatus bytesWaiting(int fd, size_t& count);

// One read of at most size bytes: the count, 0 at the end, -1 on an error.
long readSome(int fd, char* buffer, size_t size);

// What a wait looks at on one descriptor.
enum class WaitFor {
    Input,    // bytes to read (a pipe's read end)
    Output,   // room to write (a pipe's write end)
    Exit,     // a process that ends (its pidfd)
};
struct WaitItem {
    int fd;
    WaitFor what;
};
// Waits until one of the descriptors is ready or ms milliseconds of the clock
// seam have passed, whichever comes first. A read end whose writer has gone
// with nothing left to read drops out of the wait (it would be ready forever);
// when nothing is left to wait on, the wait ends at once. Output also counts as
// ready when the reader has gone, so the failed write is seen at once. On the
// fake clock the descriptors are looked at between fake-clock sleeps of 1 ms,
// so no test waits in a real poll for fake time.
void waitForAny(std::span<const WaitItem> items, int64_t ms);

}  // namespace platform
