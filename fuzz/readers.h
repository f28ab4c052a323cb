#pragma once
// What the container-reader targets share: the input served as an in-memory
// byte source in one of the three ways a reader meets its bytes. One byte of
// the input chooses:
//   0      a source of known size (a local file),
//   1      a source of unknown size (a live HTTP body),
//   other  data arriving in steps: unknown size, and every read comes back
//          short, with at most 1 to 254 bytes.
// A reader target typically reads that byte, serves the rest and opens it:
//
//     fuzz::Input in(data, size);
//     fuzz::serveInput("mem://fuzz.mkv", in.byte(), in.rest());
//     ... open the reader on u"mem://fuzz.mkv", list its tracks, read and seek ...
//
// or hands a source straight to a parser with fuzz::inputSource.
#include <miniaudio.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "core/bytesource.h"
#include "fuzz/fuzz.h"
#include "memsource.h"

namespace fuzz {

// The media of an address that serves these bytes in the chosen way.
testutil::MemoryMedia inputMedia(uint8_t arrival, std::string bytes);

// A byte source over the bytes.
std::unique_ptr<io::ByteSource> inputSource(uint8_t arrival, std::string bytes);

// Registers the bytes under a "mem://" address, so that openByteSource and
// openByteReader (and every reader that opens an address) get them; the
// memory opener is installed once for the process, and each call replaces
// what the address held.
void serveInput(const std::string& address, uint8_t arrival, std::string bytes);

// For the readers that open local files by path (through openWideFile): the
// bytes as the content of one in-memory file, and a path that opens it. Each
// call replaces the content; the path stays the same.
std::string serveLocalFile(const std::string& bytes);

// What a reader's samples are: decoded (numbers, always), or copied from
// float PCM in the file as they stand (which may hold any bit pattern).
enum class Samples { decoded, copied };

// Drives an opened reader as the pipeline does, through miniaudio's
// data-source calls: reads (at most `reads` of `chunk` frames), then a seek to
// each of `seeks` and a few reads after it. Checks what every reader promises:
// a format, no read beyond what was asked, decoded samples that are numbers,
// and the cursor at the target after a seek that succeeded (at the length at
// most).
inline void driveReader(containers::DataSource& reader, const std::vector<uint64_t>& seeks, int reads = 64,
                        uint64_t chunk = 4096, Samples samples = Samples::decoded) {
    const uint32_t channels = reader.channels();
    require(channels > 0 && channels <= MA_MAX_CHANNELS && reader.sampleRate() > 0, "an open reader has a format");
    std::vector<float> out(chunk * channels);
    auto readSome = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ma_uint64 got = 0;
            ma_data_source_read_pcm_frames(reader.dataSource(), out.data(), chunk, &got);
            require(got <= chunk, "a read delivers what was asked at most");
            if (samples == Samples::decoded)
                for (size_t k = 0; k < got * channels; ++k) require(std::isfinite(out[k]), "samples are numbers");
            if (got == 0) break;
        }
    };
    readSome(reads);
    for (uint64_t target : seeks) {
        if (ma_data_source_seek_to_pcm_frame(reader.dataSource(), target) == MA_SUCCESS) {
            ma_uint64 cursor = 0;
            ma_data_source_get_cursor_in_pcm_frames(reader.dataSource(), &cursor);
            const int64_t length = reader.lengthFrames();
            require(cursor == target || (length >= 0 && cursor <= static_cast<uint64_t>(length) && cursor < target),
                    "a seek lands on its target, or on the end before it");
        }
        readSome(4);
    }
}

// Seek targets from the input: `count` 16-bit numbers, each times `scale` frames.
inline std::vector<uint64_t> seekTargets(Input& in, int count, uint64_t scale) {
    std::vector<uint64_t> targets;
    for (int i = 0; i < count; ++i) targets.push_back(in.u16() * scale);
    return targets;
}

}  // namespace fuzz
