#pragma once
// Process-wide settings made once at start-up, before any thread exists.

namespace platform {

// Marks the process not dumpable (its environment and memory under /proc stay
// closed to other processes of the same user, the plugin included), ignores
// SIGPIPE (a write to a plugin that died is a failed write, not a crash) and
// raises the soft open-file limit to the hard limit (a package may pin
// thousands of entries).
void initProcess();

}  // namespace platform
