/*
 * Wraps the Linux calls for files, clocks and process facts, and converts their results to the
 * units and path forms the callers use. Both functions that open a descriptor by path check the
 * opened file itself with statFd, because a name can come to mean another file between a check and
 * the open. Descriptors are held in UniqueFd, so an early error return closes them. Where a
 * function takes err, the pointer may be null and is written only on failure.
 */
#include "platform/localfile.h"

#include "platform/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Moves the Unix epoch back to 1601 before scaling, so 1 January 1970 gives 116444736000000000.
// Nanoseconds are cut to whole ticks: 250 ns adds 2.
int64_t toTicks(const timespec& t) {
    return (static_cast<int64_t>(t.tv_sec) + kSecondsFrom1601To1970) * kTicksPerSecond + t.tv_nsec / 100;
}

void fill(const struct stat& st, FileInfo& out) {
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.symlink = S_ISLNK(st.st_mode);
    out.size = static_cast<int64_t>(st.st_size);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.owner = static_cast<uint32_t>(st.st_uid);
    out.links = static_cast<uint32_t>(st.st_nlink);
    out.lastWriteTicks = toTicks(st.st_mtim);
    out.changeTicks = toTicks(st.st_ctim);
}

void setErr(int* err, int value) {
    if (err != nullptr) *err = value;
}

// A path with a zero byte would name another file than the one given.
bool refuseZero(const std::string& path, int* err) {
    if (path.find('\0') == std::string::npos) return false;
    setErr(err, EINVAL);
    return true;
}

}  // namespace

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the number makes a second reset harmless; otherwise it could close a descriptor
    // that has since been given the same number.
    fd_ = -1;
}

std::string errorText(int err) {
    char buf[256];
    // The GNU strerror_r answers a pointer that may or may not be buf.
    return std::string(strerror_r(err, buf, sizeof buf));
}

bool statPath(const std::string& path, bool followLinks, FileInfo& out, int* err) {
    if (refuseZero(path, err)) return false;
    struct stat st {};
    if (fstatat(AT_FDCWD, path.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        setErr(err, errno);
        return false;
    }
    fill(st, out);
    return true;
}

bool statFd(int fd, FileInfo& out, int* err) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        setErr(err, errno);
        return false;
    }
    fill(st, out);
    return true;
}

UniqueFd openRegularForReading(const std::string& path, int* err, bool followLinks) {
    FileInfo info;
    if (!statPath(path, followLinks, info, err)) return {};
    if (!info.regular) {
        // A link can show up here only when followLinks is false, since statPath otherwise reports
        // on its target.
        setErr(err, info.directory ? EISDIR : info.symlink ? ELOOP : ENXIO);
        return {};
    }
    // O_NONBLOCK: should the name have been swapped for a FIFO since the check,
    // the open still returns at once and the check below refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
    if (!fd) {
        setErr(err, errno);
        return {};
    }
    // This looks at the open file, not the name, so a swap after the first check is caught. A link
    // needs no case here: the open either followed it or failed with ELOOP.
    if (!statFd(fd.get(), info, err)) return {};
    if (!info.regular) {
        setErr(err, info.directory ? EISDIR : ENXIO);
        return {};
    }
    // Regular files ignore O_NONBLOCK for reads, but clear it anyway.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::FILE* openStreamForReading(const std::string& path, int* err) {
    UniqueFd fd = openRegularForReading(path, err);
    if (!fd) return nullptr;
    std::FILE* stream = fdopen(fd.get(), "rb");
    // On failure fd still owns the descriptor and closes it on return, after errno has been saved.
    // After success the release below prevents a double close.
    if (stream == nullptr) {
        setErr(err, errno);
        return nullptr;
    }
    fd.release();  // the stream owns it now
    return stream;
}

int64_t readAt(int fd, void* destination, size_t length, uint64_t offset, int* err) {
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        setErr(err, EINVAL);
        return -1;
    }
    for (;;) {
        // pread leaves the descriptor's file position alone, so readers sharing it do not disturb
        // each other. A short count is passed on as it is; a caller that needs the full length has
        // to call again.
        const ssize_t n = ::pread(fd, destination, length, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) {
            setErr(err, errno);
            return -1;
        }
    }
}

UniqueFd openForAppendPrivate(const std::string& path, int* err) {
    if (refuseZero(path, err)) return {};
    // With O_NONBLOCK a FIFO that has no reader fails at once instead of hanging the caller. The
    // mode applies only to a file created here; an existing one keeps its own.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        setErr(err, errno);
        return {};
    }
    FileInfo info;
    if (!statFd(fd.get(), info, err)) return {};
    // Ownership is compared with the effective user, and both refusals report EPERM.
    if (!info.regular || info.owner != static_cast<uint32_t>(geteuid())) {
        setErr(err, EPERM);
        return {};
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Continues after partial writes and interruptions. If 6 of 10 bytes are written and the next
// write fails, the result is 6, so callers must compare it with length to notice a failure. A
// length of 0 returns 0.
int64_t writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done == 0 && length > 0 ? -1 : static_cast<int64_t>(done);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool moveFileNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only errors that can mean an unsupported flag lead to the fallback. Others, such as EEXIST
    // for a taken target, end the move here with both names untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // The file system does not know the flag: a hard link fails on an existing target too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    // Both names exist for a moment. If the old one cannot be removed, the new one is taken back
    // so the file does not stay under two names. Folders cannot take this route, as Linux refuses
    // hard links to them.
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

int64_t systemTimeTicks() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return toTicks(now);
}

LocalTime localTimeNow() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    // Calendar fields and milliseconds come from one clock reading, so they cannot straddle a
    // change of second.
    localtime_r(&now.tv_sec, &parts);
    LocalTime t;
    t.year = static_cast<unsigned>(parts.tm_year + 1900);
    t.month = static_cast<unsigned>(parts.tm_mon + 1);
    t.day = static_cast<unsigned>(parts.tm_mday);
    t.hour = static_cast<unsigned>(parts.tm_hour);
    t.minute = static_cast<unsigned>(parts.tm_min);
    t.second = static_cast<unsigned>(parts.tm_sec);
    t.millisecond = static_cast<unsigned>(now.tv_nsec / 1000000);
    return t;
}

unsigned long currentThreadId() { return static_cast<unsigned long>(::gettid()); }

std::string programPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
    // may be cut and counts as unknown, so the longest path returned is 4095 bytes.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

namespace {

bool startsWithUnits(const std::u16string& text, std::u16string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string systemPath(const std::u16string& path) {
    // Constants that are never destroyed: threads still running while the
    // process exits convert paths too.
    constexpr std::u16string_view kUnc = u"\\\\?\\UNC\\";
    constexpr std::u16string_view kLong = u"\\\\?\\";
    std::u16string plain;
    // The UNC form must be tested first because it also begins with kLong; the other order would
    // leave "UNC\" at the front of the path.
    if (startsWithUnits(path, kUnc)) {
        plain = u"\\\\" + path.substr(kUnc.size());
    } else if (startsWithUnits(path, kLong)) {
        plain = path.substr(kLong.size());
    } else {
        // Without a prefix, backslashes stay: on Linux they can be part of a file name.
        return utf16ToUtf8(path);
    }
    for (char16_t& c : plain)
        if (c == u'\\') c = u'/';
    return utf16ToUtf8(plain);
}

}  // namespace platform
