/*
 * Lets miniaudio read byte sources by way of its table of file callbacks. An open wraps the source
 * in a ByteReader and hands it out as an opaque handle, which the other callbacks cast back. The
 * read position lives in that handle: a read starts there and advances it, while a seek only
 * stores a new number. Ownership leaves with the handle and returns in onClose, which frees it.
 */
#include "pipeline/vfs.h"

#include <new>

#include "containers/common/datasource.h"
#include "core/text.h"
#include "pipeline/backends.h"

namespace ByteSourceVfs {

namespace {

ByteReader* readerOf(ma_vfs_file file) { return static_cast<ByteReader*>(file); }

// The entries are matched by position, so their order must follow the members of ma_vfs_callbacks.
const ma_vfs_callbacks kCallbacks = {onOpen, onOpenW, onClose, onRead, onWrite, onSeek, onTell, onInfo};

}  // namespace

ma_result openAddress(const std::u16string& path, ma_uint32 openMode, ma_vfs_file* file) {
    if (file == nullptr) return MA_INVALID_ARGS;
    // A mode with the write bit is refused even if it also asks for reading.
    if ((openMode & MA_OPEN_MODE_WRITE) != 0) return MA_INVALID_OPERATION;
    try {
        std::unique_ptr<io::ByteSource> source = openByteSource(path, nullptr);
        if (!source) return MA_DOES_NOT_EXIST;
        auto reader = std::make_unique<ByteReader>();
        reader->source = std::move(source);
        *file = handleFor(std::move(reader));
        return MA_SUCCESS;
    } catch (...) {
        return containers::resultOfCurrentException();
    }
}

// After release() nothing here owns the reader, so each handle needs exactly one onClose or it
// leaks.
ma_vfs_file handleFor(std::unique_ptr<ByteReader> reader) { return reader.release(); }

ma_result onOpen(ma_vfs*, const char* path, ma_uint32 openMode, ma_vfs_file* file) {
    if (path == nullptr) return MA_INVALID_ARGS;
    // The path conversion runs outside openAddress's own try block and may throw, for instance
    // when memory runs out, so it needs this one.
    try {
        return openAddress(utf8ToWide(path), openMode, file);
    } catch (...) {
        return containers::resultOfCurrentException();
    }
}

ma_result onOpenW(ma_vfs*, const wchar_t* path, ma_uint32 openMode, ma_vfs_file* file) {
    if (path == nullptr) return MA_INVALID_ARGS;
    try {
        return openAddress(backend::widePathFromWchar(path), openMode, file);
    } catch (...) {
        return containers::resultOfCurrentException();
    }
}

ma_result onClose(ma_vfs*, ma_vfs_file file) {
    // Takes ownership back, and the destructor frees the reader on return. A null handle is
    // harmless, as there is then nothing to delete.
    std::unique_ptr<ByteReader> reader(readerOf(file));
    return MA_SUCCESS;
}

ma_result onRead(ma_vfs*, ma_vfs_file file, void* destination, size_t bytes, size_t* bytesRead) {
    ByteReader* reader = readerOf(file);
    if (reader == nullptr || !reader->source) return MA_INVALID_ARGS;
    uint64_t got = 0;
    try {
        if (destination != nullptr && bytes > 0) got = reader->source->read(reader->position, destination, bytes);
    } catch (...) {
        return containers::resultOfCurrentException();
    }
    // Reached only when the read did not throw, so a failed read leaves the position where it was.
    reader->position += got;
    if (bytesRead != nullptr) *bytesRead = static_cast<size_t>(got);
    // A short read counts as success. If 16 bytes are asked for and 10 arrive, the caller gets 10,
    // and MA_AT_END comes with a later read that gets none. A request for zero bytes is not the
    // end either.
    return got == 0 && bytes > 0 ? MA_AT_END : MA_SUCCESS;
}

ma_result onWrite(ma_vfs*, ma_vfs_file, const void*, size_t, size_t* bytesWritten) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    return MA_INVALID_OPERATION;
}

ma_result onSeek(ma_vfs*, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
    ByteReader* reader = readerOf(file);
    if (reader == nullptr || !reader->source) return MA_INVALID_ARGS;
    int64_t base = 0;
    switch (origin) {
        case ma_seek_origin_start: base = 0; break;
        case ma_seek_origin_current: base = static_cast<int64_t>(reader->position); break;
        case ma_seek_origin_end:
            base = reader->source->size();
            // A negative size means the length is unknown, so there is no end to seek from.
            if (base < 0) return MA_INVALID_OPERATION;
            break;
        default: return MA_INVALID_ARGS;
    }
    int64_t target = 0;
    // Overflow is tested before the sign, and the position changes only if both tests pass. From
    // the end of a 1000-byte source, offset -100 gives 900 and -1001 is refused. A target past the
    // end is accepted.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return MA_INVALID_ARGS;
    reader->position = static_cast<uint64_t>(target);
    return MA_SUCCESS;
}

ma_result onTell(ma_vfs*, ma_vfs_file file, ma_int64* position) {
    ByteReader* reader = readerOf(file);
    if (reader == nullptr || position == nullptr) return MA_INVALID_ARGS;
    *position = static_cast<ma_int64>(reader->position);
    return MA_SUCCESS;
}

ma_result onInfo(ma_vfs*, ma_vfs_file file, ma_file_info* info) {
    ByteReader* reader = readerOf(file);
    if (reader == nullptr || info == nullptr || !reader->source) return MA_INVALID_ARGS;
    const int64_t size = reader->source->size();
    // The field is unsigned, so an unknown size of -1 would turn into a huge number; 0 is reported
    // instead.
    info->sizeInBytes = size < 0 ? 0 : static_cast<ma_uint64>(size);
    return MA_SUCCESS;
}

}  // namespace ByteSourceVfs

// The cast only satisfies miniaudio's non-const parameter type. The table holds no state, so all
// decoders can share it.
ma_vfs* byteSourceVfs() { return const_cast<ma_vfs_callbacks*>(&ByteSourceVfs::kCallbacks); }
