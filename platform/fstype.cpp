/*
 * Decides whether a file lies on a network file system from the magic number that statfs reports.
 * FUSE file systems share one magic, so for them the mount table is searched by device number and
 * the subtype name decides. Both public functions end in the same judgement, and a descriptor that
 * cannot be examined counts as local.
 */
#include "platform/fstype.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr uint32_t kFuseMagic = 0x65735546;

bool isNetworkMagic(uint32_t type) {
    static constexpr std::array<uint32_t, 14> kNetwork = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x564C,      // NCP
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x0BD00BD0,  // Lustre
        0x7461636F,  // OCFS2
        0x01161970,  // GFS2
        0x47504653,  // GPFS
    };
    for (uint32_t m : kNetwork)
        if (m == type) return true;
    return false;
}

bool isNetworkFuseType(const std::string& fsType) {
    static constexpr std::array<const char*, 8> kNames = {"fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.gcsfuse",
                                                          "fuse.davfs", "fuse.glusterfs", "fuse.cephfs",
                                                          "fuse.smbnetfs"};
    for (const char* n : kNames)
        if (fsType == n) return true;
    return false;
}

// Finds the FUSE subtype of the mount with the given device number.
bool fuseMountIsNetwork(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // mountinfo writes the device as "major:minor", for example "0:52", in the third field of a
    // line.
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devField;
        fields >> id >> parent >> devField;
        if (devField != want) continue;
        // The number of optional fields before " - " varies, so the type is read from behind this
        // separator and not by its position.
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string fsType;
        tail >> fsType;
        return isNetworkFuseType(fsType);
    }
    return false;
}

bool judge(const struct statfs& fs, const struct stat& st) {
    // As 32 unsigned bits a magic with the top bit set, such as 0xFF534D42, also compares equal
    // where f_type is a signed 32-bit number.
    const auto type = static_cast<uint32_t>(fs.f_type);
    if (isNetworkMagic(type)) return true;
    if (type == kFuseMagic) return fuseMountIsNetwork(st.st_dev);
    return false;
}

}  // namespace

bool isRemoteFileSystemFd(int fd) {
    struct statfs fs {};
    struct stat st {};
    if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0) return false;
    return judge(fs, st);
}

bool isRemoteFileSystemPath(const std::string& path) {
    std::string p = path;
    // Climbs until something exists: "/mnt/a/b" is tried first, then "/mnt/a", then "/mnt"; a
    // slash at position 0 leads to "/".
    while (!p.empty()) {
        struct statfs fs {};
        struct stat st {};
        if (statfs(p.c_str(), &fs) == 0 && stat(p.c_str(), &st) == 0) return judge(fs, st);
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) return false;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
        if (p == "/" && statfs("/", &fs) == 0 && stat("/", &st) == 0) return judge(fs, st);
    }
    return false;
}

}  // namespace platform
