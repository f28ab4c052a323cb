#pragma once
// Helpers of the MPEG reader's tests: bytes as a local file or an in-memory
// source, and a whole decode through the reader.
#include <memory>
#include <string>
#include <vector>

#include "containers/mpeg/mpegts.h"
#include "core/text.h"
#include "memsource.h"
#include "net/opener.h"
#include "testutil.h"

namespace mpegtest {

// A file of the given bytes in a temporary folder, removed with the object.
class BytesFile {
public:
    explicit BytesFile(const std::string& content, const std::string& name = "media.ts") : dir_("mpeg") {
        path_ = dir_.file(name);
        testutil::writeFile(path_, content);
    }
    const std::string& path() const { return path_; }
    std::u16string address() const { return utf8ToWide(path_); }
    ByteReader reader() const { return ByteReader{openFileByteSource(address()), 0}; }

private:
    testutil::TempDir dir_;
    std::string path_;
};

// The bytes as a source of known size, or of unknown size as a stream source is.
inline ByteReader memoryReader(std::string bytes, bool knownSize = true) {
    return ByteReader{testutil::memorySource(std::move(bytes), knownSize), 0};
}

// Reads until a read answers anything but success, appending the frames to
// pcm; that answer.
inline ma_result readOn(MpegTs& reader, std::vector<float>& pcm, uint64_t chunk = 4096) {
    std::vector<float> buf(chunk * 8);
    for (;;) {
        uint64_t got = 0;
        const ma_result r = reader.readPcmFrames(buf.data(), chunk, &got);
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * reader.channels));
        if (r != MA_SUCCESS) return r;
    }
}

// Everything the reader delivers until a read answers anything but success.
inline std::vector<float> decodeAll(MpegTs& reader, uint64_t chunk = 4096) {
    std::vector<float> pcm;
    readOn(reader, pcm, chunk);
    return pcm;
}

// The whole decode of a path, or nothing when it does not open.
inline std::vector<float> decodeFile(const std::string& path, int32_t track = -1) {
    MpegTs reader;
    if (!reader.open(utf8ToWide(path), track)) return {};
    return decodeAll(reader);
}

}  // namespace mpegtest
