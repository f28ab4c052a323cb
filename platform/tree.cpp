/*
 * Creates, lists and deletes folders and reads or sets environment values through POSIX calls.
 * Deletion starts in removeTree, which opens the parent folder and notes the entry's device, then
 * passes to removeAt, which calls itself for each child. Below that parent, names are resolved
 * against open descriptors, so a path swapped meanwhile cannot redirect the work. Failures come
 * back as an empty result, false or Refused, and deletion drops them silently.
 */
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::vector<std::string> entriesOf(int dirFd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor given to fdopendir, so a duplicate goes in and dirFd
    // stays open for the caller. Both share one read position, so dirFd should be freshly opened,
    // as both callers do.
    const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DirHandle dir(fdopendir(dup));
    if (!dir) {
        // A failed fdopendir has not taken over the descriptor.
        close(dup);
        return names;
    }
    while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

// Removes the entry `name` inside the open folder `parentFd`; a folder is
// emptied first, but only while it is on the same file system as the tree.
void removeAt(int parentFd, const std::string& name, dev_t device, int depth) {
    struct stat st {};
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parentFd, name.c_str(), 0);
        return;
    }
    // Depth counts from 0 at the tree's root. The limit bounds both the recursion and the
    // descriptors held open, one per level.
    if (st.st_dev != device || depth > 256) return;
    Fd dir(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return;
    struct stat opened {};
    // The name may have come to mean another folder between the check and the open; equal device
    // and inode numbers show that it is still the same one.
    if (fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return;
    // The names are all gathered before the first deletion, so no directory stream is being read
    // while its entries vanish.
    for (const std::string& child : entriesOf(dir.get())) removeAt(dir.get(), child, device, depth + 1);
    // This fails on a folder that is not empty, so anything skipped below also keeps its parent
    // folders.
    unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// "/tmp/a/" gives "/tmp" and "a", "/a" gives "/" and "a", and a bare "a" gives "." and "a". "/"
// gives an empty name, which removeTree refuses.
void splitPath(const std::string& path, std::string& parent, std::string& name) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        parent.assign(1, '.');
        name = p;
    } else {
        parent = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
}

}  // namespace

std::string systemTempFolder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && dir[0] == '/') return dir;
    return "/tmp";
}

std::string newGuidText() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    // Version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

MakeDirResult makePrivateDir(const std::string& path) {
    // Creating first and inspecting only on EEXIST leaves no gap between a check and the creation.
    if (mkdir(path.c_str(), 0700) == 0) return MakeDirResult::Created;
    if (errno != EEXIST) return MakeDirResult::Refused;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return MakeDirResult::Refused;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return MakeDirResult::Refused;
    return MakeDirResult::ExistsOurs;
}

std::vector<std::string> listFolder(const std::string& path) {
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return {};
    return entriesOf(dir.get());
}

bool lastWriteSeconds(const std::string& path, int64_t& seconds) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    return true;
}

void removeTree(const std::string& path) {
    if (path.empty()) return;
    std::string parent, name;
    splitPath(path, parent, name);
    if (name.empty() || name == "." || name == "..") return;
    Fd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) return;
    struct stat st {};
    if (fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    removeAt(parentFd.get(), name, st.st_dev, 0);
}

bool getEnv(const char* name, std::string& value) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    value = v;
    return true;
}

bool setEnv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

long currentProcessId() { return static_cast<long>(getpid()); }

}  // namespace platform
