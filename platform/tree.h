#pragma once
// Private folders of the tool under the system temp folder: created 0700 and
// never through a link, listed, aged and removed descriptor-relative, so that
// nothing outside a tree can be touched, even while a plugin still runs in it.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// TMPDIR when it is set and absolute, else "/tmp".
std::string systemTempFolder();

// A random (version 4) GUID in the 38-character braced upper-case form.
std::string newGuidText();

enum class MakeDirResult { Created, ExistsOurs, Refused };
// Creates one folder with mode 0700 (its parent must exist). An existing entry of
// that name counts as ours only when it is a real folder (no link) owned by us.
MakeDirResult makePrivateDir(const std::string& path);

// Names of the entries of a folder ("." and ".." left out); empty on error.
std::vector<std::string> listFolder(const std::string& path);

// Last write time of an entry (links followed), in seconds since 1970.
bool lastWriteSeconds(const std::string& path, int64_t& seconds);

// Removes a file, link or folder with everything in it. Links are removed, never
// followed; no other file system is entered; errors are ignored.
void removeTree(const std::string& path);

// The process environment and id.
bool getEnv(const char* name, std::string& value);
bool setEnv(const char* name, const std::string& value);
long currentProcessId();

}  // namespace platform
