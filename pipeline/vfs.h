#pragma once
// miniaudio's file-system callbacks over the media stack's byte sources, so
// that miniaudio's built-in WAV, FLAC and MP3 decoders read http(s)
// addresses, plugin media and local files alike: every file name handed to it
// is a media address, opened with openByteSource (plugin media with the
// plugin's request headers). Read-only; a handle is one ByteReader, owned by
// the decoder that opened it. No exception leaves a callback.
#include <miniaudio.h>

#include <string>

#include "net/opener.h"

// The one constant callback table, as miniaudio's file system.
ma_vfs* byteSourceVfs();

// The callbacks, in miniaudio's order. The file-system argument is not used.
namespace ByteSourceVfs {
ma_result onOpen(ma_vfs* vfs, const char* path, ma_uint32 openMode, ma_vfs_file* file);
ma_result onOpenW(ma_vfs* vfs, const wchar_t* path, ma_uint32 openMode, ma_vfs_file* file);
ma_result onClose(ma_vfs* vfs, ma_vfs_file file);
ma_result onRead(ma_vfs* vfs, ma_vfs_file file, void* destination, size_t bytes, size_t* bytesRead);
ma_result onWrite(ma_vfs* vfs, ma_vfs_file file, const void* source, size_t bytes, size_t* bytesWritten);
ma_result onSeek(ma_vfs* vfs, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin);
ma_result onTell(ma_vfs* vfs, ma_vfs_file file, ma_int64* position);
ma_result onInfo(ma_vfs* vfs, ma_vfs_file file, ma_file_info* info);

// The open on a UTF-16 address (what onOpen and onOpenW both come to).
ma_result openAddress(const std::u16string& path, ma_uint32 openMode, ma_vfs_file* file);
// A handle over an already opened reader (for tests of the handle callbacks).
ma_vfs_file handleFor(std::unique_ptr<ByteReader> reader);
}  // namespace ByteSourceVfs
