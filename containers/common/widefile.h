#pragma once
// Local files for the readers that read through the C library's stream
// functions (Ogg Opus, Ogg Vorbis, CAF, raw AC-3/E-AC-3/DTS): opening by a wide
// path, ownership, and 64-bit positioning.
//
// File offsets are 64-bit throughout: a file of 2 GiB or more is no special
// case (long is 64 bits wide on this platform, so fseek and ftell reach every
// offset).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

static_assert(sizeof(long) * CHAR_BIT >= 64, "file offsets of the stream functions must be 64-bit");

// Closes a C stream.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a local file by its wide path, or null. A path shorter than 240
// characters is opened as given, a longer one in its long-path form. Only the
// reading modes "rb" and "r" are offered (the readers never write); anything
// that is not a regular file (a FIFO, a device, a folder) is refused before it
// is opened, so an open never blocks.
std::FILE* openWideFile(const std::u16string& path, const std::u16string& mode);

// Positions the stream (SEEK_SET, SEEK_CUR or SEEK_END); false on failure.
bool fileSeek(std::FILE* file, int64_t offset, int origin);
// The stream's position, -1 on failure.
int64_t fileTell(std::FILE* file);
// The file's size (the stream is left at its start); -1 on failure.
int64_t fileSizeOf(std::FILE* file);
