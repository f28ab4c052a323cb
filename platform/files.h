#pragma once
// The descriptor-relative file layer: every entry is reached from the
// descriptor of its parent folder, one name at a time, and a link is never
// followed. This is how the package loader pins a package folder.
//
// What this layer cannot give: the platform the package format comes from lets
// the loader open every entry with sharing restricted to reading, so that no
// other process can rename, delete or write a pinned entry while the package
// lives. Linux has no share modes. The nearest guarantee is kept instead: every
// descriptor stays open, each entry is identified by device and inode, and the
// plugin program is started through its pinned descriptor (execveat/fexecve),
// so the file that was validated is the file that runs, even if its name has
// been moved meanwhile. Renaming or replacing names by other processes is not
// prevented.
#include <cstdint>
#include <string>

#include "platform/localfile.h"  // UniqueFd

namespace platform {

enum class EntryKind { file, folder };

// What an opened entry is, read from its descriptor.
struct EntryInfo {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t links = 0;
    uint64_t size = 0;
    bool mountRoot = false;  // the entry is the root of a mount (another file system, or a bind mount)
};

// How an entry is opened: pathOnly gives a descriptor that can name and walk a
// folder but not read it (enough for the folders above a package, which may
// grant search permission only); otherwise files are opened for reading and
// folders for listing.
enum class OpenMode { pathOnly, read };

// Opens name (one component, no separator) below the folder descriptor, never
// following a link: the entry is first examined without following it, and
// anything that is not of the expected kind (a link, a FIFO, a socket, a
// device, a folder where a file is wanted and the reverse) is refused before it
// is opened, so nothing blocks and no device is touched. After the open the
// descriptor's device and inode must be those examined. Returns an invalid
// descriptor when refused; info describes the opened entry.
UniqueFd openEntry(int folderFd, const std::string& name, EntryKind kind, OpenMode mode, EntryInfo& info);

// Looks at name below the folder descriptor without following it: true when it
// is a regular file or a folder (isFolder says which); false for a link, a FIFO,
// a socket, a device, or when it cannot be examined.
bool examineEntry(int folderFd, const std::string& name, bool& isFolder);

// The root folder "/", for walks that start there.
UniqueFd openRootFolder();

// Creates the folder name below the folder descriptor with mode 0700; true
// when it was created or something of that name exists already (which the
// caller then opens and checks).
bool makeFolder(int folderFd, const std::string& name);

// The names of one folder, without "." and "..", in the order the system gives.
class FolderListing {
public:
    // Reads the folder open on folderFd (which stays the caller's).
    explicit FolderListing(int folderFd);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool opened() const { return dir_ != nullptr; }
    enum class Next { entry, end, error };
    Next next(std::string& name);

private:
    void* dir_ = nullptr;
};

// Reads the whole regular file open on fd when it holds at most maxBytes;
// false when it is larger or the read delivers fewer bytes than its size.
bool readSmallFile(int fd, size_t maxBytes, std::string& out);

// The current folder of the process, false when it cannot be determined (for
// example when it has been deleted).
bool currentFolder(std::string& out);

// One UTF-16 unit upper-cased by the C.UTF-8 locale's case table, the unit
// unchanged when it has no upper-case form within the same plane; surrogate
// units are never changed. Used for comparing entry names without regard to
// letter case.
char16_t upperCaseUnit(char16_t unit);

}  // namespace platform
