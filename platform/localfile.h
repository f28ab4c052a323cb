#pragma once
// Local file calls for the log and the local byte sources: descriptors that
// close themselves, positioned reads, moves that never replace their target,
// file facts, and the process facts a log line carries (local time, thread id,
// program path). Paths are UTF-8; every descriptor is close-on-exec.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// What the file system tells about one file. Times are in 100-nanosecond ticks
// since 1 January 1601 (the clock the log's 48-hour rule and the file identity count in).
struct FileInfo {
    bool regular = false;
    bool directory = false;
    bool symlink = false;
    int64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t owner = 0;
    uint32_t links = 0;
    int64_t lastWriteTicks = 0;
    int64_t changeTicks = 0;
};

// The text the C library gives for an error number.
std::string errorText(int err);

// Facts about a path; follows a final link only when asked. false with *err set on failure.
bool statPath(const std::string& path, bool followLinks, FileInfo& out, int* err = nullptr);
// Facts about an open descriptor.
bool statFd(int fd, FileInfo& out, int* err = nullptr);

// Opens a regular file for reading, following a final link only when asked.
// Anything that is not a regular file (a FIFO, a device, a folder) is refused
// before it is opened, so no open can block: EISDIR for a folder, ENXIO for
// anything else (ELOOP for a link that is not to be followed).
UniqueFd openRegularForReading(const std::string& path, int* err = nullptr, bool followLinks = true);

// The same file as a C stream opened for reading in binary mode, for the
// readers that read through the C library's stream functions; null when
// refused or on failure (*err set). The caller closes it with fclose.
std::FILE* openStreamForReading(const std::string& path, int* err = nullptr);

// One positioned read (pread, retried only when interrupted). Returns the count
// read (0 at the end of the file) or -1 with *err set.
int64_t readAt(int fd, void* destination, size_t length, uint64_t offset, int* err = nullptr);

// Opens a file for appending, created with mode 0600, never through a link; an
// existing file must be a regular file of this user. Anything else is refused.
UniqueFd openForAppendPrivate(const std::string& path, int* err = nullptr);
// Writes the whole buffer (a single write for O_APPEND descriptors unless the
// kernel cuts it short). Returns the count written, -1 when nothing was.
int64_t writeAll(int fd, const void* data, size_t length);

// Deletes a file (never what a link points to).
bool removeFile(const std::string& path);
// Moves a file to a name that must not exist yet: renameat2 with
// RENAME_NOREPLACE, or link then unlink where the file system refuses the flag.
bool moveFileNoReplace(const std::string& from, const std::string& to);

// The current system time in 100-nanosecond ticks since 1 January 1601.
int64_t systemTimeTicks();

// The local calendar time with milliseconds.
struct LocalTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime localTimeNow();

// The kernel's id of the calling thread.
unsigned long currentThreadId();

// The full path of the running program (empty when unknown).
std::string programPath();

// The wide path as the file system takes it: UTF-8, with a long-path prefix
// undone. "\\?\UNC\server\share" becomes "//server/share" and "\\?\" is dropped;
// in both cases the separators that the long-path form turned into '\' become
// '/' again (a file name that itself holds '\' cannot survive that round trip;
// the long-path form is only given to paths that start with two separators).
std::string systemPath(const std::u16string& path);

}  // namespace platform
