#pragma once
// Descriptors and anonymous pipes: the byte transport between the host and a
// plugin. Every descriptor made here is close-on-exec.
#include <cstddef>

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

}  // namespace platform
