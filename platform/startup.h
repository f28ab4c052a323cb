#pragma once
// Process-wide settings made once at start-up, before any thread exists.

namespace platform {

// Ignores SIGPIPE (a write to a plugin that died is a failed write, not a crash)
// and raises the soft open-file limit to the hard limit (a package may pin
// thousands of entries).
void initProcess();

}  // namespace platform
