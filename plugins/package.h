#pragma once
// A plugin package: a local folder holding "plugin.json" and the program it
// names. Loading validates and pins it: every folder from below the root down
// to the package folder, the manifest and every entry inside the package are
// opened without following links and stay open until the package is destroyed.
// Links, FIFOs, sockets, devices, hard-linked files, mount roots inside the
// tree, names that are unsafe, not strict UTF-8, hold a '\' or differ from a
// sibling only in letter case, network file systems and trees that are too deep
// or too large are refused.
//
// The plugin process starts the program through programFd() (execveat with
// AT_EMPTY_PATH, or fexecve), never by its path, so that what was validated is
// what runs; see platform/files.h for what Linux cannot pin. The descriptor is
// close-on-exec: a "#!" script started through it needs a duplicate without
// that flag in the child, as the interpreter opens it through /dev/fd.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "plugins/manifest.h"

namespace plugins {

using UniqueHandle = platform::UniqueFd;

constexpr int kPackageFailed = 3;
constexpr int kPackageValid = 1;
constexpr size_t kMaxPinnedHandles = 16384;
constexpr int kMaxPackageDepth = 64;
constexpr size_t kMaxManifestBytes = 0x100000;  // 1,048,576 bytes

struct Package {
    std::u16string folder;   // absolute, '/' separators, no trailing separator
    std::u16string program;  // folder joined with command[0] ('\' turned into '/'); empty unless valid
    Manifest manifest;       // default-constructed unless the manifest was accepted
    std::string error;       // Czech error text of a failed package; empty when valid
    int status = kPackageFailed;
    std::vector<UniqueHandle> pinned;  // every descriptor held open, in the order of opening

    Package() = default;
    Package(Package&&) = default;
    Package& operator=(Package&&) = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool valid() const { return status != kPackageFailed; }
    // The pinned descriptor of the program file (opened for reading), -1 unless valid.
    int programFd() const;
    // The program's absolute path in UTF-8 (what the program is told as its own name).
    std::string programPath() const;
    // The pinned descriptor of the package folder, -1 when the chain was not pinned.
    int folderFd() const;

    size_t programIndex = static_cast<size_t>(-1);  // index of programFd() in pinned
    size_t folderIndex = static_cast<size_t>(-1);   // index of folderFd() in pinned
};

// Makes the folder argument absolute (relative to the current folder, "." and
// ".." resolved lexically, a trailing separator dropped) and validates it.
Package loadPackage(const std::u16string& folderArgument);
// Does the work for loadPackage on an absolute folder.
Package validatePackage(const std::u16string& absoluteFolder);

// An absolute path written with one leading '/', in its lexically normal form,
// not on a network file system.
bool isLocalDrivePath(const std::u16string& path);

// Opens every level of the path below the root, in order, appending one
// descriptor per level (pathOnly descriptors; the last level can be listed).
// With createMissing, missing levels are created (mode 0700) first.
bool pinFolderChain(const std::u16string& path, std::vector<UniqueHandle>& pinned, bool createMissing);

// Opens name below the folder descriptor without following a link; null unless
// the entry is of the expected kind and, for a file, has exactly one link.
UniqueHandle openChecked(int folderFd, const std::string& name, bool expectFolder, platform::OpenMode mode,
                         platform::EntryInfo* info = nullptr);

// Reads the whole file when it holds at most 1,048,576 bytes.
bool readSmallFile(int fd, std::string& out);

// One entry name as the volume gives it (bytes): strict UTF-8, no '\', and a
// safe file name of 1 to 4096 bytes.
bool isAcceptableEntryName(const std::string& name);

// Orders names by their UTF-16 units, each upper-cased first; two names that
// differ only in letter case are equal under it.
struct OrdinalIgnoreCaseLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Walks the folder open on folderFd (relative path below the package folder in
// relativeFolder, "" for the package folder itself), pinning every entry;
// sets found when a file's relative path equals programPath exactly.
bool pinPackageTree(int folderFd, const std::string& relativeFolder, const std::string& programPath,
                    std::vector<UniqueHandle>& pinned, bool& found, size_t& programIndex, int depth);

// Creates every missing level of the path under the same rules as a package
// folder chain; true when every level exists as a local folder without links.
bool ensureLocalFolder(const std::u16string& path);

}  // namespace plugins
