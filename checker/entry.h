#pragma once
// The program entry of zorv_plugin_check: command line, package, check run,
// console lines and exit code.

// Exit codes: 0 passed, 1 a check, the package or the temporary profile failed,
// 2 wrong command line.
int wmain(int argc, char16_t* argv[]);

// The three usage lines, in order.
extern const char* const kUsageLines[3];
