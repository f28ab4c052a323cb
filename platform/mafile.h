#pragma once
// The media stack's calls that take a wide (UTF-16) path and reach the file
// system: miniaudio's decoder opening on a path, the file-size query of the
// whole-file rule and the sequential read that warms the file cache.
//
// miniaudio's own wide-path entries convert through the C library's locale and
// fail for non-ASCII names in the "C" locale, so every wide path is turned into
// the UTF-8 bytes the file system takes (systemPath, platform/localfile.h) and the narrow entries are
// called. What Linux cannot give: a file name that is not valid UTF-8 cannot be
// written as UTF-16 text, so such a file cannot be reached through these calls.
#include <miniaudio.h>

#include <cstdint>
#include <string>

#include "platform/localfile.h"

namespace platform {

// ma_decoder_init_file on the path. config may be null: no configuration (the
// file's own format, built-in decoders only). Anything that is not a regular
// file (a FIFO, a device, a folder) is refused before it is opened, so the open
// can never block: MA_INVALID_FILE; a path that does not exist: MA_DOES_NOT_EXIST,
// unless the configuration has custom backends, which are then offered it (an
// address that is no file, such as http(s) or plugin media).
ma_result decoderInitFileW(const std::u16string& path, const ma_decoder_config* config, ma_decoder* decoder);
// The same with no configuration.
ma_result decoderInitFileW(const std::u16string& path, ma_decoder* decoder);
// ma_decoder_init_vfs on the path (an address that the file-system callbacks
// understand, so it is not looked at here).
ma_result decoderInitVfsW(ma_vfs* vfs, const std::u16string& path, const ma_decoder_config* config,
                          ma_decoder* decoder);

// The attribute query of a path (links followed): false when it fails, else
// true with the size in bytes (0 for a folder).
bool queryFileSize(const std::u16string& path, uint64_t& size);

// Reads a regular file once from start to end through one 1 MiB buffer,
// announced as sequential access, and discards the data, so that a following
// whole-file decode reads from the page cache. A file that does not open is
// skipped silently.
void readThroughOnce(const std::u16string& path);

}  // namespace platform
