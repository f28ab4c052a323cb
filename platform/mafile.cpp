/*
 * Lets callers with UTF-16 paths use miniaudio's decoders and a few file helpers by converting
 * each path to UTF-8 first. Paths meant for the file system go through systemPath, which also
 * undoes long-path prefixes.
 */
#include "platform/mafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/localfile.h"
#include "platform/unicode.h"

namespace platform {

ma_result decoderInitFileW(const std::u16string& path, const ma_decoder_config* config, ma_decoder* decoder) {
    if (decoder == nullptr) return MA_INVALID_ARGS;
    const std::string native = systemPath(path);
    FileInfo info;
    if (!statPath(native, true, info)) {
        // An address that is no file (http(s), plugin media) is still offered
        // to the custom backends; the built-in decoders then fail to open it.
        if (config == nullptr || config->customBackendCount == 0) return MA_DOES_NOT_EXIST;
        return ma_decoder_init_file(native.c_str(), config, decoder);
    }
    // Refuses folders, FIFOs and devices before miniaudio opens them; opening a FIFO could block.
    if (!info.regular) return MA_INVALID_FILE;
    return ma_decoder_init_file(native.c_str(), config, decoder);
}

ma_result decoderInitFileW(const std::u16string& path, ma_decoder* decoder) {
    return decoderInitFileW(path, nullptr, decoder);
}

ma_result decoderInitVfsW(ma_vfs* vfs, const std::u16string& path, const ma_decoder_config* config,
                          ma_decoder* decoder) {
    // The name gets no prefix handling and no existence check, because its meaning is up to the
    // vfs.
    return ma_decoder_init_vfs(vfs, utf16ToUtf8(path).c_str(), config, decoder);
}

bool queryFileSize(const std::u16string& path, uint64_t& size) {
    FileInfo info;
    if (!statPath(systemPath(path), true, info)) return false;
    // A folder reports size 0 and still succeeds; false means the path could not be examined.
    size = info.directory || info.size < 0 ? 0 : static_cast<uint64_t>(info.size);
    return true;
}

// Reads the file to its end and drops the data, which leaves its pages in the kernel's cache as
// far as memory allows. The caller waits for the whole read, and errors end it silently.
void readThroughOnce(const std::u16string& path) {
    UniqueFd fd = openRegularForReading(systemPath(path));
    if (!fd) return;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(1 << 20, 0);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace platform
