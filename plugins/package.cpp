/*
 * Turns a folder argument into a Package whose entries are already open. loadPackage makes the
 * path absolute, then validatePackage works in a fixed order: it pins the folders down to the
 * package, reads plugin.json, and walks the tree for the program the manifest names. Entries are
 * opened relative to the descriptor of their parent folder, and the descriptors gather in one
 * vector where the program and the package folder are found again by index. An early return
 * carries an error text and the failed status, with whatever was pinned up to then.
 */
#include "plugins/package.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "platform/fstype.h"
#include "platform/unicode.h"

namespace plugins {
namespace {

// Texts for failures detected here; a rejected manifest gets its text through readManifest
// instead.
const char* const kErrorNoAbsolute = "Nelze určit místní cestu balíčku.";
const char* const kErrorFolder = "Balíček není dostupná místní složka bez odkazů.";
const char* const kErrorManifestFile = "Chybí čitelný manifest plugin.json.";
const char* const kErrorTree = "Balíček obsahuje nepovolený odkaz, kolizi nebo nečitelnou položku.";
const char* const kErrorProgram = "Program z manifestu nemá stejnou cestu jako položka v balíčku.";

// Surrogates must come in pairs, high before low: D83D DE00 passes, while DE00 alone or D83D at
// the end fails. An unpaired one has no UTF-8 form, so the converted path could not stand for the
// same name.
bool isWellFormedUtf16(const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Steps over the low half, which the next turn would otherwise refuse as unpaired.
            ++i;
        }
    }
    return true;
}

