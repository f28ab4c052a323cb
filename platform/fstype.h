#pragma once
// Whether a path or an open descriptor lies on a network file system: the
// stand-in for a drive type "remote". Linux has no drive letters, so a path is
// judged by the file system that holds it (the nearest existing folder on the
// way up when the path itself does not exist).
#include <string>

namespace platform {

bool isRemoteFileSystemPath(const std::string& path);
bool isRemoteFileSystemFd(int fd);

}  // namespace platform
