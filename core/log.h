#pragma once
// The log file of the media stack, "zorv.log" in the "Zorv" folder under
// LOCALAPPDATA (or the current folder). Any thread may write a line; each line
// carries the local time, the writing thread's id and the text, and reaches the
// file at once. The file rotates into numbered parts past 1 MiB. While the log
// is not open every line is dropped.
#include <cstdint>
#include <string>

// Opens the log when it is not open and writes the start line with the
// application text and the program's path.
void logStart(const std::string& application);
// Writes one line (cut after 1023 bytes). Never pass outside text as the format.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes "POMALE: <what> <elapsed> ms - <detail>" when elapsed reaches the limit.
void logSlow(const char* what, const std::string& detail, double elapsedMs, double limitMs);
// A header and the last bytes of the current log file (0: the whole file), or
// an empty string when there is no log or it cannot be read.
std::string logTail(uint64_t maxBytes);
// Writes the end line and closes the log.
void logStop();

// Marks the real-time audio thread: its lines only go to a small queue that
// other threads write out, so it never touches the file or waits for a lock.
// False on every thread unless the thread sets it for itself.
extern thread_local bool isAudioThread;
