/*
 * Opens, creates, lists and reads file system entries, mostly one name at a time relative to a
 * folder descriptor the caller already holds. A walk starts at openRootFolder and goes down
 * through openEntry, whose result serves as the folder for the next step; FolderListing supplies
 * names for it. Failures come back as an invalid descriptor, false or Next::error.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <climits>
#include <vector>


namespace platform {
namespace {

bool kindMatches(mode_t mode, EntryKind kind) {
    return kind == EntryKind::file ? S_ISREG(mode) : S_ISDIR(mode);
}

// A device number unlike the parent's proves a mount, but a bind mount within one file system
// keeps the number, so statx is asked as well. A parent that cannot be examined counts as a mount
// root.
bool isMountRoot(int fd, const struct stat& st, int parentFd) {
    struct stat parent {};
    if (fstat(parentFd, &parent) != 0 || parent.st_dev != st.st_dev) return true;
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
    // The mask says whether the attribute is reported at all; where it is not, the answer is
    // false.
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Created once on first use and kept for the life of the process; null when the system lacks the
// locale.
locale_t utf8Locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

UniqueFd openEntry(int folderFd, const std::string& name, EntryKind kind, OpenMode mode, EntryInfo& info) {
    info = EntryInfo{};
    // An embedded NUL would end the name early at c_str() and open a different entry.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return UniqueFd();
    struct stat before {};
    if (fstatat(folderFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
    // Links, FIFOs, sockets and devices are refused here, before any open.
    if (!kindMatches(before.st_mode, kind)) return UniqueFd();
    // O_NONBLOCK keeps the open from hanging on a FIFO swapped in after the look. With O_PATH,
    // O_NOFOLLOW opens a link itself, which the second kind check then refuses.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (kind == EntryKind::folder) flags |= O_DIRECTORY;
    flags |= mode == OpenMode::pathOnly ? O_PATH : O_RDONLY;
    UniqueFd fd(openat(folderFd, name.c_str(), flags));
    if (!fd) return UniqueFd();
    struct stat after {};
    if (fstat(fd.get(), &after) != 0) return UniqueFd();
    // The name may have been swapped between the look and the open.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || !kindMatches(after.st_mode, kind))
        return UniqueFd();
    info.device = after.st_dev;
    info.inode = after.st_ino;
    info.links = after.st_nlink;
    info.size = static_cast<uint64_t>(after.st_size);
    info.mountRoot = isMountRoot(fd.get(), after, folderFd);
    return fd;
}

bool examineEntry(int folderFd, const std::string& name, bool& isFolder) {
    struct stat st {};
    if (name.empty() || fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    isFolder = S_ISDIR(st.st_mode);
    return isFolder || S_ISREG(st.st_mode);
}

UniqueFd openRootFolder() { return UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

bool makeFolder(int folderFd, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    // An existing entry of whatever kind counts as success; openEntry tells whether it is a
    // folder.
    return mkdirat(folderFd, name.c_str(), 0700) == 0 || errno == EEXIST;
}

FolderListing::FolderListing(int folderFd) {
    // A descriptor of its own, so the listing's position is not shared with the pinned one.
    const int own = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (own < 0) return;
    dir_ = fdopendir(own);
    // On success the stream owns the descriptor and closedir releases it; only after a failure is
    // it closed here.
    if (!dir_) ::close(own);
}

FolderListing::~FolderListing() {
    if (dir_) closedir(static_cast<DIR*>(dir_));
}

FolderListing::Next FolderListing::next(std::string& name) {
    if (!dir_) return Next::error;
    while (true) {
        // readdir returns null both at the end and on an error, and only an errno cleared
        // beforehand tells them apart.
        errno = 0;
        const dirent* entry = readdir(static_cast<DIR*>(dir_));
        if (!entry) return errno == 0 ? Next::end : Next::error;
        const std::string n = entry->d_name;
        if (n == "." || n == "..") continue;
        name = n;
        return Next::entry;
    }
}

bool readSmallFile(int fd, size_t maxBytes, std::string& out) {
    out.clear();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) return false;
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < out.size()) {
        // pread leaves the descriptor's own position alone, and short reads continue at done.
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero here means the file shrank after fstat; the partial content is dropped.
        if (n <= 0) {
            out.clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool currentFolder(std::string& out) {
    std::vector<char> buffer(PATH_MAX + 1);
    while (true) {
        if (getcwd(buffer.data(), buffer.size())) break;
        // Only a too small buffer is worth another try; doubling stops once the size has passed 1
        // MiB.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
    out = buffer.data();
    // A folder that has been removed is reported with a suffix by some kernels.
    return !out.empty() && out[0] == '/';
}

char16_t upperCaseUnit(char16_t unit) {
    // Half of a surrogate pair is no character by itself, so it has no upper case.
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const locale_t locale = utf8Locale();
    if (locale == static_cast<locale_t>(nullptr)) return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    const wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
    // A result that does not fit one unit leaves the input unchanged; 0x00E9 becomes 0x00C9.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

}  // namespace platform