// Empty parts are kept: "a//b" gives "a", "", "b", "a/" gives "a", "", and "" gives one empty
// part. isLocalDrivePath relies on this to notice doubled and trailing separators.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "." and ".." resolved and empty components dropped, lexically, as the full
// path of the folder argument is made; links are not resolved, so the folder
// chain still sees them.
std::string lexicallyNormal(const std::string& absolute) {
    // "/a/./b/../c/" becomes "/a/c". A ".." with nothing left to remove is dropped, so "/../x"
    // becomes "/x".
    std::vector<std::string> kept;
    for (const std::string& part : splitPath(absolute)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string& part : kept) out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

// The package folder itself is "", so its direct entries get no leading '/' and compare equal to a
// manifest path such as "bin/run".
std::string joinRelative(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// The bounds test also covers a moved-from package, whose status and index stay set while its
// vector is empty.
int Package::programFd() const {
    return valid() && programIndex < pinned.size() ? pinned[programIndex].get() : -1;
}

std::string Package::programPath() const { return wideToUtf8(program); }

// Does not ask for valid(), because validatePackage needs this descriptor long before the status
// is set.
int Package::folderFd() const { return folderIndex < pinned.size() ? pinned[folderIndex].get() : -1; }

Package loadPackage(const std::u16string& folderArgument) {
    std::string path = wideToUtf8(folderArgument);
    // Two leading separators name a network path: kept as written, so the
    // folder chain refuses it instead of the normal form finding a local folder.
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return validatePackage(folderArgument);
    // A relative "plugins/x" in "/home/u" becomes "/home/u/plugins/x". An empty argument fails
    // instead of meaning the current folder.
    if (path.empty() || path[0] != '/') {
        std::string current;
        if (path.empty() || !platform::currentFolder(current)) {
            Package failed;
            failed.folder = folderArgument;
            failed.error = kErrorNoAbsolute;
            return failed;
        }
        path = current + (current.back() == '/' ? "" : "/") + path;
    }
    return validatePackage(utf8ToWide(lexicallyNormal(path)));
}

// The path is taken as written: a trailing separator or a ".." is refused by the folder chain, so
// callers with loose input go through loadPackage.
Package validatePackage(const std::u16string& absoluteFolder) {
    Package pkg;
    pkg.folder = absoluteFolder;
    if (!pinFolderChain(absoluteFolder, pkg.pinned, false)) {
        pkg.error = kErrorFolder;
        return pkg;
    }
    // A successful chain has pinned at least one level, even for "/", so the subtraction cannot
    // wrap and the last descriptor is the package folder.
    pkg.folderIndex = pkg.pinned.size() - 1;
    const int folderFd = pkg.folderFd();

    UniqueHandle manifestFile = openChecked(folderFd, "plugin.json", false, platform::OpenMode::read);
    std::string text;
    if (!manifestFile || !readSmallFile(manifestFile.get(), text)) {
        pkg.error = kErrorManifestFile;
        return pkg;
    }
    std::optional<Manifest> manifest;
    readManifest(manifest, text, pkg.error);
    if (!manifest) return pkg;
    pkg.manifest = std::move(*manifest);
    // The tree walk meets plugin.json again and pins it a second time, so the manifest takes two
    // of the allowed handles.
    pkg.pinned.push_back(std::move(manifestFile));

    std::string programPath = pkg.manifest.command.front();
    // Entry names holding '\' are refused during the walk, so after this step "bin\run" can match
    // only the file "run" in the folder "bin".
    std::replace(programPath.begin(), programPath.end(), '\\', '/');
    bool found = false;
    size_t programIndex = static_cast<size_t>(-1);
    if (!pinPackageTree(folderFd, "", programPath, pkg.pinned, found, programIndex, 0)) {
        pkg.error = kErrorTree;
        return pkg;
    }
    if (!found) {
        pkg.error = kErrorProgram;
        return pkg;
    }
    // For the root folder a further separator would give "//run", which reads as a network path.
    pkg.program = absoluteFolder + (absoluteFolder == u"/" ? u"" : u"/") + utf8ToWide(programPath);
    pkg.programIndex = programIndex;
    // Set last: until here programFd() gives -1 and valid() is false, whichever step returns.
    pkg.status = kPackageValid;
    return pkg;
}

bool isLocalDrivePath(const std::u16string& path) {
    if (!isWellFormedUtf16(path)) return false;
    const std::string p = wideToUtf8(path);
    // Two leading separators name a network path.
    if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return false;
    // "/" has no components; splitting its empty remainder would give one empty part and refuse
    // it.
    if (p != "/") {
        const std::vector<std::string> parts = splitPath(p.substr(1));
        for (const std::string& part : parts)
            if (part.empty() || part == "." || part == "..") return false;
    }
    return !platform::isRemoteFileSystemPath(p);
}

// On failure the levels opened so far stay in pinned, so the caller must discard them. The root
// descriptor is needed only to open the first component and is closed on return, unless the path
// is "/".
bool pinFolderChain(const std::u16string& path, std::vector<UniqueHandle>& pinned, bool createMissing) {
    if (!isLocalDrivePath(path)) return false;
    UniqueHandle root = platform::openRootFolder();
    if (!root) return false;
    const std::string p = wideToUtf8(path);
    if (p == "/") {
        // The root is the folder itself: it is the one level to pin.
        pinned.push_back(std::move(root));
        return true;
    }
    int current = root.get();
    for (const std::string& component : splitPath(p.substr(1))) {
        if (!isAcceptableEntryName(component)) return false;
        if (createMissing && !platform::makeFolder(current, component)) return false;
        UniqueHandle level = openChecked(current, component, true, platform::OpenMode::pathOnly);
        // Tested on each opened level as well as on the path beforehand, so the answer concerns
        // the very folder that gets pinned.
        if (!level || platform::isRemoteFileSystemFd(level.get())) return false;
        pinned.push_back(std::move(level));
        // Borrowed from the vector. Growth moves the owning handles but leaves the descriptor
        // number unchanged.
        current = pinned.back().get();
    }
    return true;
}

UniqueHandle openChecked(int folderFd, const std::string& name, bool expectFolder, platform::OpenMode mode,
                         platform::EntryInfo* info) {
    platform::EntryInfo local;
    platform::EntryInfo& out = info ? *info : local;
    UniqueHandle fd =
        platform::openEntry(folderFd, name, expectFolder ? platform::EntryKind::folder : platform::EntryKind::file,
                            mode, out);
    // A second hard link would let the file be changed under a name outside the package. Folders
    // are exempt because their link count can grow with their subfolders.
    if (fd && !expectFolder && out.links != 1) return UniqueHandle();
    return fd;
}

bool readSmallFile(int fd, std::string& out) { return platform::readSmallFile(fd, kMaxManifestBytes, out); }

bool isAcceptableEntryName(const std::string& name) {
    return platform::isStrictUtf8(name) && name.find('\\') == std::string::npos && isSafeRelativePath(name);
}

// With a common beginning the shorter name comes first: "ab" sorts before "ABC", while "ab" and
// "AB" are equal, which makes a set refuse the second.
bool OrdinalIgnoreCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = platform::upperCaseUnit(a[i]);
        const char16_t y = platform::upperCaseUnit(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Goes depth first and keeps on after the program is found, since one unacceptable entry anywhere
// refuses the whole package. found and programIndex are left alone unless the program turns up, so
// the caller initialises them.
bool pinPackageTree(int folderFd, const std::string& relativeFolder, const std::string& programPath,
                    std::vector<UniqueHandle>& pinned, bool& found, size_t& programIndex, int depth) {
    // The package folder has depth 0, so folders up to 64 levels below it are accepted.
    if (depth > kMaxPackageDepth) return false;
    platform::FolderListing listing(folderFd);
    if (!listing.opened()) return false;
    std::set<std::u16string, OrdinalIgnoreCaseLess> names;
    std::string name;
    while (true) {
        const platform::FolderListing::Next next = listing.next(name);
        if (next == platform::FolderListing::Next::end) return true;
        if (next == platform::FolderListing::Next::error) return false;
        if (!isAcceptableEntryName(name)) return false;
        // The set belongs to one folder: "Readme" beside "README" fails, but the same name in two
        // different folders is fine.
        if (!names.insert(utf8ToWide(name)).second) return false;
        // Counts the folder chain and the manifest too, as they share the vector.
        if (pinned.size() >= kMaxPinnedHandles) return false;
        bool isFolder = false;
        // The kind seen here is then demanded by openChecked, so an entry replaced by another kind
        // in between is refused.
        if (!platform::examineEntry(folderFd, name, isFolder)) return false;
        platform::EntryInfo info;
        UniqueHandle entry = openChecked(folderFd, name, isFolder, platform::OpenMode::read, &info);
        // A mount inside the tree would bring in another file system (or another view of one).
        if (!entry || info.mountRoot) return false;
        pinned.push_back(std::move(entry));
        const std::string relative = joinRelative(relativeFolder, name);
        if (!isFolder) {
            // Letter case counts here: a manifest naming "Bin/run" does not find "bin/run", and
            // the package fails with kErrorProgram.
            if (relative == programPath) {
                found = true;
                programIndex = pinned.size() - 1;
            }
        } else if (!pinPackageTree(pinned.back().get(), relative, programPath, pinned, found, programIndex,
                                   depth + 1)) {
            return false;
        }
    }
}

// The descriptors serve only the check and are closed on return; nothing stays pinned for the
// caller.
bool ensureLocalFolder(const std::u16string& path) {
    std::vector<UniqueHandle> levels;
    return pinFolderChain(path, levels, true);
}

}  // namespace plugins
